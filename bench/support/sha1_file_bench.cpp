// Throughput of SHA1File on a cached file and of SHAUpdate over memory, next
// to libcrypto's SHA-1 called straight on the same bytes. The rounds are
// interleaved (each round times every contender once, in turns that swap
// who goes first), so a change of the machine's load moves all of a round
// alike; each ratio is the median of the rounds' ratios.
//
//   sha1_file_bench [MiB] [rounds]
//
// OPENSSL_ia32cap=":~0x20000000" hides the processor's SHA instructions from
// libcrypto, for the figures of a processor without them.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/Shautil.h"
#include "support/sha.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const unsigned char* d, unsigned n) {
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", d[i]);
        s += b;
    }
    return s;
}

// libcrypto's SHA-1 over the file, read the same way (64 KiB reads).
std::string LibcryptoFile(const char* path) {
    static std::vector<unsigned char> buf(64 * 1024);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return Hex(md, len);
}

std::string LibcryptoMemory(const std::vector<unsigned char>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return Hex(md, len);
}

std::string OursFile(const char* path) {
    std::uint32_t d[5];
    if (SHA1File(path, d) != 0) return "";
    char t[41];
    FormatChecksumText(d, t);
    return t;
}

std::string OursMemory(const std::vector<unsigned char>& data) {
    SHA_CTX ctx;
    SHAInit(&ctx);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 64 * 1024 * 1024);
        SHAUpdate(&ctx, data.data() + at, static_cast<std::uint32_t>(8 * n));
        at += n;
    }
    if (SHAFinal(&ctx) != 0) return "";
    char t[41];
    FormatChecksumText(ctx.H, t);
    return t;
}

// Our own block function (what remains for messages that end inside a byte).
std::string OwnCodeFile(const char* path) {
    kelvara::sha::UseLibrary(false);
    std::string t = OursFile(path);
    kelvara::sha::UseLibrary(true);
    return t;
}

bool CpuHasShaInstructions() {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
#else
    return false;
#endif
}

double Seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One contender against libcrypto: the best time of each and the median of
// the per-round ratios (libcrypto's time over ours: 1 is as fast).
struct Pair {
    std::vector<double> ours, theirs, ratio;
    void Add(double o, double t) {
        ours.push_back(o);
        theirs.push_back(t);
        ratio.push_back(t / o);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-sha1-bench-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    std::vector<unsigned char> data(mib * 1024 * 1024);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0) {
            std::perror("write");
            unlink(path.c_str());
            return 1;
        }
        at += static_cast<std::size_t>(n);
    }
    close(fd);

    const std::string expected = LibcryptoMemory(data);
    OursFile(path.c_str());  // warm the page cache
    bool same = true;
    auto check = [&](const std::string& got) { same = same && got == expected; };

    Pair file, memory, own;
    for (int r = 0; r < rounds; ++r) {
        // Who goes first swaps every round.
        const bool oursFirst = r % 2 == 0;
        double o = 0, t = 0;
        auto ours = [&] { o = Seconds([&] { check(OursFile(path.c_str())); }); };
        auto theirs = [&] { t = Seconds([&] { check(LibcryptoFile(path.c_str())); }); };
        oursFirst ? (ours(), theirs()) : (theirs(), ours());
        file.Add(o, t);
        auto oursMem = [&] { o = Seconds([&] { check(OursMemory(data)); }); };
        auto theirsMem = [&] { t = Seconds([&] { check(LibcryptoMemory(data)); }); };
        oursFirst ? (oursMem(), theirsMem()) : (theirsMem(), oursMem());
        memory.Add(o, t);
        auto ownFile = [&] { o = Seconds([&] { check(OwnCodeFile(path.c_str())); }); };
        oursFirst ? (ownFile(), theirs()) : (theirs(), ownFile());
        own.Add(o, t);
    }

    const double bytes = static_cast<double>(data.size());
    auto rate = [&](const std::vector<double>& s) { return bytes / *std::min_element(s.begin(), s.end()) / 1e6; };
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("%zu MiB, %d interleaved rounds; processor SHA instructions %s%s%s\n", mib, rounds,
                CpuHasShaInstructions() ? "present" : "absent", cap ? ", OPENSSL_ia32cap=" : "", cap ? cap : "");
    std::printf("file (cached, 64 KiB reads)\n");
    std::printf("  SHA1File                  %8.1f MB/s (best)\n", rate(file.ours));
    std::printf("  libcrypto, same reads     %8.1f MB/s (best)\n", rate(file.theirs));
    std::printf("  SHA1File/libcrypto        %8.3f (median of the rounds' ratios; aim 0.95)\n", Median(file.ratio));
    std::printf("memory, same bytes\n");
    std::printf("  SHAUpdate                 %8.1f MB/s (best)\n", rate(memory.ours));
    std::printf("  libcrypto                 %8.1f MB/s (best)\n", rate(memory.theirs));
    std::printf("  SHAUpdate/libcrypto       %8.3f (median of the rounds' ratios; aim 0.95)\n", Median(memory.ratio));
    std::printf("our own block function (messages that end inside a byte), file\n");
    std::printf("  SHA1File on our own code  %8.1f MB/s (best), %.3f of libcrypto (median)\n", rate(own.ours),
                Median(own.ratio));
    std::printf("digests %s\n", same ? "agree" : "DIFFER");
    unlink(path.c_str());
    return same ? 0 : 2;
}
