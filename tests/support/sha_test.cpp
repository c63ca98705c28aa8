// SHA-1, checksum text, whole-file digests (SHA-1 and MD5) and file sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/md5.h"
#include "support/Shautil.h"
#include "support/sha.h"
#include "test_env.h"

using namespace kelvara_test;

namespace {

// The same seed gives the same bytes on each run and platform, as the standard fixes the output of
// mt19937; a failure can be repeated from the length and seed alone.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Upper-cased first word of a coreutils digest program's output.
std::string ToolDigest(const std::string& tool, const std::string& path) {
    // The single quotes let the shell pass blanks in the path, so the path itself must not contain
    // a single quote.
    const std::string cmd = tool + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = {};
    // The digest stands first on the line, so one read is enough even if a long path is cut off.
    // An empty result on failure matches no digest, and the comparison in the test then fails.
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    if (!got) return "";
    std::string word(buf, ::strcspn(buf, " \n"));
    std::transform(word.begin(), word.end(), word.begin(), ::toupper);
    return word;
}

// Five words of eight hex digits and the closing zero make 41 characters.
std::string DigestText(const SHA_CTX& ctx) {
    char text[41];
    FormatChecksumText(ctx.H, text);
    return text;
}

// Feeds the pieces in order and whatever is left in one last update, so the list need not add up
// to the data. An empty list hashes everything in a single call.
std::string ShaOfPieces(const std::string& data, const std::vector<std::size_t>& pieces) {
    SHA_CTX ctx;
    SHAInit(&ctx);
    std::size_t at = 0;
    for (std::size_t len : pieces) {
        // Cuts a piece to what is left. With 10 bytes and the pieces 7 and 5, the second becomes 3
        // and the last update gets 0 bits.
        len = std::min(len, data.size() - at);
        // The length is counted in bits and held in 32 of them, so one piece has to stay below 512
        // MiB.
        EXPECT_EQ(SHAUpdate(&ctx, data.data() + at, static_cast<std::uint32_t>(8 * len)), 0);
        at += len;
    }
    SHAUpdate(&ctx, data.data() + at, static_cast<std::uint32_t>(8 * (data.size() - at)));
    SHAFinal(&ctx);
    return DigestText(ctx);
}

// Runs each case on libcrypto and on our own block function.
class ShaPathTest : public ::testing::TestWithParam<bool> {
protected:
    // The choice of code is shared by all contexts, so it is set before a test starts one. The
    // check afterwards makes sure that the "Library" run does not silently test our own code, or
    // the reverse.
    void SetUp() override {
        kelvara::sha::UseLibrary(GetParam());
        ASSERT_EQ(kelvara::sha::LibraryInUse(), GetParam());
    }
    // The choice outlives the test, so the tests that follow get libcrypto back.
    void TearDown() override { kelvara::sha::UseLibrary(true); }
    TempDir dir_{"kvsha"};
    ScopedSysroot sysroot_;
};

INSTANTIATE_TEST_SUITE_P(Paths, ShaPathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Library" : "Own"; });

// Sets the code path for one digest and puts libcrypto back, so a caller inside a loop cannot
// leave the other path switched on.
std::string ShaOfPiecesOn(bool library, const std::string& data, const std::vector<std::size_t>& pieces) {
    kelvara::sha::UseLibrary(library);
    std::string text = ShaOfPieces(data, pieces);
    kelvara::sha::UseLibrary(true);
    return text;
}

// Pieces that cut `n` bytes at random points (some empty).
std::vector<std::size_t> RandomSplit(std::size_t n, std::mt19937& rng) {
    // Both ends and up to five random points are sorted, and the gaps between neighbours are the
    // pieces, so they add up to `n`. For n = 10 and the points 4 and 4 the cuts are 0, 4, 4, 10
    // and the pieces 4, 0, 6.
    std::vector<std::size_t> cuts = {0, n};
    for (std::size_t k = rng() % 6; k > 0; --k) cuts.push_back(n ? rng() % (n + 1) : 0);
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i < cuts.size(); ++i) pieces.push_back(cuts[i] - cuts[i - 1]);
    return pieces;
}

// The digest of a message that is `bits` bits of `data`, fed in one piece
// or (split) its whole bytes first.
std::string ShaOfBits(const unsigned char* data, std::uint32_t bits, bool split, int* rc) {
    SHA_CTX ctx;
    SHAInit(&ctx);
    int update = 0;
    // `bits / 8 * 8` rounds down to whole bytes: 12 bits are fed as 8 here and 4 below. Under 8
    // bits there is no whole byte, so this step is left out and the message still goes in as one
    // piece.
    if (split && bits / 8 > 0) update = SHAUpdate(&ctx, data, bits / 8 * 8);
    if (update == 0) update = SHAUpdate(&ctx, data + (split ? bits / 8 : 0), split ? bits % 8 : bits);
    // Final runs even after a failed update, because the callers also check which text a failed
    // context leaves.
    const int final = SHAFinal(&ctx);
    *rc = update == 0 && final == 0 ? 0 : -1;
    return DigestText(ctx);
}

// OPENSSL_CONF of a child that runs with libcrypto but without its
// algorithms: only the null provider is activated.
constexpr const char* kNoAlgorithmsEnv = "KV_SHA_NO_ALGORITHMS";

// Runs in the child process and writes one line per call, its name and its result. The parent
// compares the whole report as text, so the order and the labels here must match the expected
// string in LibcryptoWithoutItsAlgorithmsGivesFailuresNeverDigests.
std::string HashesWithoutAlgorithms(const std::string& file) {
    std::string out;
    auto line = [&](const std::string& what, const std::string& value) { out += what + " " + value + "\n"; };
    SHA_CTX ctx;
    line("SHAInit", std::to_string(SHAInit(&ctx)));
    line("SHAUpdate", std::to_string(SHAUpdate(&ctx, "abc", 24)));
    line("SHAFinal", std::to_string(SHAFinal(&ctx)));
    line("H", DigestText(ctx));
    // Recognisable words instead of zeros: the report then shows that both failing file calls left
    // the caller's array alone.
    std::uint32_t words[5] = {1, 2, 3, 4, 5};
    line("SHA1File", std::to_string(SHA1File(file.c_str(), words)));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    line("SHA1FileDescriptor", std::to_string(SHA1FileDescriptor(fd, words)));
    line("ChecksumOfOpenFile", ChecksumOfOpenFile(fd, 3).value_or("none"));
    ::close(fd);
    char text[41];
    FormatChecksumText(words, text);
    line("words", text);
    line("FileChecksumText", FileChecksumText(file.c_str()));
    char md5[33];
    // The joined string copies `md5` after MD5FileText has returned, so the buffer is filled by
    // the time it is read.
    line("MD5FileText", std::to_string(MD5FileText(file.c_str(), md5)) + " " + md5);
    kelvara::md5::MD5_CTX m;
    kelvara::md5::MD5Init(&m);
    kelvara::md5::MD5Update(&m, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    // Filled with a non-zero byte, so that the zeros counted below can come from MD5Final alone.
    std::memset(digest, 0xAA, sizeof digest);
    // Called in a statement of its own, since the operands of "+" may be evaluated in any order
    // and the count could otherwise run before the digest is written.
    const int md5Final = kelvara::md5::MD5Final(digest, &m);
    line("MD5Final", std::to_string(md5Final) + " " + std::to_string(std::count(digest, digest + 16, 0)));
    return out;
}

// Turns this test binary into the child program. The initializer runs before main, so with the
// variable set the process hashes, reports and exits without starting a test; in a normal run it
// just yields false.
const bool g_noAlgorithmsChild = [] {
    const char* file = std::getenv(kNoAlgorithmsEnv);
    if (!file) return false;
    const std::string out = HashesWithoutAlgorithms(file);
    // _exit does not flush stdio buffers, so the report would be lost without the explicit fflush.
    // A short write or failed flush ends in exit code 2, which the parent tells apart from a
    // complete report.
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    _exit(written ? 0 : 2);
}();

}  // namespace

TEST_P(ShaPathTest, KnownVectors) {
    struct Case {
        std::string input;
        const char* text;
    };
    // The third message is 56 bytes long: with the end mark and the 8-byte length it needs 65
    // bytes, so the padding spills into a second block.
    const Case cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", kEmptyChecksumText},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Case& c : cases) {
        // Keeps the million-letter message out of the failure output.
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
    // Checks the words as numbers, independent of the text formatting: the first four digest bytes
    // A9 99 3E 36 are the value 0xA9993E36 on any machine.
    EXPECT_TRUE(std::equal(words.begin(), words.end(), ctx.H));
}

TEST_P(ShaPathTest, FilesMatchCoreutilsOverPaddingAndReadBoundaries) {
    // 55 bytes is the longest message whose end mark and length still fit its block (55 + 1 + 8 =
    // 64), and 56 the first that needs another; 119 and 120 are the same pair one block later. The
    // larger sizes lie around 100 blocks and around 64 KiB.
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
        // The threaded variant writes into a second array, so a call that wrote nothing could not
        // pass on the first result.
        ASSERT_EQ(SHA1File_Thread(path.c_str(), again), 0);
        EXPECT_TRUE(std::equal(digest, digest + 5, again));
        ASSERT_EQ(MD5File(path.c_str()), 0);
        // MD5File returns its text through the global g_Md5Value, so it must be read before the
        // next MD5File call.
        EXPECT_EQ(std::string(g_Md5Value), ToolDigest("md5sum", path));
    }
}

