/*
 * Answers a checksum request by publishing a start message, walking the requested tree and
 * publishing a finish message. The walk moves down through open directory descriptors rather than
 * path strings; the joined path is carried along for log text only. Within a directory the
 * subdirectories come first, then the files, whose digest lines go into companion files. One
 * counter, seeded from the request, is passed by pointer through the recursion and read again by
 * the finish message.
 */
#include "clients/dorvagent_nonservice_consumer/audit/directory_checksums.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"
#include "lists/list_files.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// Folds only ASCII letters, so the order does not depend on the locale. Comparing as unsigned char
// puts bytes of 0x80 and above after ASCII. Names that differ only in case count as equal, and
// std::sort may leave those in either order.
bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
        const auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
        return static_cast<unsigned char>(lx) < static_cast<unsigned char>(ly);
    });
}

bool EndsInTxt(const std::string& name) {
    // The dot must be the fourth character from the end: "notes.TXT" has size 9 and its dot at 5,
    // and 9 - 5 = 4.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4) return false;
    std::string ext = name.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".TXT";
}

// Loops because write may take only part of the data. A return of 0 counts as failure, otherwise
// the loop could spin without progress.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Checksum text of a regular file in dirFd, forty "0" when it cannot be read.
std::string ChecksumAt(int dirFd, dev_t dev, const std::string& name) {
    struct stat st{};
    const int fd = OpenRegularBeneath(dirFd, dev, name, &st);
    if (fd < 0) return std::string(40, '0');
    Digester digest(DigestKind::Sha1);
    // Kept for the life of the thread, so a walk over many files allocates it once. Sharing is
    // possible because ChecksumAt does not call itself and holds no data here between calls.
    static thread_local std::vector<unsigned char> buf(256000);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // An error part way drops what was hashed so far; a digest of only the first part would
        // look like a valid one.
        if (n < 0) {
            close(fd);
            return std::string(40, '0');
        }
        if (n == 0) break;
        digest.Update(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return digest.Text();
}

// Writes or updates the companion of one file; true when it was written.
bool ChecksumsSystemSnapshotCompute(int dirFd, dev_t dev, const std::string& dir, const std::string& name) {
    if (EndsInTxt(name)) return false;
    const std::string companion = name + ".txt";
    Log("ChecksumsSystemSnapshotCompute", "FullyQualifiedFilenameChecksum is [" + dir + "/" + companion + "]");
    // The digest is taken before the companion is touched. An unreadable file still gets a line,
    // the forty zeros, and can still count as written.
    const std::string line = ChecksumAt(dirFd, dev, name) + "\r\n";
    struct stat st{};
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // First checksum of this file: there is nothing to carry over, so the companion is created
    // directly. O_EXCL makes the open fail if the name has appeared since this check.
    if (fstatat(dirFd, companion.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int fd = openat(dirFd, companion.c_str(), flags, 0644);
        if (fd < 0) {
            Log("ChecksumsSystemSnapshotCompute", "Could not open  [" + dir + "/" + companion + "]");
            return false;
        }
        const bool ok = WriteAll(fd, line.data(), line.size());
        close(fd);
        return ok;
    }
    std::string fresh;
    // Looks for an unused working name by counting up: for "a.log.txt" it tries "a.log.txt0", then
    // "a.log.txt1". The new text is built there while the old companion is still in place to be
    // read.
    for (int i = 0;; ++i) {
        fresh = companion + std::to_string(i);
        if (fstatat(dirFd, fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    }
    const int out = openat(dirFd, fresh.c_str(), flags, 0644);
    if (out < 0) {
        Log("ChecksumsSystemSnapshotCompute", "Could not open  [" + dir + "/" + fresh + "]");
        return false;
    }
    WriteAll(out, line.data(), line.size());
    // Only a regular companion is carried over; a planted link is not read.
    const int in = openat(dirFd, companion.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        Log("ChecksumsSystemSnapshotCompute", "Could not open  [" + dir + "/" + companion + "]");
        if (in >= 0) close(in);
        close(out);
        return false;
    }
    std::vector<char> buf(256000);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) WriteAll(out, buf.data(), static_cast<std::size_t>(n));
    close(in);
    close(out);
    const int del = unlinkat(dirFd, companion.c_str(), 0);
    Log("ChecksumsSystemSnapshotCompute", "Return from file_delete() = [" + std::to_string(del) + "]");
    if (del != 0) return false;
    const int ren = renameat(dirFd, fresh.c_str(), dirFd, companion.c_str());
    Log("ChecksumsSystemSnapshotCompute", "Return from file_rename() = [" + std::to_string(ren) + "]");
    return ren == 0;
}

// Takes ownership of dirFd: closedir releases it, or close when fdopendir fails, so a caller must
// not close it again. The stream stays open during recursion, which costs one descriptor for each
// level of depth.
void Walk(int dirFd, dev_t dev, const std::string& dir, int* count) {
    DIR* d = fdopendir(dirFd);
    if (!d) {
        close(dirFd);
        Log("ChecksumsSystemSnapshot", "if(FileList == NULL)  ");
        return;
    }
    // The listing is finished before anything is written, so companions created below cannot turn
    // up in it.
    std::vector<std::string> dirs, files;
    long visible = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Dot names are not counted but are still collected. A directory with nothing but dot
        // names is therefore skipped, while one visible entry is enough to have the hidden ones
        // processed too.
        if (name[0] != '.') ++visible;
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && st.st_dev == dev) dirs.push_back(name);
        else if (S_ISREG(st.st_mode)) files.push_back(name);
    }
    Log("ChecksumsSystemSnapshot", "ChecksumsSystemSnapshot: NumberOfFiles is [" + std::to_string(visible));
    if (visible > 0) {
        std::sort(dirs.begin(), dirs.end(), LessNoCase);
        std::sort(files.begin(), files.end(), LessNoCase);
        for (const auto& sub : dirs) {
            const int fd = openat(dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st{};
            if (fd < 0) continue;
            // The entry may have been replaced since it was listed, so the device is checked again
            // on the descriptor that was really opened.
            if (fstat(fd, &st) != 0 || st.st_dev != dev) {
                close(fd);
                continue;
            }
            Walk(fd, dev, dir + "/" + sub, count);
        }
        for (const auto& f : files) {
            Log("ChecksumsSystemSnapshot", "FullyQualifiedFilename is [" + dir + "/" + f + "]");
            if (ChecksumsSystemSnapshotCompute(dirfd(d), dev, dir, f)) ++*count;
        }
    }
    closedir(d);
    Log("ChecksumsSystemSnapshot", "*inNumChecksumSuccess = [" + std::to_string(*count) + "]");
}

}  // namespace

void ChecksumsSystemSnapshot(const std::string& dir, int* count) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Log("ChecksumsSystemSnapshot", "if(FileList == NULL)  ");
        return;
    }
    struct stat st{};
    fstat(fd, &st);
    std::string shown = dir;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // The root is shown as an empty string so that joined names read "/etc" and not "//etc".
    Walk(fd, st.st_dev, shown == "/" ? "" : shown, count);
}

