/*
 * Computes SHA-1 and MD5 digests of files and turns them into upper-case hex text. SHA-1 of a path
 * or of a whole descriptor goes through one read loop that takes its reader as a callable; the
 * bounded checksum and MD5 have loops of their own. The loops do not check each digest update: a
 * failed context stays failed and the final call reports it. MD5File and the size query each hold
 * their own mutex, while the other digest functions work only on their own buffers and contexts.
 */
#include "support/Shautil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/md5.h"
#include "support/ItQPX_Logging.h"
#include "support/sha.h"

namespace {

// Large enough to keep syscalls off the profile, small enough for any
// thread's stack: no allocation during a digest.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMd5ReadSize = 64 * 1024;

// An open regular file, closed on scope exit.
class InputFile {
public:
    explicit InputFile(const char* path) {
        if (!path) return;
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps
        // a terminal from becoming the controlling one. The fstat below then turns away whatever
        // is not a regular file, so fd_ is either a regular file or -1.
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Bytes read (0 at the end), or -1 on a read error.
    ssize_t Read(void* buf, std::size_t len) {
        for (;;) {
            // A signal that arrives before any byte is read gives EINTR; the read is repeated, so
            // callers see -1 only for a real error.
            const ssize_t n = ::read(fd_, buf, len);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

private:
    int fd_ = -1;
};

// Reads from `read` until its end; -1 on a read error.
template <class ReadFn>
int HashStream(ReadFn&& read, std::uint32_t digest[5]) {
    alignas(64) std::uint8_t buf[kReadSize];
    SHA_CTX ctx;
    SHAInit(&ctx);  // a context that failed stays failed: SHAFinal says so
    for (;;) {
        const ssize_t n = read(buf, sizeof buf);
        if (n < 0) return -1;
        if (n == 0) break;
        // SHAUpdate takes its length in bits: a full buffer of 65,536 bytes is passed as 524,288.
        SHAUpdate(&ctx, buf, static_cast<std::uint32_t>(n) * 8);
    }
    if (SHAFinal(&ctx) != 0) return -1;
    std::memcpy(digest, ctx.H, sizeof ctx.H);
    return 0;
}

int HashFile(const char* path, std::uint32_t digest[5]) {
    InputFile in(path);
    if (!in.ok()) return -1;
    return HashStream([&](void* buf, std::size_t len) { return in.Read(buf, len); }, digest);
}

// out needs 2 * n + 1 characters. The high half of each byte comes first: 0x3F gives 3 and 15,
// written as "3F".
void HexText(const unsigned char* bytes, std::size_t n, char* out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

std::mutex g_md5ValueMutex;
std::mutex g_fileSizeMutex;

}  // namespace

char g_Md5Value[65];

int SHA1File(const char* path, std::uint32_t digest[5]) { return HashFile(path, digest); }

int SHA1FileDescriptor(int fd, std::uint32_t digest[5]) {
    if (fd < 0) return -1;
    // pread from the start: the descriptor's own position does not matter.
    off_t offset = 0;
    return HashStream(
        [fd, &offset](void* buf, std::size_t len) {
            for (;;) {
                const ssize_t n = ::pread(fd, buf, len, offset);
                // Moves on by what was really read, so a short read continues at the right byte
                // and the caller's file position stays where it was.
                if (n > 0) offset += n;
                if (n >= 0 || errno != EINTR) return n;
            }
        },
        digest);
}

int SHA1File_Thread(const char* path, std::uint32_t digest[5]) {
    const int rc = HashFile(path, digest);
    // Both entries are written for every failure, a read error as well as a failed open.
    if (rc != 0) {
        ItUpdateQPXLog("Shautil", "SHA1File_Thread", "Inside 'if (inFile == NULL)' ERROR opening file.",
                       QPX_LOG_DEBUG);
        ItUpdateQPXLog("Shautil", "SHA1File_Thread", path, QPX_LOG_DEBUG);
    }
    return rc;
}

void FormatChecksumText(const std::uint32_t digest[5], char out[41]) {
    // Each call writes eight digits and a NUL at 8 * i. The next word overwrites that NUL and the
    // last one lands in out[40]. A word of 0x1A becomes "0000001A", so the columns stay fixed.
    for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08X", static_cast<unsigned>(digest[i]));
}

std::string FileChecksumText(const char* path) {
    std::uint32_t digest[5] = {0, 0, 0, 0, 0};
    if (SHA1File(path, digest) != 0) return kZeroChecksumText;
    char text[41];
    FormatChecksumText(digest, text);
    return text;
}

int MD5FileText(const char* path, char out[33]) {
    InputFile in(path);
    if (!in.ok()) {
        std::memset(out, '0', 32);
        out[32] = '\0';
        return -1;
    }
    unsigned char buf[kMd5ReadSize];
    kelvara::md5::MD5_CTX ctx;
    kelvara::md5::MD5Init(&ctx);
    for (;;) {
        const ssize_t n = in.Read(buf, sizeof buf);
        if (n < 0) {
            std::memset(out, '0', 32);
            out[32] = '\0';
            return -1;
        }
        if (n == 0) break;
        kelvara::md5::MD5Update(&ctx, buf, static_cast<unsigned>(n));
    }
    unsigned char digest[16];
    const int rc = kelvara::md5::MD5Final(digest, &ctx);
    HexText(digest, 16, out);  // 32 "0" when it failed
    return rc;
}

int MD5File(const char* path) {
    // A std::string cannot be built from a null pointer, so a null path is shown as empty text.
    const std::string shown = path ? path : "";
    char text[33];
    const int rc = MD5FileText(path, text);
    // Taken after the hashing, so a long read does not hold up other callers. It is held through
    // the log calls, which keeps the stored text and its entries together.
    std::lock_guard lock(g_md5ValueMutex);
    std::memcpy(g_Md5Value, text, sizeof text);
    if (rc != 0) {
        ItUpdateQPXLog("Shautil", "MD5File", (shown + " can't be opened.").c_str(), QPX_LOG_ERROR);
        ItUpdateQPXLog("Shautil", "MD5File", (std::string("g_Md5Value is: [") + text + "]").c_str(),
                       QPX_LOG_ERROR);
        return -1;
    }
    ItUpdateQPXLog("Shautil", "MD5File", ("MD5 (" + shown + ") = ").c_str(), QPX_LOG_DEBUG);
    ItUpdateQPXLog("Shautil", "MD5File", (std::string("g_Md5Value is: [") + text + "]").c_str(), QPX_LOG_DEBUG);
    return 0;
}

void Get_File_Size_Thread(const char* path, std::int64_t* size) {
    std::lock_guard lock(g_fileSizeMutex);
    struct stat st {};
    if (!path || ::stat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        *size = -1;
        return;
    }
    *size = static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> ChecksumOfOpenFile(int fd, std::int64_t upTo, const std::function<bool()>& keepGoing) {
    SHA_CTX ctx;
    SHAInit(&ctx);  // a context that failed stays failed: SHAFinal says so
    std::vector<char> buf(1 << 20);
    // An upTo of 2,500,000 is read as 1,048,576, 1,048,576 and 402,848 bytes when no read comes up
    // short. An upTo of 0 or less skips the loop and gives the checksum of empty input. keepGoing
    // is asked before each read, also before one repeated after EINTR.
    for (std::int64_t pos = 0; pos < upTo;) {
        if (keepGoing && !keepGoing()) return std::nullopt;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(upTo - pos, static_cast<std::int64_t>(buf.size())));
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        SHAUpdate(&ctx, buf.data(), static_cast<std::uint32_t>(n) * 8);
        pos += n;
    }
    if (SHAFinal(&ctx) != 0) return std::nullopt;
    char text[41];
    FormatChecksumText(ctx.H, text);
    return std::string(text);
}
