/*
 * Checks the MD5 code, then the file digests built on it: the right hash, the pauses taken between
 * blocks, an early end on cancel, and failure when the file changes during the read. The digest
 * functions take their clock, sleep and cancel check from DigestOptions, and the tests use these
 * hooks in two ways. ScriptedTime replaces the clock and sleep, so pauses are recorded and
 * compared exactly without waiting. Elsewhere the sleep hook is the point where a test acts in the
 * middle of a read, raising a cancel or altering the file. A result of 1 means a digest was made,
 * 0 that none was.
 */
#include "updater_engine/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/updater_engine/file_time.h"
#include "tests/updater_engine/md5_hex.h"

namespace lumo::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file tests below take their expected MD5 from here; the suite test first holds it against
// published values.
std::string Md5Of(const std::string& text) {
    return test::Md5Hex(text);
}

TEST(Md5, MatchesTheReferenceTestSuite) {
    // The 62-character input leaves no room in its 64-byte block for the padding byte and the
    // 8-byte length (62 + 1 + 8 = 71), so padding spills into a second block. The 80-character
    // input fills one block and part of another.
    const std::pair<std::string, const char*> suite[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : suite) EXPECT_EQ(Md5Of(text), digest) << text;
}

TEST(Md5, PiecesAndReuseGiveTheSameDigest) {
    std::string data(200000, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so pieces hashed in
    // the wrong order or twice change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string whole = Md5Of(data);
    // One context serves every cut size without being set up again, so each round after the first
    // also proves that Final left it fresh.
    MD5_CTX context;
    uint8_t digest[16];
    // The sizes lie around MD5's 64-byte block: pieces that fill it exactly, fall one short, run
    // one over, or span many blocks with a remainder.
    for (size_t cut : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4095}}) {
        for (size_t at = 0; at < data.size(); at += cut) {
            // The last piece may be shorter: with a cut of 4095, 48 pieces cover 196560 bytes and
            // 3440 remain.
            const size_t n = std::min(cut, data.size() - at);
            context.Update(reinterpret_cast<const uint8_t*>(data.data() + at), n);
        }
        context.Final(digest);  // also starts the context over
        EXPECT_EQ(DigestToHex(digest), whole) << cut;
    }
}

// A clock that moves only when the digest sleeps or reads: every read takes 30 ms.
struct ScriptedTime {
    uint64_t now = 5'000'000;
    std::vector<int64_t> sleeps;
    // The hooks hold a pointer to this object, so it must outlive the options and stay where it is
    // while they are in use.
    DigestOptions Options() {
        DigestOptions options;
        options.tickMs = [this] { return now += 15; };  // t0 and t1 around each read
        // Moving the clock by the rest makes it count in the next measured interval, from which
        // the following rest is worked out.
        options.sleep = [this](std::chrono::milliseconds ms) {
            sleeps.push_back(ms.count());
            now += static_cast<uint64_t>(ms.count());
        };
        return options;
    }
};