TEST_P(ShaPathTest, UnequalPiecesGiveTheWholeDigest) {
    const std::string data = RandomBytes(20000, 7);
    const std::string whole = ShaOfPieces(data, {});
    // The second list first fills a block exactly (63 + 1), then passes a full block, leaves one
    // byte over with 65, and reaches a boundary again with 127. The lists end before the 20000
    // bytes do, and ShaOfPieces feeds the rest at once.
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181},
        {63, 1, 64, 65, 127, 129},
        {6400, 6399, 6401},
        {0, 0, 7, 0, 500, 11},
    };
    for (const auto& split : splits) EXPECT_EQ(ShaOfPieces(data, split), whole);
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        // Pieces of 0 to 299 bytes are added until they cover the data. The last one may
        // overshoot, and ShaOfPieces cuts it.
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
    // 12 bits are the whole first byte and the upper half of the second. 0xF0 and 0xFF agree
    // there, so both messages are the same.
    SHAUpdate(&x, a, 12);
    SHAUpdate(&y, b, 12);
    // The refused update must not disturb the context either, which the equal digests below
    // confirm.
    EXPECT_EQ(SHAUpdate(&y, "more", 32), -1);
    SHAFinal(&x);
    SHAFinal(&y);
    EXPECT_EQ(DigestText(x), DigestText(y));
    SHA_CTX whole;
    SHAInit(&whole);
    // With 16 bits the four low zeros belong to the message, so this is a different, longer
    // message than the 12-bit one.
    SHAUpdate(&whole, a, 16);
    SHAFinal(&whole);
    EXPECT_NE(DigestText(x), DigestText(whole));
}

