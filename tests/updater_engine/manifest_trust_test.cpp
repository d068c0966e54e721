/*
 * Tests how an updater decides whether to take a manifest: by the signature over its bytes, the
 * updater it names, its expiry and its serial. They also cover how the publisher's keys are read
 * from the configuration. The fixture keeps private keys in one temporary folder and uses another
 * as the updater's own, where accepted serials are remembered. A key has to be made with Key
 * before Sign can use it, and the CheckManifest calls of one test share the remembered serials, so
 * their order matters. The last tests turn to two updaters running at once, the private key file
 * and the base64 text that carries keys.
 */
#include "updater_engine/manifest_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFlash = "UpdateConfig.ini";

// Publisher keys made and used by the publisher's own code, so every signature is a real one.
class ManifestTrustTest : public ::testing::Test {
  protected:
    // The public key of a new key pair called `name`.
    std::string Key(const std::string& name) {
        std::string publicKey, error;
        // EXPECT and not ASSERT: gtest's fatal checks leave with a bare return, which a function
        // returning a string cannot have. After a failure the test goes on with whatever publicKey
        // holds.
        EXPECT_TRUE(GenerateSigningKey((keys_.Path() / name).string(), publicKey, error)) << error;
        return publicKey;
    }
    // Signs with the private key file that Key wrote under the same `name`, so Key(name) has to
    // run first. The signer need not be among the keys given to Options, which is how the forged
    // cases are made.
    std::string Sign(const std::string& name, const std::string& manifest) {
        std::string signature, error;
        EXPECT_TRUE(SignDetached((keys_.Path() / name).string(), manifest, signature, error))
            << error;
        return signature;
    }
    TrustOptions Options(std::vector<std::string> keys, int64_t now = 1'000'000) {
        TrustOptions options;
        options.keys = std::move(keys);
        options.appDirectory = app_.Dir();
        // The clock is a fixed number, copied into the lambda, so expiry cases do not depend on
        // when the test runs or how long it takes.
        options.nowSeconds = [now] { return now; };
        return options;
    }
    // A manifest for `name`'s updater (unless the keys say otherwise).
    static std::string Manifest(const std::string& updateKeys,
                                const std::string& name = "UpdateConfig.ini") {
        // A "Manifest=" anywhere in updateKeys replaces the default line, so a case can name the
        // other updater or nobody. "Serial=500\r\n" alone gives "Manifest=UpdateConfig.ini"
        // followed by "Serial=500".
        const std::string meantFor = updateKeys.find("Manifest=") == std::string::npos
                                         ? "Manifest=" + name + "\r\n"
                                         : std::string();
        // The version section follows updateKeys directly, so non-empty updateKeys must end in
        // "\r\n"; otherwise "[1.0.3-1.0.5]" would become part of the last value.
        return "[UPDATE]\r\nVersion=1.0.5\r\n" + meantFor + updateKeys +
               "[1.0.3-1.0.5]\r\nName=p.zip\r\nSize=1\r\n";
    }

    // gtest builds a new fixture for each test, so keys and remembered serials carry over between
    // calls in one test but not from one test to the next.
    test::TempDir keys_;
    test::TempDir app_;
};