TEST(FileDigest, HashesFilesInBlocksWithTheRequestedRests) {
    struct Case {
        size_t length;
        // Expected rests in milliseconds, in order: two for each full block and none for a shorter
        // tail, so 2048000 + 10 bytes give four.
        std::vector<int64_t> sleeps;
    };
    // t1 - t0 = 100 ms rest + 15 ms: 57 ms after the first block; the next block rests half
    // the time since the last read ended: (57 + 15) / 2 = 36, then (36 + 15) / 2 = 25.
    const Case cases[] = {
        {0, {}},
        {1023999, {}},
        {1024000, {100, 57}},
        {1024001, {100, 57}},
        {2048000 + 10, {100, 57, 36, 25}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string bytes(c.length, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
        const auto path = dir.Path() / "file.bin";
        test::WriteFile(path, bytes);

        // A new clock for each case, so the recorded rests start empty.
        ScriptedTime time;
        uint8_t digest[16];
        ASSERT_EQ(ComputeFileMd5(path.c_str(), digest, time.Options()), 1);
        EXPECT_EQ(DigestToHex(digest), Md5Of(bytes));
        EXPECT_EQ(time.sleeps, c.sleeps);
    }
}

// SHA-256 of `bytes` from libcrypto in one call, as the reference.
std::string Sha256Of(const std::string& bytes) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return BytesToHex(digest, length);
}

TEST(FileDigest, BothDigestsComeFromOneReadWithTheSameRests) {
    const std::pair<std::string, const char*> knownSha256[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    test::TempDir dir;
    const auto path = dir.Path() / "file.bin";
    for (const auto& [text, sha256] : knownSha256) {
        test::WriteFile(path, text);
        uint8_t md5[16], sha[32];
        // Default options will do here: files this short take no rest.
        ASSERT_EQ(ComputeFileDigests(path.c_str(), md5, sha), 1);
        EXPECT_EQ(BytesToHex(sha, 32), sha256);
        EXPECT_EQ(DigestToHex(md5), Md5Of(text));
    }
    // One byte, both sides of the block boundary, and two blocks with a tail, where a slip in
    // block handling would show.
    for (const size_t length : {size_t{1}, kDigestBlockSize - 1, kDigestBlockSize,
                                kDigestBlockSize + 1, 2 * kDigestBlockSize + 10}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
        test::WriteFile(path, bytes);
        // Two clocks with the same start, so the two lists of rests can be compared directly.
        ScriptedTime md5Only, both;
        uint8_t md5[16], again[16], sha[32];
        ASSERT_EQ(ComputeFileMd5(path.c_str(), md5, md5Only.Options()), 1);
        ASSERT_EQ(ComputeFileDigests(path.c_str(), again, sha, both.Options()), 1);
        EXPECT_EQ(DigestToHex(again), Md5Of(bytes));
        EXPECT_EQ(BytesToHex(sha, 32), Sha256Of(bytes));
        // Reading the file a second time for SHA-256 would rest again and make this list longer.
        EXPECT_EQ(both.sleeps, md5Only.sleeps) << "the second digest costs no extra rests";
    }
}

// A cancel is seen between blocks: a large file is not read to its end once it is asked for.
TEST(FileDigest, ACancelEndsTheDigestAtTheNextBlock) {
    test::TempDir dir;
    const auto path = dir.Path() / "image.bin";
    // Five full blocks would take ten rests; the 7-byte tail adds none.
    test::WriteFile(path, std::string(5 * kDigestBlockSize + 7, 'z'));
    // The cancel comes during the rest with this number (0: before the digest starts); the
    // digest then rests no more.
    for (const size_t cancelAtRest : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(cancelAtRest);
        ScriptedTime time;
        bool cancelled = cancelAtRest == 0;
        DigestOptions options = time.Options();
        // The recording sleep is copied out before being replaced, since the new one calls it.
        const auto rest = options.sleep;
        options.sleep = [&](std::chrono::milliseconds ms) {
            rest(ms);
            // The rest just taken is already in the list, so its size is that rest's number: for
            // 5, the flag rises during the fifth rest and a sixth must not follow. For 0 this
            // never matches, as the flag is up from the start.
            if (time.sleeps.size() == cancelAtRest) cancelled = true;
        };
        options.cancelled = [&] { return cancelled; };
        uint8_t digest[16];
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ComputeFileMd5(path.c_str(), digest, options), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
            << "a cancel is no failure to report";
        EXPECT_EQ(time.sleeps.size(), cancelAtRest) << "of the 10 rests of a whole run";

        // The same with both digests.
        const size_t restsBefore = time.sleeps.size();
        cancelled = cancelAtRest == 0;
        // The trigger compares the list's size, so the list must be emptied: left at 5, it would
        // go on to 6 and the second run would never be cancelled.
        time.sleeps.clear();
        uint8_t sha256[32];
        EXPECT_EQ(ComputeFileDigests(path.c_str(), digest, sha256, options), 0);
        EXPECT_EQ(time.sleeps.size(), restsBefore);
    }
}

// A digest vouches for bytes only if they stayed put while it read them: another program
// that rewrites the part already read (the digest then matches, the file on disk does not),
// sets the time back after it, or grows or cuts the file makes the digest fail. A link is not
// followed.
TEST(FileDigest, AFileChangedWhileItIsReadFails) {
    test::TempDir dir;
    const auto path = dir.Path() / "image.bin";
    // Three blocks, so two are still unread when the writer strikes after the first.
    const std::string original(3 * kDigestBlockSize, 'g');
    enum class Change { None, RewriteReadPart, RewriteAndSetTimeBack, Grow, Truncate };
    const struct {
        const char* label;
        Change change;
        int expected;
    } cases[] = {
        {"left alone", Change::None, 1},
        {"the block already read rewritten", Change::RewriteReadPart, 0},
        {"rewritten and its time set back", Change::RewriteAndSetTimeBack, 0},
        {"grown", Change::Grow, 0},
        {"cut short", Change::Truncate, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case, since the one before may have altered it.
        test::WriteFile(path, original);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        DigestOptions options;
        int rests = 0;
        // The second rest follows the first block's read: the writer strikes there.
        options.sleep = [&](std::chrono::milliseconds) {
            // The count goes up at every rest, so the writer acts exactly once.
            if (++rests != 2 || c.change == Change::None) return;
            // File times advance in steps; a write within the same step as the file's creation
            // could leave its time unchanged.
            test::WaitForTheNextFileTimeTick();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            // A failed ASSERT leaves only this lambda; the digest itself carries on.
            ASSERT_GE(fd, 0);
            const std::string zeros(kDigestBlockSize, '\0');
            if (c.change == Change::Grow) {
                // One byte past the end: all the original bytes stay as they were and only the
                // size differs.
                ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(original.size())), 1);
            } else if (c.change == Change::Truncate) {
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * kDigestBlockSize)), 0);
            } else {
                // Zeros replace the first block, which has already been hashed, so the digest
                // would still be that of the original.
                ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0),
                          static_cast<ssize_t>(zeros.size()));
            }
            if (c.change == Change::RewriteAndSetTimeBack) {
                const timespec times[2] = {before.st_atim, before.st_mtim};
                // This restores the modification time, but the system moves the inode's change
                // time forward, and a program cannot set that one back.
                ASSERT_EQ(::futimens(fd, times), 0);
            }
            ::close(fd);
        };
        uint8_t md5[16], sha[32];
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ComputeFileDigests(path.c_str(), md5, sha, options), c.expected);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (c.expected == 1) {
            EXPECT_EQ(DigestToHex(md5), Md5Of(original));
        } else {
            // A changed file is reported with the same line as a failed read.
            EXPECT_EQ(errors, "Fail to read file.\n");
        }
    }

    // Left alone, the caller learns which file was read, to compare with the name's stamp.
    test::WriteFile(path, original);
    uint8_t md5[16];
    FileReadStamp read;
    // The null pointer stands for the SHA-256 that is not wanted.
    ASSERT_EQ(ComputeFileDigests(path.c_str(), md5, nullptr, {}, &read), 1);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // Inode numbers are unique only within one device, so both are needed to identify the file.
    EXPECT_EQ(read.inode, static_cast<uint64_t>(now.st_ino));
    EXPECT_EQ(read.device, static_cast<uint64_t>(now.st_dev));
    EXPECT_EQ(read.size, original.size());

    fs::create_symlink(path, dir.Path() / "link.bin");
    ::testing::internal::CaptureStderr();
    // The link's target is readable, yet the failure comes at opening, before a byte is read.
    EXPECT_EQ(ComputeFileMd5((dir.Path() / "link.bin").c_str(), md5), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Fail to open file " + (dir.Path() / "link.bin").string() + ".\n");
}

TEST(FileDigest, UnreadableFilesFailWithOneErrorLine) {
    uint8_t digest[16];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ComputeFileMd5("/nonexistent/lumo/image.zip", digest), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Fail to open file /nonexistent/lumo/image.zip.\n");
    test::TempDir dir;  // a folder opens but cannot be read
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ComputeFileMd5(dir.Path().c_str(), digest), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Fail to read file.\n");
    EXPECT_EQ(ComputeFileMd5(nullptr, digest), 0);
    EXPECT_EQ(ComputeFileMd5("x", nullptr), 0);
}

}  // namespace
}  // namespace lumo::updater
