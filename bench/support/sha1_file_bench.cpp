// Throughput of SHA1File on a cached file, next to libcrypto's SHA-1 over the
// same bytes in the same run. Usage: sha1_file_bench [MiB] [rounds]
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/Shautil.h"
#include "support/sha.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double BestSeconds(int rounds, F&& f) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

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
std::string OpenSslFile(const char* path) {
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

std::string OpenSslMemory(const std::vector<unsigned char>& data) {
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
    SHAFinal(&ctx);
    char t[41];
    FormatChecksumText(ctx.H, t);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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

    const double bytes = static_cast<double>(data.size());
    auto rate = [&](double s) { return bytes / s / 1e6; };
    OursFile(path.c_str());  // warm the page cache
    int rc = 0;

    std::string ours, theirs;
    const double tOurs = BestSeconds(rounds, [&] { ours = OursFile(path.c_str()); });
    const double tTheirs = BestSeconds(rounds, [&] { theirs = OpenSslFile(path.c_str()); });
    std::printf("file %zu MiB, best of %d rounds, SHA instructions %s\n", mib, rounds,
                kelvara::sha::HardwareInUse() ? "in use" : "absent");
    std::printf("  SHA1File                 %8.1f MB/s  %s\n", rate(tOurs), ours.c_str());
    std::printf("  libcrypto, same reads    %8.1f MB/s  %s\n", rate(tTheirs), theirs.c_str());
    std::printf("  ratio SHA1File/libcrypto %8.3f\n", tTheirs / tOurs);
    if (ours != theirs) rc = 2;

    const double tOursMem = BestSeconds(rounds, [&] { ours = OursMemory(data); });
    const double tTheirsMem = BestSeconds(rounds, [&] { theirs = OpenSslMemory(data); });
    std::printf("memory, same bytes\n");
    std::printf("  SHAUpdate                %8.1f MB/s\n", rate(tOursMem));
    std::printf("  libcrypto                %8.1f MB/s\n", rate(tTheirsMem));
    std::printf("  ratio                    %8.3f\n", tTheirsMem / tOursMem);
    if (ours != theirs) rc = 2;

    kelvara::sha::UseHardware(false);
    const double tPortable = BestSeconds(rounds, [&] { ours = OursFile(path.c_str()); });
    std::printf("portable code (no SHA instructions)\n");
    std::printf("  SHA1File                 %8.1f MB/s  ratio to libcrypto %.3f\n", rate(tPortable),
                tTheirs / tPortable);
    if (ours != theirs) rc = 2;

    unlink(path.c_str());
    if (rc) std::printf("DIGESTS DIFFER\n");
    return rc;
}