TEST_F(ManifestTrustTest, OnlyASignatureOfANamedKeyOverTheExactBytesIsAccepted) {
    const std::string current = Key("current");
    const std::string next = Key("next");
    const std::string other = Key("other");
    const std::string manifest = Manifest("Serial=500\r\n");
    struct Case {
        const char* name;
        std::string signature;
        std::vector<std::string> keys;
        std::string manifest;
        ManifestTrust expected;
    };
    const std::string good = Sign("current", manifest);
    // Changes one letter, "p.zip" to "q.zip", and keeps the length and structure. The text still
    // parses as a manifest, so only the signature can give the change away.
    std::string flipped = manifest;
    flipped[flipped.find("p.zip")] = 'q';
    // "AAAA" is good base64 but holds 3 bytes where a public key has 32. Such an entry is passed
    // over, so `current` after it still counts; with no usable key left the answer is
    // BadSignature, not acceptance. The accepted cases all carry serial 500, which may be taken
    // repeatedly.
    const Case cases[] = {
        {"good", good, {current}, manifest, ManifestTrust::Trusted},
        {"missing", "", {current}, manifest, ManifestTrust::NoSignature},
        {"bytes changed after signing", good, {current}, flipped, ManifestTrust::BadSignature},
        {"a line end added after signing",
         good,
         {current},
         manifest + "\r\n",
         ManifestTrust::BadSignature},
        {"not base64", "@@not a signature@@", {current}, manifest, ManifestTrust::BadSignature},
        {"signature cut short",
         good.substr(0, 40),
         {current},
         manifest,
         ManifestTrust::BadSignature},
        {"another publisher's key",
         Sign("other", manifest),
         {current},
         manifest,
         ManifestTrust::BadSignature},
        {"rotated: signed with the second key named",
         Sign("next", manifest),
         {current, next},
         manifest,
         ManifestTrust::Trusted},
        {"a named key that is no key", good, {"AAAA", current}, manifest, ManifestTrust::Trusted},
        {"only unusable keys",
         good,
         {"AAAA", "not base64!"},
         manifest,
         ManifestTrust::BadSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckManifest(kFlash, c.manifest, c.signature, Options(c.keys)), c.expected);
    }
    EXPECT_NE(other, current);
}

TEST_F(ManifestTrustTest, SerialsNeverGoBackAndExpiredManifestsAreRefused) {
    const std::string key = Key("k");
    // One manifest offered to one updater. manifestName is both the name the updater asks under
    // and, unless updateKeys has its own "Manifest=", the name written in the manifest. The rows
    // build on each other, since each starts from the serial the earlier ones left behind.
    struct Step {
        const char* name;
        std::string manifestName;
        std::string updateKeys;
        int64_t now;
        ManifestTrust expected;
        uint64_t rememberedAfter;  // for UpdateConfig.ini
    };
    // With 200 remembered, 200 passes again but 199 or no serial does not. The clock stands at
    // 1000, so Expires=1000 is already too late and 1001 is the first value accepted. The refused
    // rows with serial 300 leave 200 in place; only the row that is trusted moves it to 300, after
    // which 200 is refused.
    const Step steps[] = {
        {"first manifest", kFlash, "Serial=200\r\n", 1000, ManifestTrust::Trusted, 200},
        {"the same serial again (the next start)", kFlash, "Serial=200\r\n", 1000,
         ManifestTrust::Trusted, 200},
        {"a lower serial replayed", kFlash, "Serial=199\r\n", 1000, ManifestTrust::OlderSerial,
         200},
        {"no serial at all", kFlash, "", 1000, ManifestTrust::OlderSerial, 200},
        {"the other updater's manifest has its own serial", "UpdateConfig_OTA.ini", "Serial=5\r\n",
         1000, ManifestTrust::Trusted, 200},
        {"expired a second ago", kFlash, "Serial=300\r\nExpires=999\r\n", 1000,
         ManifestTrust::Expired, 200},
        {"expires now", kFlash, "Serial=300\r\nExpires=1000\r\n", 1000, ManifestTrust::Expired,
         200},
        {"serial not a number", kFlash, "Serial=3x0\r\n", 1000, ManifestTrust::Malformed, 200},
        {"expiry not a number", kFlash, "Serial=300\r\nExpires=soon\r\n", 1000,
         ManifestTrust::Malformed, 200},
        {"valid for one more second", kFlash, "Serial=300\r\nExpires=1001\r\n", 1000,
         ManifestTrust::Trusted, 300},
        {"back to the older one", kFlash, "Serial=200\r\n", 1000, ManifestTrust::OlderSerial, 300},
        // One key signs both kinds: the other updater's newer manifest in this one's place.
        {"the other updater's manifest served here", kFlash,
         "Manifest=UpdateConfig_OTA.ini\r\nSerial=900\r\n", 1000, ManifestTrust::WrongManifest,
         300},
        {"a manifest that names no updater", kFlash, "Manifest=\r\nSerial=901\r\n", 1000,
         ManifestTrust::WrongManifest, 300},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string manifest = Manifest(step.updateKeys, step.manifestName);
        EXPECT_EQ(CheckManifest(step.manifestName, manifest, Sign("k", manifest),
                                Options({key}, step.now)),
                  step.expected);
        // Asked after refused steps too, and for UpdateConfig.ini even when the step was the other
        // updater's: neither may change this number.
        EXPECT_EQ(AcceptedSerial(app_.Dir(), kFlash), step.rememberedAfter);
    }
    // The other updater's 5 was accepted while 200 stood for this one, so serials are kept by
    // name. The refused manifest that named UpdateConfig_OTA.ini with serial 900 has not raised it
    // either.
    EXPECT_EQ(AcceptedSerial(app_.Dir(), "UpdateConfig_OTA.ini"), 5u);
    EXPECT_FALSE(fs::exists(app_.Path() / (std::string(kTrustStateName) + ".new")))
        << "no temporary left";
}

