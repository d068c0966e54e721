#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "updater_engine/http_downloader.h"

namespace lumo::updater {

// Whoever answers a manifest's address decides what is downloaded, placed and run, and the
// manifest's digests travel with it. A publisher key named in "UpdateServerConfig.ini" moves
// that decision to whoever holds the private key: a manifest is accepted only with a detached
// Ed25519 signature of its exact bytes, fetched from "<manifest address>.sig".
//
// The signature file is the 64 signature bytes in base64, on one line (a line end after it
// is allowed). A public key is the 32 raw key bytes in base64. The private key is a PKCS#8
// PEM file, as `openssl pkey` reads it.

inline constexpr const char* kTrustSection = "Trust";
inline constexpr const char* kSignatureSuffix = ".sig";
// Where the highest accepted serial of each manifest is kept, in the program's folder.
inline constexpr const char* kTrustStateName = "TrustState.ini";
// The manifest's own section, where the publisher's tool writes Manifest= (the manifest's own
// name, so it cannot stand in for the other updater's), Serial= and Expires=.
inline constexpr const char* kManifestUpdateSection = "UPDATE";

// The publisher keys "UpdateServerConfig.ini" names: [Trust] PublicKey, then PublicKey2,
// PublicKey3... (up to PublicKey99; a gap is skipped), in that order; empty values left out.
// None: the updaters accept any manifest, as they always did.
std::vector<std::string> TrustedKeys(const std::string& serverConfigPath);

// What the [Trust] section of "UpdateServerConfig.ini" says: the keys read (TrustedKeys), and
// the lines that hold a value but are not read: a key under another name ("PublicKey1",
// "Public Key", "PublicKey_2"...), a second line of a key, or any key of a second [Trust]
// section (only the first occurrence of a section is read).
struct PublisherKeys {
    std::vector<std::string> keys;
    std::vector<std::string> unread;  // their key names, as written
    std::vector<std::string> notes;   // for each of `unread`, a line saying why it is not read

    // A key was meant but none can be read: every manifest is refused rather than taken
    // unsigned, so a misspelt key never turns the check off.
    bool FailsClosed() const { return keys.empty() && !unread.empty(); }
    // Manifests must be signed (or are all refused).
    bool Named() const { return !keys.empty() || !unread.empty(); }
};
PublisherKeys ReadPublisherKeys(const std::string& serverConfigPath);

enum class ManifestTrust {
    Trusted,
    NoSignature,   // no signature could be fetched or read
    BadSignature,  // no named key verifies the manifest's bytes
    Malformed,     // Serial= or Expires= is not a number
    OlderSerial,   // a higher serial of this manifest was accepted before
    Expired,
    WrongManifest,  // its Manifest= names another updater's manifest (or none)
    Unrecorded,     // its serial could not be remembered, so the next start could roll back
};
const char* TrustText(ManifestTrust trust);

struct TrustOptions {
    std::vector<std::string> keys;        // base64 public keys
    std::string appDirectory;             // holds the trust state; ends with '/'
    std::function<int64_t()> nowSeconds;  // null: the system clock (seconds since 1970)
};

// Decides whether `manifest` (its exact bytes) may be used, given the text of its signature
// file. `manifestName` ("UpdateConfig.ini"...) keys the remembered serial, which is raised
// (atomically) only when the manifest is accepted. A missing Serial= reads as 0.
ManifestTrust CheckManifest(const std::string& manifestName, std::string_view manifest,
                            std::string_view signatureText, const TrustOptions& options);

// The updaters' step right after a manifest was fetched from `url` into `manifestPath`:
// fetches "<url>.sig" and checks the manifest with it (CheckManifest).
ManifestTrust CheckFetchedManifest(const std::string& url, const std::string& manifestPath,
                                   const std::string& manifestName, const TrustOptions& options,
                                   const DownloadOptions& download);

// The highest serial accepted for `manifestName`, 0 when none.
uint64_t AcceptedSerial(const std::string& appDirectory, const std::string& manifestName);

// The publisher's side.
// Creates a new key pair: the private key goes to `keyPath` (mode 0600; an existing file
// is never replaced), the public key's base64 to `publicKey`. False with `error` set.
bool GenerateSigningKey(const std::string& keyPath, std::string& publicKey, std::string& error);
// The base64 public key of the private key in `keyPath`.
bool PublicKeyOf(const std::string& keyPath, std::string& publicKey, std::string& error);
// The signature file text (base64 and a line end) of `message` with the key in `keyPath`.
bool SignDetached(const std::string& keyPath, std::string_view message, std::string& signatureText,
                  std::string& error);
// True when the base64 public key verifies the base64 signature of `message`.
bool VerifyDetached(std::string_view publicKey, std::string_view message,
                    std::string_view signatureText);

std::string Base64Encode(const uint8_t* bytes, size_t length);
// Strict: only the base64 alphabet with its padding, surrounding white space allowed, and only
// the one text that encodes the bytes (no stray bits in the last character).
bool Base64Decode(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace lumo::updater