TEST(ShaPaths, LibraryAndOwnCodeAgreeOnRandomInputs) {
    // Around the block and padding boundaries, around multiples of the file
    // reads (64 KiB, and 1 MiB for open files), and random lengths.
    std::vector<std::size_t> sizes;
    for (std::size_t edge : {0, 64, 128, 192, 4096}) {
        for (std::size_t n : {edge + 55, edge + 56, edge + 57, edge + 63, edge + 64, edge + 65}) sizes.push_back(n);
        // Zero is left out because edge - 1 would wrap to the largest size_t.
        if (edge > 0) sizes.push_back(edge - 1);
    }
    for (std::size_t read : {std::size_t{65536}, std::size_t{2 * 65536}, std::size_t{1} << 20})
        for (std::size_t n : {read - 1, read, read + 1}) sizes.push_back(n);
    std::mt19937 rng(2024);
    for (int i = 0; i < 20; ++i) sizes.push_back(rng() % 300000);

    TempDir dir("kvsha");
    ScopedSysroot sysroot;
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string data = RandomBytes(n, static_cast<unsigned>(n) * 31 + 5);
        // The digest of our own code, taken in one piece, is the reference for all the other ways
        // to hash the same bytes below.
        const std::string own = ShaOfPiecesOn(false, data, {});
        EXPECT_EQ(ShaOfPiecesOn(true, data, {}), own);
        const std::vector<std::size_t> split = RandomSplit(n, rng);
        EXPECT_EQ(ShaOfPiecesOn(true, data, split), own);
        EXPECT_EQ(ShaOfPiecesOn(false, data, RandomSplit(n, rng)), own);

        const std::string path = dir / "f";
        WriteFile(path, data);
        // One descriptor serves four hash calls in a row, two for each code path. Each must give
        // the digest of the whole file, whatever file position the call before it left.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (bool library : {true, false}) {
            SCOPED_TRACE(library ? "library" : "own code");
            kelvara::sha::UseLibrary(library);
            std::uint32_t words[5] = {};
            char text[41] = {};
            EXPECT_EQ(SHA1File(path.c_str(), words), 0);
            FormatChecksumText(words, text);
            EXPECT_EQ(text, own);
            // Cleared so that a descriptor call that reports success without writing cannot pass
            // on the words of SHA1File.
            std::memset(words, 0, sizeof words);
            EXPECT_EQ(SHA1FileDescriptor(fd, words), 0);
            FormatChecksumText(words, text);
            EXPECT_EQ(text, own);
            // A missing result becomes an empty text, which fails the comparison instead of
            // throwing.
            EXPECT_EQ(ChecksumOfOpenFile(fd, static_cast<std::int64_t>(n)).value_or(""), own);
        }
        kelvara::sha::UseLibrary(true);
        ::close(fd);
    }
}

