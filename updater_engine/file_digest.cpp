/*
 * Computes MD5 and SHA-256 digests of bytes, text and files, and writes bytes as hex. MD5 is
 * worked out here in blocks of 64 bytes, while SHA-256 goes through OpenSSL's EVP calls and
 * remembers a failure until Final. Both take any number of Update calls and then Final, which also
 * readies the object for a new message. ComputeFileDigests feeds both from one reading of a file,
 * resting between blocks, and gives a result only if the file's stamp did not change meanwhile.
 */
#include "updater_engine/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace lumo::updater {
namespace {

// The padding is a single 1 bit and then zeros; 64 bytes are the most that Final ever takes from
// it.
constexpr uint8_t kPadding[64] = {0x80};

// n must be from 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The input words of one block, little-endian whatever the host.
inline uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// One step adds the round's function of b, c and d, a message word and a constant to a, rotates a,
// and adds b. Each macro expands to several statements and names `a` repeatedly, so it needs plain
// variables as arguments and must not be the body of an if without braces.
#define LUMO_MD5_STEP(f, a, b, c, d, x, s, ac) \
    a += f(b, c, d) + (x) + (ac);              \
    a = RotateLeft(a, s) + (b)

// The second round's function as two additions of disjoint bits, (c & ~d) + (b & d): the
// first half does not wait for b, the step's newest value, so the processor overlaps more.
#define LUMO_MD5_STEP_G(a, b, c, d, x, s, ac) \
    a += ((c) & ~(d)) + (x) + (ac);           \
    a += (b) & (d);                           \
    a = RotateLeft(a, s) + (b)

// Picks bit by bit: where x has a 1 the result is y's bit, where it has a 0 it is z's.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

}  // namespace

MD5_CTX::MD5_CTX() {
    Init();
}

MD5_CTX::~MD5_CTX() = default;

void MD5_CTX::Init() {
    // The length is counted in bits over two 32-bit words, the low one first.
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    std::memset(buffer_, 0, sizeof buffer_);
}

void MD5_CTX::Update(const uint8_t* input, size_t length) {
    // Bits to bytes, then modulo 64: how many bytes of an unfinished block wait in buffer_.
    size_t index = (count_[0] >> 3) & 0x3F;
    const uint64_t bits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = count_[0];
    count_[0] += static_cast<uint32_t>(bits);
    // A sum smaller than before has wrapped round: 0xFFFFFFF8 plus 16 bits gives 8, so one is
    // carried into the high word. The next line adds the part of the length that did not fit the
    // low word.
    if (count_[0] < low) ++count_[1];
    count_[1] += static_cast<uint32_t>(bits >> 32);

    const size_t partLength = 64 - index;
    size_t i = 0;
    // Once the waiting block can be filled it is transformed, and further whole blocks are read
    // straight from the input. With 60 bytes waiting and 100 arriving, 4 complete the block, 64
    // are transformed in place, and 32 stay in the buffer.
    if (length >= partLength) {
        std::memcpy(&buffer_[index], input, partLength);
        Transform(buffer_);
        for (i = partLength; i + 63 < length; i += 64) Transform(&input[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&buffer_[index], &input[i], length - i);
}

void MD5_CTX::Final(uint8_t digest[16]) {
    uint8_t bits[8];
    // The length is saved before the padding goes in, because Update counts the padding as well.
    StoreLe32(bits, count_[0]);
    StoreLe32(bits + 4, count_[1]);
    const size_t index = (count_[0] >> 3) & 0x3F;
    // Pads to 56 bytes within a block, leaving 8 for the length. Three bytes get 53 of padding;
    // with 56 waiting the length no longer fits, so 64 are added and it ends the following block.
    const size_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLength);
    Update(bits, 8);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state_[i]);
    // Forgets the finished message, so the next Update starts a new one.
    Init();
}

