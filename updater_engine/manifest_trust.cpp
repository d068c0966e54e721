#include "updater_engine/manifest_trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "updater_engine/ini_file.h"

namespace lumo::updater {
namespace fs = std::filesystem;

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
// A signature file is one short line; anything much longer is not one.
constexpr uintmax_t kMaxSignatureFile = 4096;
constexpr int kMaxKeyIndex = 99;
constexpr const char* kStateSection = "Serial";
constexpr const char* kStateLockSuffix = ".lock";
constexpr std::chrono::milliseconds kStateLockWait{5000};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal number of the manifest ("" is absent). False when it is anything else.
bool ReadNumber(const std::string& text, bool& present, uint64_t& value) {
    present = !text.empty();
    value = 0;
    if (!present) return true;
    if (text.size() > 19) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string StatePath(const std::string& appDirectory) {
    return appDirectory + kTrustStateName;
}

// name=serial lines of the state file, whatever else it holds.
std::map<std::string, uint64_t> ReadState(const std::string& appDirectory) {
    std::map<std::string, uint64_t> serials;
    std::ifstream in(StatePath(appDirectory), std::ios::binary);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        const std::string_view text = Trimmed(line);
        if (!text.empty() && text.front() == '[') {
            inSection = EqualsNoCase(text, std::string("[") + kStateSection + "]");
            continue;
        }
        const size_t equals = text.find('=');
        if (!inSection || equals == std::string_view::npos) continue;
        bool present = false;
        uint64_t value = 0;
        if (ReadNumber(std::string(Trimmed(text.substr(equals + 1))), present, value) && present) {
            serials[std::string(Trimmed(text.substr(0, equals)))] = value;
        }
    }
    return serials;
}

// Replaces the state file in one rename, so that a crash leaves the old state or the new,
// never a half-written one that would forget the serials. The new text is written under a name
// of its own, so two writers never write into or rename away each other's file, and the
// folder is flushed after the rename, so the new name outlives a crash too.
bool WriteState(const std::string& appDirectory, const std::map<std::string, uint64_t>& serials) {
    std::string text = std::string("[") + kStateSection + "]\n";
    for (const auto& [name, serial] : serials) text += name + "=" + std::to_string(serial) + "\n";
    const std::string path = StatePath(appDirectory);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0;
    ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int folder = ::open(appDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);  // some file systems cannot flush a folder; the rename stands either way
        ::close(folder);
    }
    return true;
}

// "TrustState.ini.lock" beside the state, held while the state is read, changed and written:
// two updaters starting at once would otherwise each write the serials they read, and one
// would lose the other's (or, with one temporary name between them, refuse its manifest).
class StateLock {
  public:
    explicit StateLock(const std::string& appDirectory) {
        fd_ = ::open((StatePath(appDirectory) + kStateLockSuffix).c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A folder where no lock can be made takes no state either: the write will tell.
        if (fd_ < 0) return;
        // The other holder is done within milliseconds; one that keeps it, or a termination of
        // this program, must not hold the start-up for ever.
        const auto giveUp = std::chrono::steady_clock::now() + kStateLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks here (ENOLCK): unlocked
            if (std::chrono::steady_clock::now() >= giveUp || downloadStopRequested.load() != 0) {
                busy_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Another process holds the state: it may be read but not written.
    bool Busy() const { return busy_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

bool ReadSmallFile(const std::string& path, uintmax_t limit, std::string& content) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const uintmax_t size = fs::file_size(path, error);
    if (error || size > limit) return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    content = bytes.str();
    return static_cast<bool>(in) || in.eof();
}

Pkey ReadPrivateKey(const std::string& keyPath, std::string& error) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(keyPath.c_str(), "rb"), &std::fclose);
    if (!file) {
        error = "cannot open the key file " + keyPath;
        return nullptr;
    }
    Pkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        error = "not an Ed25519 private key: " + keyPath;
        return nullptr;
    }
    return key;
}

bool RawPublicKey(EVP_PKEY* key, std::string& publicKey) {
    uint8_t raw[kPublicKeySize];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != kPublicKeySize)
        return false;
    publicKey = Base64Encode(raw, length);
    return true;
}

}  // namespace

std::string Base64Encode(const uint8_t* bytes, size_t length) {
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                        static_cast<int>(length));
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& bytes) {
    text = Trimmed(text);
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool tail = i + 2 >= text.size();
        if (text[i] == '=' && tail) {
            ++padding;
        } else if (!IsBase64Char(text[i]) || padding > 0) {
            return false;
        }
    }
    if (text.empty()) return true;
    bytes.resize(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<size_t>(decoded) != bytes.size()) return false;
    bytes.resize(bytes.size() - padding);
    // One text per byte string: unused low bits must be zero ("YR==" is not "a").
    return Base64Encode(bytes.data(), bytes.size()) == text;
}