void ComputeChecksumsAgent(const std::string& text, const AuditLink& link) {
    const auto fields = lists::SplitFields(text);
    auto field = [&](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    const long guiSeq = std::strtol(field(2).c_str(), nullptr, 10);
    // The count continues from the number in the request; a missing or non-numeric field gives 0.
    int count = static_cast<int>(std::strtol(field(5).c_str(), nullptr, 10));
    const std::string symbol = field(6);
    const std::string dir = field(7);
    const bool hasDir = !dir.empty();
    Log("ComputeChecksumsAgent", "NodePubSymbol is: [" + symbol + "]");
    Log("ComputeChecksumsAgent", hasDir ? "ChecksumsDirectory is: [" + dir + "]" : "ChecksumsDirectory is: NULL");
    // Captures count by reference, so the same lambda reports the starting value before the walk
    // and the final one after it.
    auto answer = [&](int failed, int finish, const std::string& d) {
        char head[96];
        std::snprintf(head, sizeof head, "%d|%ld|%ld|%d|%d|%d|", 47, static_cast<long>(link.nextSequence()), guiSeq,
                      failed, finish, count);
        link.publish(AuditTopic::Control, head + symbol + "|" + d);
    };
    if (!hasDir) {
        answer(1, 0, "");
        return;
    }
    answer(0, 0, dir);
    ChecksumsSystemSnapshot(dir, &count);
    answer(0, 1, dir);
}

}  // namespace kelvara::agent