// Mixes one 64-byte block into state_. The steps depend on each other in order: each changes the
// variable named first, and the next one reads that as its newest value, which is why the four
// names move round by one place from line to line.
void MD5_CTX::Transform(const uint8_t block[64]) {
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);

    LUMO_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    LUMO_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    LUMO_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    LUMO_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    LUMO_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    LUMO_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    LUMO_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    LUMO_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    LUMO_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    LUMO_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    LUMO_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    LUMO_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    LUMO_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    LUMO_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    LUMO_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    LUMO_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    // The second round takes word (5i + 1) mod 16 at step i, counted from 0: 1, 6, 11, then 16 mod
    // 16 = 0.
    LUMO_MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    LUMO_MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    LUMO_MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    LUMO_MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    LUMO_MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    LUMO_MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    LUMO_MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    LUMO_MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    LUMO_MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    LUMO_MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    LUMO_MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    LUMO_MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    LUMO_MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    LUMO_MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    LUMO_MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    LUMO_MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // The third round takes word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    LUMO_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    LUMO_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    LUMO_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    LUMO_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    LUMO_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    LUMO_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    LUMO_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    LUMO_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    LUMO_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    LUMO_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    LUMO_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    LUMO_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    LUMO_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    LUMO_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    LUMO_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    LUMO_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // The fourth round takes word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    LUMO_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    LUMO_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    LUMO_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    LUMO_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    LUMO_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    LUMO_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    LUMO_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    LUMO_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    LUMO_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    LUMO_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    LUMO_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    LUMO_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    LUMO_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    LUMO_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    LUMO_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    LUMO_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the old state, not put in its place, so each block builds on
    // the ones before.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef LUMO_MD5_STEP
#undef LUMO_MD5_STEP_G

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // A constructor has no result to return, so a failure is kept in failed_ and shows in the next
    // Update or Final.
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

bool Sha256::Update(const uint8_t* input, size_t length) {
    // After one failure the later input is ignored, since a digest with a gap in it would be
    // wrong. An empty input leaves the state as it is.
    if (!failed_ && length > 0) failed_ = EVP_DigestUpdate(context_, input, length) != 1;
    return !failed_;
}

bool Sha256::Final(uint8_t digest[32]) {
    unsigned int written = 0;
    const bool ok =
        !failed_ && EVP_DigestFinal_ex(context_, digest, &written) == 1 && written == 32;
    // Started afresh even after a failure, so one bad message does not spoil the next; `ok` still
    // speaks for the message just ended.
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
    return ok;
}

int ComputeFileMd5(const char* path, uint8_t* digest, const DigestOptions& options) {
    return ComputeFileDigests(path, digest, nullptr, options);
}

namespace {

FileReadStamp StampOf(const struct stat& info) {
    FileReadStamp stamp;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<uint64_t>(info.st_size);
    stamp.modifiedNs =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

// Returns 1 on success and 0 on failure or cancel. `sha256` and `read` may be null, `digest` may
// not. Only a return of 1 vouches for the output buffers: `digest` is already filled if the
// SHA-256 fails at its very end.
int ComputeFileDigests(const char* path, uint8_t* digest, uint8_t* sha256,
                       const DigestOptions& options, FileReadStamp* read) {
    if (path == nullptr || digest == nullptr) return 0;
    // Never through a link, and without waiting for a writer should a pipe stand there.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FILE* opened = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (opened == nullptr) {
        // A failed fdopen leaves the descriptor open. When it succeeds, closing the stream closes
        // the descriptor too.
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "Fail to open file %s.\n", path);
        return 0;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(opened, &std::fclose);
    auto readFailed = [] {
        std::fprintf(stderr, "Fail to read file.\n");
        return 0;
    };
    // The digest speaks for the bytes only if nobody changed them while they were read: the
    // file's stamp from before the first read must still hold after the last. The change time
    // is part of it, since a writer can set the modification time back but not that.
    struct stat info {};
    // Asked of the open descriptor, not the path, so the stamp belongs to the file that is read
    // even if the name is given to another one. Folders, pipes and devices end here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return readFailed();
    const FileReadStamp before = StampOf(info);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::fseeko(file.get(), 0, SEEK_END) != 0) return readFailed();
    const off_t end = ::ftello(file.get());
    if (end < 0 || ::fseeko(file.get(), 0, SEEK_SET) != 0) return readFailed();
    const uint64_t length = static_cast<uint64_t>(end);

