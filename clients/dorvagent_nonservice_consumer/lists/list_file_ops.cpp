/*
 * File operations for preparing a list in a staging file, putting it in force and digesting it.
 * Writes share one loop that finishes partial writes, and an error on close counts as a failed
 * write. FlushAndHash and ChecksumNow form a pair: the first keeps the descriptor and file status
 * beside the digest, and the second uses them to tell whether that digest still holds.
 */
#include "platform/unique_fd.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/Shautil.h"

namespace kelvara::agent {

namespace {

using Fd = plat::UniqueFd;

// A write may take fewer bytes than asked: if 4096 of 32767 are accepted, the next round offers
// the remaining 28671. A return of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// "/a/list" gives "/a", "/list" gives "/" and a bare "list" gives ".".
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool CreateEmptyFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.ok() && fd.Close();
}

bool AppendToFile(const std::string& path, const void* data, std::size_t length) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    const bool written = WriteAll(fd.get(), static_cast<const char*>(data), length);
    // Close comes first in the condition so that it also runs after a failed write.
    return fd.Close() && written;
}

CopyResult CopyFileBytes(const std::string& from, const std::string& to, bool append) {
    // The source is opened first, so an unreadable one leaves the target neither created nor
    // truncated.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return CopyResult::CannotRead;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
    if (!out.ok()) return CopyResult::CannotWrite;
    std::vector<char> block(32767);
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CopyResult::CannotRead;
        if (n == 0) break;
        if (!WriteAll(out.get(), block.data(), static_cast<std::size_t>(n))) return CopyResult::ShortWrite;
    }
    return out.Close() ? CopyResult::Done : CopyResult::ShortWrite;
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SyncFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.ok() && ::fsync(fd.get()) == 0 && fd.Close();
}

// Returns 0 or an errno value. The data is synced before the rename so that a crash cannot leave
// the live name on unwritten content.
int InstallByRename(const std::string& staging, const std::string& live) {
    if (!SyncFile(staging)) return errno ? errno : EIO;
    if (std::rename(staging.c_str(), live.c_str()) != 0) return errno;
    // Syncing the directory makes the rename itself durable. Its result is ignored because the new
    // list is already in force.
    Fd dir(::open(DirectoryOf(live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
    return 0;
}

HashedFile FlushAndHash(const std::string& path) {
    HashedFile h;
    h.checksum = kZeroChecksumText;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then rejects.
    h.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!h.fd.ok() || ::fstat(h.fd.get(), &h.st) != 0 || !S_ISREG(h.st.st_mode)) {
        h.fd.reset();
        return h;
    }
    // Flushed before it is digested: the bytes judged are the bytes installed.
    ::fsync(h.fd.get());
    std::uint32_t words[5];
    // On a failed digest the descriptor stays open beside the zero checksum.
    if (SHA1FileDescriptor(h.fd.get(), words) != 0) return h;
    char text[41];
    FormatChecksumText(words, text);
    h.checksum = text;
    return h;
}

std::string ChecksumNow(const HashedFile& hashed, const std::string& path) {
    struct stat held {}, named {};
    // The path must still name the same device and inode, and the held file must keep its size and
    // modification time. A file renamed over the path changes the inode, so the path is digested
    // afresh.
    const bool same = ::fstat(hashed.fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                      named.st_dev == hashed.st.st_dev && named.st_ino == hashed.st.st_ino &&
                      held.st_size == hashed.st.st_size && held.st_mtim.tv_sec == hashed.st.st_mtim.tv_sec &&
                      held.st_mtim.tv_nsec == hashed.st.st_mtim.tv_nsec;
    return same ? hashed.checksum : FileChecksumText(path.c_str());
}

}  // namespace kelvara::agent