namespace {

std::string KeyName(int index) {
    return index == 1 ? "PublicKey" : "PublicKey" + std::to_string(index);
}

bool IsKeyName(std::string_view name) {
    for (int i = 1; i <= kMaxKeyIndex; ++i) {
        if (EqualsNoCase(name, KeyName(i))) return true;
    }
    return false;
}

std::vector<std::string> KeysOf(const IniFile& config) {
    std::vector<std::string> keys;
    const IniFile::Section* trust = config.FindSection(kTrustSection);
    for (int i = 1; i <= kMaxKeyIndex; ++i) {
        std::string key = config.GetString(trust, KeyName(i));
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace

std::vector<std::string> TrustedKeys(const std::string& serverConfigPath) {
    return KeysOf(IniFile::Load(serverConfigPath));
}

PublisherKeys ReadPublisherKeys(const std::string& serverConfigPath) {
    const IniFile config = IniFile::Load(serverConfigPath);
    PublisherKeys read;
    read.keys = KeysOf(config);
    std::vector<std::string_view> seen;  // key names whose first line was met
    for (const IniFile::Line& line : config.LinesOfEveryOccurrence(kTrustSection)) {
        const bool named = IsKeyName(line.key);
        const bool first = !line.repeatedSection && named &&
                           std::none_of(seen.begin(), seen.end(), [&](std::string_view s) {
                               return EqualsNoCase(s, line.key);
                           });
        if (first) seen.push_back(line.key);
        // A key's line left empty says there is no such key. Any other line is something
        // meant that cannot be read: "PublicKey: <key>", a key on a line of its own (its
        // padding "=" makes the whole line a name), a key under another name.
        if (first || (named && line.value.empty())) continue;
        const std::string name(line.key);
        std::string note = "[Trust] " + name + "= is not read: ";
        if (line.repeatedSection) {
            note += "it stands in a second [Trust] section, and only the first one is read";
        } else if (named) {
            note += "only the first line of a key is read";
        } else {
            note += "the keys read are PublicKey, PublicKey2, PublicKey3 ... PublicKey99";
        }
        read.unread.push_back(name);
        read.notes.push_back(std::move(note));
    }
    // A section meant as [Trust] but written otherwise ("[Trust]]", a non-breaking space) is
    // not read either, and must not leave the check off.
    for (const std::string& section : config.SectionNames()) {
        std::string letters;
        for (const char c : section) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                letters += static_cast<char>(c | 0x20);
        }
        if (letters != "trust" || config.FindSection(section) == config.FindSection(kTrustSection))
            continue;
        for (const IniFile::Line& line : config.LinesOfEveryOccurrence(section)) {
            const std::string name(line.key);
            read.unread.push_back(name);
            read.notes.push_back("[" + section + "] " + name +
                                 "= is not read: only a section named [Trust] is");
        }
    }
    return read;
}

const char* TrustText(ManifestTrust trust) {
    switch (trust) {
        case ManifestTrust::Trusted:
            return "trusted";
        case ManifestTrust::NoSignature:
            return "no signature";
        case ManifestTrust::BadSignature:
            return "no named key verifies the signature";
        case ManifestTrust::Malformed:
            return "Serial or Expires is not a number";
        case ManifestTrust::OlderSerial:
            return "a newer manifest was accepted before";
        case ManifestTrust::Expired:
            return "expired";
        case ManifestTrust::WrongManifest:
            return "meant for another updater";
        case ManifestTrust::Unrecorded:
            return "the accepted serial cannot be remembered";
    }
    return "?";
}

bool VerifyDetached(std::string_view publicKey, std::string_view message,
                    std::string_view signatureText) {
    std::vector<uint8_t> key;
    std::vector<uint8_t> signature;
    if (!Base64Decode(publicKey, key) || key.size() != kPublicKeySize) return false;
    if (!Base64Decode(signatureText, signature) || signature.size() != kSignatureSize) return false;
    const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

uint64_t AcceptedSerial(const std::string& appDirectory, const std::string& manifestName) {
    const auto serials = ReadState(appDirectory);
    const auto found = serials.find(manifestName);
    return found == serials.end() ? 0 : found->second;
}

ManifestTrust CheckManifest(const std::string& manifestName, std::string_view manifest,
                            std::string_view signatureText, const TrustOptions& options) {
    if (Trimmed(signatureText).empty()) return ManifestTrust::NoSignature;
    bool verified = false;
    for (const std::string& key : options.keys) {
        if (VerifyDetached(key, manifest, signatureText)) {
            verified = true;
            break;
        }
    }
    if (!verified) return ManifestTrust::BadSignature;

    // Read only from the bytes just verified.
    const IniFile ini = IniFile::Parse(manifest);
    bool hasSerial = false, hasExpiry = false;
    uint64_t serial = 0, expires = 0;
    if (!ReadNumber(ini.GetString(kManifestUpdateSection, "Serial"), hasSerial, serial) ||
        !ReadNumber(ini.GetString(kManifestUpdateSection, "Expires"), hasExpiry, expires)) {
        return ManifestTrust::Malformed;
    }
    // The signature covers which updater the manifest is for: a genuine manifest of the other
    // kind, served in this one's place, is refused (it would also raise this one's serial).
    const std::string meantFor = ini.GetString(kManifestUpdateSection, "Manifest");
    if (strcasecmp(meantFor.c_str(), manifestName.c_str()) != 0)
        return ManifestTrust::WrongManifest;
    const int64_t now =
        options.nowSeconds ? options.nowSeconds() : static_cast<int64_t>(std::time(nullptr));
    if (hasExpiry && (now < 0 || static_cast<uint64_t>(now) >= expires))
        return ManifestTrust::Expired;

    const StateLock lock(options.appDirectory);
    std::map<std::string, uint64_t> serials = ReadState(options.appDirectory);
    const auto found = serials.find(manifestName);
    if (found != serials.end() && serial < found->second) return ManifestTrust::OlderSerial;
    if (found == serials.end() || serial > found->second) {
        serials[manifestName] = serial;
        // Accepting without remembering would let the next start take an older manifest.
        if (lock.Busy() || !WriteState(options.appDirectory, serials))
            return ManifestTrust::Unrecorded;
    }
    return ManifestTrust::Trusted;
}

ManifestTrust CheckFetchedManifest(const std::string& url, const std::string& manifestPath,
                                   const std::string& manifestName, const TrustOptions& options,
                                   const DownloadOptions& download) {
    const std::string signaturePath = manifestPath + kSignatureSuffix;
    std::error_code error;
    fs::remove(signaturePath, error);
    std::string signature;
    const bool fetched =
        DownloadToFile(url + kSignatureSuffix, signaturePath, nullptr, download) == 0 &&
        ReadSmallFile(signaturePath, kMaxSignatureFile, signature);
    fs::remove(signaturePath, error);
    if (!fetched) return ManifestTrust::NoSignature;
    std::string manifest;
    // Far above any manifest's size, since the downloader bounds what it fetches.
    if (!ReadSmallFile(manifestPath, uintmax_t{1} << 30, manifest))
        return ManifestTrust::BadSignature;
    return CheckManifest(manifestName, manifest, signature, options);
}

bool GenerateSigningKey(const std::string& keyPath, std::string& publicKey, std::string& error) {
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &raw) != 1) {
        error = "cannot make a key";
        return false;
    }
    const Pkey key(raw);
    if (!RawPublicKey(key.get(), publicKey)) {
        error = "cannot read the public key";
        return false;
    }
    // Only its owner may read it, and an existing key (perhaps the only copy) is never lost.
    const int fd =
        ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? keyPath + " exists; a key is never replaced"
                                : "cannot create " + keyPath;
        return false;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(keyPath.c_str());
        error = "cannot write " + keyPath;
        return false;
    }
    bool ok = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = std::fflush(file) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        ::unlink(keyPath.c_str());
        error = "cannot write " + keyPath;
    }
    return ok;
}

bool PublicKeyOf(const std::string& keyPath, std::string& publicKey, std::string& error) {
    const Pkey key = ReadPrivateKey(keyPath, error);
    if (!key) return false;
    if (!RawPublicKey(key.get(), publicKey)) {
        error = "cannot read the public key";
        return false;
    }
    return true;
}

bool SignDetached(const std::string& keyPath, std::string_view message, std::string& signatureText,
                  std::string& error) {
    const Pkey key = ReadPrivateKey(keyPath, error);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    uint8_t signature[kSignatureSize];
    size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kSignatureSize) {
        error = "cannot sign";
        return false;
    }
    signatureText = Base64Encode(signature, length) + "\n";
    return true;
}

}  // namespace lumo::updater
