#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater_engine/waits.h"

struct evp_md_ctx_st;  // libcrypto's digest context, kept out of the engine's headers

namespace lumo::updater {

// One MD5 computation (RFC 1321). Final() writes the digest and starts over, so one object
// can hash several inputs in turn.
class MD5_CTX {
  public:
    MD5_CTX();
    virtual ~MD5_CTX();

    void Update(const uint8_t* input, size_t length);
    void Final(uint8_t digest[16]);

  private:
    void Init();
    void Transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // bits processed, low word first
    uint8_t buffer_[64];
};

// How ComputeFileMd5 waits between blocks. The production rests keep hashing a large image
// from starving the rest of the machine.
struct DigestOptions : Waits {
    // Asked between blocks; true ends the computation as failed. Null: never cancelled.
    std::function<bool()> cancelled;
};

inline constexpr size_t kDigestBlockSize = 1024000;

// One SHA-256 computation, by libcrypto. Final() writes the digest and starts over.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when libcrypto failed; the digest is then not to be trusted.
    bool Update(const uint8_t* input, size_t length);
    bool Final(uint8_t digest[32]);

  private:
    ::evp_md_ctx_st* context_;
    bool failed_ = false;
};

// MD5 of a whole file, read in blocks of 1,024,000 bytes with a short rest before and after
// each full block (half the time measured, at most 100 ms; 100 ms before the first).
// Returns 1 and fills `digest`, or 0 after writing one line to standard error
// ("Fail to open file <path>." or "Fail to read file."). Lengths are 64-bit. A cancel
// (`options.cancelled`) ends it with 0 before the next block, without a line.
int ComputeFileMd5(const char* path, uint8_t* digest, const DigestOptions& options = {});

// The file a digest read, as it stayed while it was read.
struct FileReadStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    bool operator==(const FileReadStamp&) const = default;
};

// ComputeFileMd5 that also feeds each block it reads to SHA-256, so a file is read once for
// both digests. With a null `sha256` it is ComputeFileMd5. `read`, when given, receives the
// stamp of the file that was read.
//
// Both open the file without following a link, and fail ("Fail to read file.") when it is not
// a regular file or when its stamp (device, inode, size, modification and change times) after
// the last read differs from the one before the first: a digest of bytes that changed while
// they were read vouches for nothing on disk.
int ComputeFileDigests(const char* path, uint8_t* md5, uint8_t* sha256,
                       const DigestOptions& options = {}, FileReadStamp* read = nullptr);

// The 16 digest bytes as 32 upper-case hexadecimal digits.
std::string DigestToHex(const uint8_t digest[16]);
// Any number of digest bytes as upper-case hexadecimal digits.
std::string BytesToHex(const uint8_t* bytes, size_t length);
// The SHA-256 of `text` in upper-case hexadecimal digits; "" when libcrypto failed.
std::string HexSha256(const std::string& text);

}  // namespace lumo::updater