TEST_F(ManifestTrustTest, AnUnsignedOrForgedManifestDoesNotMoveTheSerial) {
    const std::string key = Key("k");
    // Only the private key file is wanted, for signing below. The public key is dropped because
    // the updater must not know it.
    Key("forger");
    const std::string manifest = Manifest("Serial=900\r\n");
    EXPECT_EQ(CheckManifest(kFlash, manifest, Sign("forger", manifest), Options({key})),
              ManifestTrust::BadSignature);
    EXPECT_EQ(CheckManifest(kFlash, manifest, "", Options({key})), ManifestTrust::NoSignature);
    // Not even an empty state file may appear: had 900 been stored from a refused manifest, the
    // publisher's real manifests with lower serials would be turned away from then on.
    EXPECT_FALSE(fs::exists(app_.Path() / kTrustStateName));
}

// Without a place to remember the serial, the next start could take an older manifest.
TEST_F(ManifestTrustTest, AManifestWhoseSerialCannotBeRememberedIsRefused) {
    const std::string key = Key("k");
    fs::create_directory(app_.Path() / kTrustStateName);  // a folder where the state goes
    // Signature, name and serial are all in order, so the folder in the state's place is the only
    // ground for refusal.
    const std::string manifest = Manifest("Serial=1\r\n");
    EXPECT_EQ(CheckManifest(kFlash, manifest, Sign("k", manifest), Options({key})),
              ManifestTrust::Unrecorded);
}