    const std::unique_ptr<uint8_t[]> block(new uint8_t[kDigestBlockSize]());
    const uint64_t remainder = length % kDigestBlockSize;
    MD5_CTX context;
    std::unique_ptr<Sha256> second(sha256 != nullptr ? new Sha256 : nullptr);
    // Both digests from one read, in slices small enough that the second digest finds each
    // slice still in the processor's cache where the first one left it.
    constexpr size_t kSlice = 32768;
    auto feed = [&](const uint8_t* bytes, size_t count) {
        if (!second) {
            context.Update(bytes, count);
            return true;
        }
        for (size_t at = 0; at < count; at += kSlice) {
            // The last slice may be shorter: 70000 bytes go in as 32768, 32768 and 4464.
            const size_t n = std::min(kSlice, count - at);
            context.Update(bytes + at, n);
            if (!second->Update(bytes + at, n)) return false;
        }
        return true;
    };

    constexpr uint64_t kMaxRestMs = 100;
    bool firstBlock = true;
    uint64_t lastReadEnd = 0;
    // A cancelled update must not wait for the rest of a large image: asked before each block
    // and after each rest, so a cancel ends the digest within one block and one rest.
    auto cancelled = [&] { return options.cancelled && options.cancelled(); };
    // `offset` is the end of the block about to be read, so only whole blocks are taken here. A
    // file of two and a half blocks runs the loop twice and leaves half a block as the remainder.
    for (uint64_t offset = kDigestBlockSize; offset <= length; offset += kDigestBlockSize) {
        if (cancelled()) return 0;
        const uint64_t t0 = options.Now();
        // Before the first block there is no previous read: the rest is the full 100 ms.
        options.Sleep(firstBlock ? kMaxRestMs
                                 : std::min<uint64_t>((t0 - lastReadEnd) / 2, kMaxRestMs));
        firstBlock = false;
        if (cancelled()) return 0;
        if (std::fread(block.get(), 1, kDigestBlockSize, file.get()) != kDigestBlockSize) {
            return readFailed();
        }
        const uint64_t t1 = options.Now();
        lastReadEnd = t1;
        // The time measured includes the rest before the read: 100 ms of rest and 20 ms of reading
        // give another 60 ms.
        options.Sleep(std::min<uint64_t>((t1 - t0) / 2, kMaxRestMs));
        if (!feed(block.get(), kDigestBlockSize)) return readFailed();
    }
    // A file shorter than one block is read only here, without a rest or a question about
    // cancelling.
    if (remainder > 0) {
        if (std::fread(block.get(), 1, remainder, file.get()) != remainder) return readFailed();
        if (!feed(block.get(), remainder)) return readFailed();
    }
    // An empty file has run neither the loop nor the tail; adding no bytes leaves the context as
    // it began, and the result is the digest of an empty message.
    if (length == 0) context.Update(block.get(), 0);
    // The length found by seeking must also match the first stamp, or the file changed between the
    // two.
    if (length != before.size || ::fstat(fd, &info) != 0 || !(StampOf(info) == before))
        return readFailed();
    context.Final(digest);
    if (second && !second->Final(sha256)) return readFailed();
    if (read != nullptr) *read = before;
    return 1;
}

std::string DigestToHex(const uint8_t digest[16]) {
    return BytesToHex(digest, 16);
}

std::string BytesToHex(const uint8_t* bytes, size_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two characters a byte, high half first and in capitals: 0x3F becomes "3F".
    std::string text(2 * length, '0');
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return text;
}

// An empty string means that the digest failed; an empty `text` still gives 64 characters.
std::string HexSha256(const std::string& text) {
    Sha256 sha;
    uint8_t digest[32];
    if (!sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size()) ||
        !sha.Final(digest)) {
        return {};
    }
    return BytesToHex(digest, 32);
}

}  // namespace lumo::updater
