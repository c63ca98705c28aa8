// SHA-1, checksum text, whole-file digests (SHA-1 and MD5) and file sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/md5.h"
#include "support/Shautil.h"
#include "support/sha.h"
#include "test_env.h"

using namespace kelvara_test;

namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Upper-cased first word of a coreutils digest program's output.
std::string ToolDigest(const std::string& tool, const std::string& path) {
    const std::string cmd = tool + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    if (!got) return "";
    std::string word(buf, ::strcspn(buf, " \n"));
    std::transform(word.begin(), word.end(), word.begin(), ::toupper);
    return word;
}

std::string DigestText(const SHA_CTX& ctx) {
    char text[41];
    FormatChecksumText(ctx.H, text);
    return text;
}

std::string ShaOfPieces(const std::string& data, const std::vector<std::size_t>& pieces) {
    SHA_CTX ctx;
    SHAInit(&ctx);
    std::size_t at = 0;
    for (std::size_t len : pieces) {
        len = std::min(len, data.size() - at);
        EXPECT_EQ(SHAUpdate(&ctx, data.data() + at, static_cast<std::uint32_t>(8 * len)), 0);
        at += len;
    }
    SHAUpdate(&ctx, data.data() + at, static_cast<std::uint32_t>(8 * (data.size() - at)));
    SHAFinal(&ctx);
    return DigestText(ctx);
}

// Runs each case on the CPU's SHA instructions and on the portable code.
class ShaPathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !kelvara::sha::HardwareAvailable()) GTEST_SKIP() << "CPU has no SHA instructions";
        kelvara::sha::UseHardware(GetParam());
        ASSERT_EQ(kelvara::sha::HardwareInUse(), GetParam());
    }
    void TearDown() override { kelvara::sha::UseHardware(true); }
    TempDir dir_{"kvsha"};
    ScopedSysroot sysroot_;
};

INSTANTIATE_TEST_SUITE_P(Paths, ShaPathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hardware" : "Portable"; });

}  // namespace

TEST_P(ShaPathTest, KnownVectors) {
    struct Case {
        std::string input;
        const char* text;
    };
    const Case cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", kEmptyChecksumText},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        SHA_CTX ctx;
        ASSERT_EQ(SHAInit(&ctx), 0);
        ASSERT_EQ(SHAUpdate(&ctx, c.input.data(), static_cast<std::uint32_t>(8 * c.input.size())), 0);
        ASSERT_EQ(SHAFinal(&ctx), 0);
        EXPECT_EQ(DigestText(ctx), c.text);
    }
    SHA_CTX ctx;
    SHAInit(&ctx);
    SHAUpdate(&ctx, "abc", 24);
    SHAFinal(&ctx);
    const std::array<std::uint32_t, 5> words = {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D};
    EXPECT_TRUE(std::equal(words.begin(), words.end(), ctx.H));
}

TEST_P(ShaPathTest, FilesMatchCoreutilsOverPaddingAndReadBoundaries) {
    const std::size_t sizes[] = {0,    1,    55,   56,    63,    64,    65,     119,    120,
                                 127,  128,  6399, 6400,  6401,  65535, 65536,  65537,  3 * 1048576 + 17};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string path = dir_ / ("f" + std::to_string(n));
        WriteFile(path, RandomBytes(n, static_cast<unsigned>(n)));
        std::uint32_t digest[5] = {};
        ASSERT_EQ(SHA1File(path.c_str(), digest), 0);
        char text[41];
        FormatChecksumText(digest, text);
        EXPECT_EQ(text, ToolDigest("sha1sum", path));
        EXPECT_EQ(FileChecksumText(path.c_str()), text);
        std::uint32_t again[5] = {};
        ASSERT_EQ(SHA1File_Thread(path.c_str(), again), 0);
        EXPECT_TRUE(std::equal(digest, digest + 5, again));
        ASSERT_EQ(MD5File(path.c_str()), 0);
        EXPECT_EQ(std::string(g_Md5Value), ToolDigest("md5sum", path));
    }
}

TEST_P(ShaPathTest, UnequalPiecesGiveTheWholeDigest) {
    const std::string data = RandomBytes(20000, 7);
    const std::string whole = ShaOfPieces(data, {});
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181},
        {63, 1, 64, 65, 127, 129},
        {6400, 6399, 6401},
        {0, 0, 7, 0, 500, 11},
    };
    for (const auto& split : splits) EXPECT_EQ(ShaOfPieces(data, split), whole);
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> split;
        for (std::size_t at = 0; at < data.size();) {
            split.push_back(rng() % 300);
            at += split.back();
        }
        EXPECT_EQ(ShaOfPieces(data, split), whole);
    }
}