TEST(ShaPaths, BitLengthsThatAreNotWholeBytes) {
    // Our own code takes any bit length, in any pieces; libcrypto only whole
    // bytes, so a message that ends inside a byte is ours when it is one
    // piece, and fails the context when whole bytes went to libcrypto first.
    const std::string data = RandomBytes(200, 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // None of these is a multiple of 8. 447 bits still fit one block with the end bit and the
    // 64-bit length (447 + 1 + 64 = 512), while 449 need a second. The longest, 1599, stays within
    // the 1600 bits of the data.
    for (std::uint32_t bits : {1u, 7u, 12u, 447u, 449u, 511u, 513u, 1001u, 1599u}) {
        SCOPED_TRACE(bits);
        int rc = 0;
        kelvara::sha::UseLibrary(false);
        const std::string own = ShaOfBits(bytes, bits, false, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ShaOfBits(bytes, bits, true, &rc), own);
        EXPECT_EQ(rc, 0);
        kelvara::sha::UseLibrary(true);
        EXPECT_EQ(ShaOfBits(bytes, bits, false, &rc), own);
        EXPECT_EQ(rc, 0);
        const std::string split = ShaOfBits(bytes, bits, true, &rc);
        // 1 and 7 bits hold no whole byte, so even the split form arrives as one piece and
        // succeeds. With 12 bits libcrypto has already taken 8 when the last 4 arrive, and the
        // context fails with the all-zero text.
        if (bits < 8) {
            EXPECT_EQ(split, own);
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(split, kZeroChecksumText);
            EXPECT_EQ(rc, -1);
        }
    }
}

TEST(ShaPaths, ContextsOnlyDigestBetweenInitAndFinal) {
    static_assert(!std::is_copy_constructible_v<SHA_CTX> && !std::is_copy_assignable_v<SHA_CTX>,
                  "a copy would share or leak the libcrypto context");
    static_assert(!std::is_copy_constructible_v<kelvara::md5::MD5_CTX>);
    for (bool library : {true, false}) {
        SCOPED_TRACE(library ? "library" : "own code");
        kelvara::sha::UseLibrary(library);
        SHA_CTX ctx;
        // A new context must refuse data without SHAInit, on either code path.
        EXPECT_EQ(SHAUpdate(&ctx, "abc", 24), -1);  // never started
        EXPECT_EQ(SHAFinal(&ctx), -1);
        // Started again and again (the same libcrypto context reused), given
        // up half-way, finished: each start gives the right digest.
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(SHAInit(&ctx), 0);
            ASSERT_EQ(SHAUpdate(&ctx, "xyz", 24), 0);
            ASSERT_EQ(SHAInit(&ctx), 0);
            ASSERT_EQ(SHAUpdate(&ctx, "abc", 24), 0);
            ASSERT_EQ(SHAFinal(&ctx), 0);
            EXPECT_EQ(DigestText(ctx), "A9993E364706816ABA3E25717850C26C9CD0D89D");
            // Finished: nothing more is taken and the digest stays.
            EXPECT_EQ(SHAUpdate(&ctx, "abc", 24), -1);
            EXPECT_EQ(SHAFinal(&ctx), -1);
            EXPECT_EQ(DigestText(ctx), "A9993E364706816ABA3E25717850C26C9CD0D89D");
        }
        // A context moved away from gives no digest; the one moved to goes on.
        SHA_CTX from;
        ASSERT_EQ(SHAInit(&from), 0);
        ASSERT_EQ(SHAUpdate(&from, "ab", 16), 0);
        SHA_CTX to = std::move(from);
        ASSERT_EQ(SHAUpdate(&to, "c", 8), 0);
        ASSERT_EQ(SHAFinal(&to), 0);
        EXPECT_EQ(DigestText(to), "A9993E364706816ABA3E25717850C26C9CD0D89D");
        // The refusal by the moved-from context is checked for libcrypto alone; the test lays down
        // nothing for our own code there.
        if (library) {
            EXPECT_EQ(SHAUpdate(&from, "c", 8), -1);
            EXPECT_EQ(SHAFinal(&from), -1);
            EXPECT_EQ(DigestText(from), kZeroChecksumText);
        }
    }
    // The MD5 part below runs once, with the default choice restored for it and for the tests that
    // follow.
    kelvara::sha::UseLibrary(true);

    kelvara::md5::MD5_CTX m;
    unsigned char digest[16];
    EXPECT_EQ(kelvara::md5::MD5Final(digest, &m), -1);  // never started
    // `digest` had no value before, so the failing call itself must have written all 16 zeros.
    EXPECT_EQ(std::count(digest, digest + 16, 0), 16);
    kelvara::md5::MD5Init(&m);
    kelvara::md5::MD5Update(&m, reinterpret_cast<const unsigned char*>("abc"), 3);
    ASSERT_EQ(kelvara::md5::MD5Final(digest, &m), 0);
    // The MD5 of "abc" starts with the byte 0x90. The next MD5Final must overwrite this digest
    // with zeros, not leave it to be taken for a new one.
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(kelvara::md5::MD5Final(digest, &m), -1);  // finished
    EXPECT_EQ(std::count(digest, digest + 16, 0), 16);
}