TEST_F(ManifestTrustTest, TheConfigurationNamesKeysForRotation) {
    // Names match in any letter case, and keys come out by number, not by their order in the file:
    // "publickey2=B" before "PublicKey=A" gives A, B. Gaps are allowed, 99 is still read and 100
    // is not.
    const struct {
        const char* text;
        std::vector<std::string> keys;
    } cases[] = {
        {"[URL]\nURL=http://x/UpdateConfig.ini\n", {}},
        {"[Trust]\nPublicKey=\n", {}},
        {"[Trust]\nPublicKey=A\n", {"A"}},
        {"[trust]\npublickey2=B\nPublicKey=A\n", {"A", "B"}},
        {"[Trust]\nPublicKey=A\nPublicKey3=C\nPublicKey99=Z\nPublicKey100=no\n", {"A", "C", "Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteFile(app_.Path() / "UpdateServerConfig.ini", c.text);
        EXPECT_EQ(TrustedKeys((app_.Path() / "UpdateServerConfig.ini").string()), c.keys);
    }
}

// A key under a name the updaters do not read must not leave them taking unsigned manifests:
// a [Trust] section (however its name is written) with a value but no key read refuses every
// manifest, and each line not read is named so the publisher can mend it.
TEST_F(ManifestTrustTest, AKeyThatIsNotReadFailsClosed) {
    const struct {
        const char* text;
        std::vector<std::string> keys;
        // Names of the lines in a [Trust] section that were not taken as keys, spelled as in the
        // file. A repeated name or a second [Trust] section lands here as well, since only the
        // first of each is read.
        std::vector<std::string> unread;
        // True when something is unread and no key was read. One good key is enough to make it
        // false: "PublicKey=A" with "PublicKey1=B" checks against A and merely reports PublicKey1.
        bool failsClosed;
        // True when there is a key or an unread line, so it is false only for a configuration that
        // says nothing about trust, such as an empty "PublicKey=".
        bool named;
    } cases[] = {
        {"[URL]\nURL=http://x/UpdateConfig.ini\n", {}, {}, false, false},
        {"[Trust]\n", {}, {}, false, false},
        {"[Trust]\nPublicKey=\n; PublicKey=A\n", {}, {}, false, false},
        {"[Trust]\nPublicKey\n", {}, {}, false, false},
        {"[Trust]\nPublicKey=A\n", {"A"}, {}, false, true},
        {"[Trust]\nPublicKey1=A\n", {}, {"PublicKey1"}, true, true},
        {"[Trust]\nPublicKey100=A\n", {}, {"PublicKey100"}, true, true},
        {"[Trust]\nPublicKey02=A\n", {}, {"PublicKey02"}, true, true},
        {"[Trust]\nPublic Key=A\n", {}, {"Public Key"}, true, true},
        {"[Trust]\nPublicKey_2=A\n", {}, {"PublicKey_2"}, true, true},
        {"[TRUST]\r\npublickey1=A\r\n", {}, {"publickey1"}, true, true},
        {"[ trust ]\nKey=A\n", {}, {"Key"}, true, true},
        {"[Trust]\nPublicKey=\nPublicKey=A\n", {}, {"PublicKey"}, true, true},
        {"[Trust]\nPublicKey=A\nPublicKey1=B\n", {"A"}, {"PublicKey1"}, false, true},
        {"[Trust]\n[URL]\nURL=x\n[trust]\nPublicKey=A\n", {}, {"PublicKey"}, true, true},
        {"[Trust]\nPublicKey=A\n[Trust]\nPublicKey2=B\n", {"A"}, {"PublicKey2"}, false, true},
        // A base64 key ends in "=": without a "=" of its own the whole line reads as a name.
        {"[Trust]\nPublicKey: QUJD=\n", {}, {"PublicKey: QUJD"}, true, true},
        {"[Trust]\nPublicKey=\nQUJD=\n", {}, {"QUJD"}, true, true},
        {"[Trust]]\nPublicKey=A\n", {}, {"PublicKey"}, true, true},
        {"[Trust\xC2\xA0]\nPublicKey=A\n", {}, {"PublicKey"}, true, true},
        {"[Trusted]\nPublicKey=A\n", {}, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteFile(app_.Path() / "UpdateServerConfig.ini", c.text);
        const PublisherKeys read =
            ReadPublisherKeys((app_.Path() / "UpdateServerConfig.ini").string());
        EXPECT_EQ(read.keys, c.keys);
        EXPECT_EQ(read.unread, c.unread);
        EXPECT_EQ(read.FailsClosed(), c.failsClosed);
        EXPECT_EQ(read.Named(), c.named);
    }
}

// Both updaters may start at once, each taking its own manifest: the remembered serials are
// read, changed and written by one at a time, so neither refuses a valid manifest nor loses
// the serial the other just wrote.
TEST_F(ManifestTrustTest, UpdatersAcceptingAtOnceNeitherRefuseNorForget) {
    const std::string key = Key("k");
    constexpr int kRounds = 60;
    struct Signed {
        std::string manifest;
        std::string signature;
    };
    // Everything is signed before the threads start, so they spend their time in CheckManifest and
    // collide more often. Both names are entered here too: operator[] in the threads then only
    // looks up, where inserting a missing name would be a data race.
    std::map<std::string, std::vector<Signed>> byName;
    for (const std::string name : {"UpdateConfig.ini", "UpdateConfig_OTA.ini"}) {
        for (int serial = 1; serial <= kRounds; ++serial) {
            const std::string manifest =
                Manifest("Serial=" + std::to_string(serial) + "\r\n", name);
            byName[name].push_back({manifest, Sign("k", manifest)});
        }
    }
    const TrustOptions options = Options({key});
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    auto accept = [&](const std::string& name) {
        ++ready;
        // Holds the first thread until the second has arrived, so that the two runs overlap
        // instead of following one another.
        while (ready.load() < 2) {
        }
        for (const Signed& s : byName[name]) {
            // Within one name the serials rise from 1 to 60, so each manifest is valid when its
            // turn comes. A refusal can only come from the other thread's work on the shared
            // state.
            if (CheckManifest(name, s.manifest, s.signature, options) != ManifestTrust::Trusted)
                ++refused;
        }
    };
    std::thread flash(accept, "UpdateConfig.ini");
    std::thread ota(accept, "UpdateConfig_OTA.ini");
    flash.join();
    ota.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(AcceptedSerial(app_.Dir(), "UpdateConfig.ini"), uint64_t{kRounds});
    EXPECT_EQ(AcceptedSerial(app_.Dir(), "UpdateConfig_OTA.ini"), uint64_t{kRounds});
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(app_.Path()))
        left.push_back(item.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing. The lock file is
    // expected to stay beside the state.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"TrustState.ini", "TrustState.ini.lock"}))
        << "no temporary is left";
}

TEST_F(ManifestTrustTest, APrivateKeyIsTheOwnersAloneAndNeverReplaced) {
    const std::string path = (keys_.Path() / "publisher.key").string();
    std::string publicKey, error;
    ASSERT_TRUE(GenerateSigningKey(path, publicKey, error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string first = test::ReadFile(path);
    std::string again;
    // A second call on the same path must fail and leave the file byte for byte as it was, because
    // overwriting it would lose the key that installed updaters trust.
    EXPECT_FALSE(GenerateSigningKey(path, again, error));
    EXPECT_EQ(test::ReadFile(path), first);
    std::string derived;
    ASSERT_TRUE(PublicKeyOf(path, derived, error)) << error;
    EXPECT_EQ(derived, publicKey);
    std::vector<uint8_t> raw;
    ASSERT_TRUE(Base64Decode(publicKey, raw));
    EXPECT_EQ(raw.size(), 32u);
}

TEST_F(ManifestTrustTest, Base64IsStrict) {
    std::vector<uint8_t> bytes;
    // Blanks are accepted around the text but not inside it, and padding must be complete and
    // last. Unused bits must be zero: in "YQ==" Q is 010000 and its low four bits are spare, while
    // R in "YR==" is 010001 and sets one. "YWJ=" fails likewise, where "YWI=" passes.
    const struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {" YWJj\n", "abc"},
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"YW=j", std::nullopt},
        {"YW J", std::nullopt},
        {"YWJ-", std::nullopt},
        {"YR==", std::nullopt},
        {"YWJ=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const bool ok = Base64Decode(c.text, bytes);
        EXPECT_EQ(ok, c.decoded.has_value());
        // Both are tested so that a wrongly accepted text, already reported above, does not
        // dereference an empty optional.
        if (ok && c.decoded) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.decoded);
        }
    }
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("abc"), 3), "YWJj");
}

}  // namespace
}  // namespace lumo::updater