TEST_P(ShaPathTest, PartialLastByteUsesOnlyItsHighBits) {
    // Bits below the message's last bit do not count, and nothing may follow them.
    const unsigned char a[] = {'a', 0xF0}, b[] = {'a', 0xFF};
    SHA_CTX x, y;
    SHAInit(&x);
    SHAInit(&y);
    SHAUpdate(&x, a, 12);
    SHAUpdate(&y, b, 12);
    EXPECT_EQ(SHAUpdate(&y, "more", 32), -1);
    SHAFinal(&x);
    SHAFinal(&y);
    EXPECT_EQ(DigestText(x), DigestText(y));
    SHA_CTX whole;
    SHAInit(&whole);
    SHAUpdate(&whole, a, 16);
    SHAFinal(&whole);
    EXPECT_NE(DigestText(x), DigestText(whole));
}

TEST(ShaPaths, HardwareAndPortableAgreeOnRandomInputs) {
    if (!kelvara::sha::HardwareAvailable()) GTEST_SKIP() << "CPU has no SHA instructions";
    for (std::size_t n = 0; n < 700; n += 7) {
        const std::string data = RandomBytes(n, static_cast<unsigned>(n) + 99);
        kelvara::sha::UseHardware(false);
        const std::string portable = ShaOfPieces(data, {});
        kelvara::sha::UseHardware(true);
        EXPECT_EQ(ShaOfPieces(data, {}), portable) << n;
    }
}

TEST(ShaFiles, UnreadableInputsGiveZeroTextsAndKeepTheWords) {
    TempDir dir("kvsha");
    ScopedSysroot sysroot;
    WriteFile(dir / "ok", "abc");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const std::string cases[] = {
        dir / "missing",
        dir.path(),          // a folder opens on Linux, but has no bytes to hash
        dir / "fifo",        // would block a reader forever
        "/proc/self/mem",    // a regular file whose reads fail
        "",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        std::uint32_t digest[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(SHA1File(path.c_str(), digest), -1);
        EXPECT_EQ(SHA1File_Thread(path.c_str(), digest), -1);
        EXPECT_EQ(digest[0], 1u);
        EXPECT_EQ(digest[4], 5u);
        EXPECT_EQ(FileChecksumText(path.c_str()), kZeroChecksumText);
        ASSERT_EQ(MD5File((dir / "ok").c_str()), 0);  // whatever the previous call left
        EXPECT_EQ(MD5File(path.c_str()), -1);
        EXPECT_EQ(std::string(g_Md5Value), std::string(32, '0'));
        char text[33];
        EXPECT_EQ(MD5FileText(path.c_str(), text), -1);
        EXPECT_EQ(std::string(text), std::string(32, '0'));
    }
    std::uint32_t digest[5] = {};
    EXPECT_EQ(SHA1File(nullptr, digest), -1);
}

TEST(ShaFiles, ThreadsHashAtTheSameTime) {
    TempDir dir("kvsha");
    ScopedSysroot sysroot;
    constexpr int kThreads = 6;
    std::vector<std::string> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        WriteFile(dir / std::to_string(t), RandomBytes(200000 + 977 * t, t));
        expected[t] = FileChecksumText((dir / std::to_string(t)).c_str());
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string path = dir / std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                std::uint32_t d[5];
                char text[41];
                if (SHA1File_Thread(path.c_str(), d) != 0) {
                    ++mismatches[t];
                    continue;
                }
                FormatChecksumText(d, text);
                if (expected[t] != text) ++mismatches[t];
                char md5[33];
                if (MD5FileText(path.c_str(), md5) != 0) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(Md5, RfcSuite) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [input, text] : cases) {
        kelvara::md5::MD5_CTX ctx;
        kelvara::md5::MD5Init(&ctx);
        // Byte by byte, to cross every block boundary inside an update.
        for (unsigned char c : input) kelvara::md5::MD5Update(&ctx, &c, 1);
        unsigned char digest[16];
        kelvara::md5::MD5Final(digest, &ctx);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        EXPECT_EQ(std::string(hex), text) << input;
    }
}

TEST(FileSize, SizesOfFilesAndOtherNodes) {
    TempDir dir("kvsize");
    ScopedSysroot sysroot;
    WriteFile(dir / "small", "hello");
    WriteFile(dir / "empty", "");
    // A sparse file beyond 4 GiB needs the 64-bit size.
    {
        FILE* f = std::fopen((dir / "big").c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 5LL * 1024 * 1024 * 1024 + 3), 0);
        std::fclose(f);
    }
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const std::pair<std::string, std::int64_t> cases[] = {
        {dir / "small", 5},
        {dir / "empty", 0},
        {dir / "big", 5LL * 1024 * 1024 * 1024 + 3},
        {dir / "missing", -1},
        {"/dev/null", -1},
        {dir / "fifo", -1},
    };
    for (const auto& [path, size] : cases) {
        std::int64_t got = 12345;
        Get_File_Size_Thread(path.c_str(), &got);
        EXPECT_EQ(got, size) << path;
    }
}