TEST(ShaPaths, LibcryptoWithoutItsAlgorithmsGivesFailuresNeverDigests) {
    TempDir dir("kvsha");
    WriteFile(dir / "abc", "abc");
    // OpenSSL loads its default provider by itself only while no other provider has been
    // activated. Activating the null provider by name therefore leaves the child without any
    // digest algorithm.
    WriteFile(dir / "openssl.cnf",
              "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
              "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    // A new process: libcrypto reads its configuration once.
    int out[2];
    // Both pipe ends close when the child program starts; the copy that the file action makes as
    // its stdout does not carry the flag and stays open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string file = std::string(kNoAlgorithmsEnv) + "=" + (dir / "abc");
    const std::string conf = "OPENSSL_CONF=" + (dir / "openssl.cnf");
    // The child is this same test binary, and g_noAlgorithmsChild takes over before main.
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    // This is the child's entire environment, so no setting of the parent reaches it. The pointers
    // refer to `file` and `conf`, which must live until the spawn has returned.
    char* const envp[] = {const_cast<char*>(file.c_str()), const_cast<char*>(conf.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string got;
    char buf[4096];
    // Reads until end of file, which comes only because the parent has closed its own write end
    // above. Reading before waiting also keeps a child with more output than the pipe holds from
    // blocking for good.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 0 means the child wrote its whole report; otherwise the text comparison below
    // would say little.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string zeros(40, '0');
    // Each failure is visible in the report: -1 from the calls, zero texts where a digest text is
    // returned, the caller's words 1 to 5 unchanged after two failed calls, and 16 zero bytes from
    // MD5Final.
    EXPECT_EQ(got, "SHAInit -1\n"
                   "SHAUpdate -1\n"
                   "SHAFinal -1\n"
                   "H " + zeros + "\n"
                   "SHA1File -1\n"
                   "SHA1FileDescriptor -1\n"
                   "ChecksumOfOpenFile none\n"
                   "words 0000000100000002000000030000000400000005\n"
                   "FileChecksumText " + zeros + "\n"
                   "MD5FileText -1 " + std::string(32, '0') + "\n"
                   "MD5Final -1 16\n");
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
        // These values show whether a failing call touched the array: the words must stay, whereas
        // the text functions must write zeros.
        std::uint32_t digest[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(SHA1File(path.c_str(), digest), -1);
        EXPECT_EQ(SHA1File_Thread(path.c_str(), digest), -1);
        EXPECT_EQ(digest[0], 1u);
        EXPECT_EQ(digest[4], 5u);
        EXPECT_EQ(FileChecksumText(path.c_str()), kZeroChecksumText);
        ASSERT_EQ(MD5File((dir / "ok").c_str()), 0);  // whatever the previous call left
        EXPECT_EQ(MD5File(path.c_str()), -1);
        // The call on "ok" had just put a real digest there, so the zeros prove that the failing
        // call replaced it.
        EXPECT_EQ(std::string(g_Md5Value), std::string(32, '0'));
        char text[33];
        EXPECT_EQ(MD5FileText(path.c_str(), text), -1);
        EXPECT_EQ(std::string(text), std::string(32, '0'));
    }
    std::uint32_t digest[5] = {};
    // A null path is an ordinary failure as well, not a crash.
    EXPECT_EQ(SHA1File(nullptr, digest), -1);
}

TEST(ShaFiles, ThreadsHashAtTheSameTime) {
    TempDir dir("kvsha");
    ScopedSysroot sysroot;
    constexpr int kThreads = 6;
    std::vector<std::string> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Lengths and contents differ from thread to thread, so state shared between two running
        // hashes would show up as a wrong digest.
        WriteFile(dir / std::to_string(t), RandomBytes(200000 + 977 * t, t));
        // The expected texts are computed before any thread starts, while nothing else is hashing.
        expected[t] = FileChecksumText((dir / std::to_string(t)).c_str());
    }
    // Each thread writes its own element alone and the vector keeps its size, so no lock is
    // needed. The counts are read after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string path = dir / std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                std::uint32_t d[5];
                char text[41];
                // After a failure `d` may hold no value at all, so the round is counted and left
                // before formatting it.
                if (SHA1File_Thread(path.c_str(), d) != 0) {
                    ++mismatches[t];
                    continue;
                }
                FormatChecksumText(d, text);
                if (expected[t] != text) ++mismatches[t];
                char md5[33];
                // The variant with a caller's buffer is used because g_Md5Value would be shared by
                // all the threads. Its success is checked here, not its text.
                if (MD5FileText(path.c_str(), md5) != 0) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(Md5, RfcSuite) {
    // The last message has 80 bytes, one full block of 64 and 16 more, so it passes a block
    // boundary before the padding starts.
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
        // The size 3 leaves room for two digits and the closing zero, which the next round
        // overwrites; the last zero lands in hex[32].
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
        // Sets the length without writing data, so the test needs hardly any disk space. Cut to 32
        // bits the size would read 1073741827, one GiB and 3 bytes, and the comparison would fail.
        ASSERT_EQ(ftruncate(fileno(f), 5LL * 1024 * 1024 * 1024 + 3), 0);
        std::fclose(f);
    }
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // An empty file gives 0, while a missing path and nodes that are not regular files give -1, so
    // the two can be told apart.
    const std::pair<std::string, std::int64_t> cases[] = {
        {dir / "small", 5},
        {dir / "empty", 0},
        {dir / "big", 5LL * 1024 * 1024 * 1024 + 3},
        {dir / "missing", -1},
        {"/dev/null", -1},
        {dir / "fifo", -1},
    };
    for (const auto& [path, size] : cases) {
        // The start value matches no expected size, so a call that writes nothing fails as well.
        std::int64_t got = 12345;
        Get_File_Size_Thread(path.c_str(), &got);
        EXPECT_EQ(got, size) << path;
    }
}
