/*
 * Lists one drive, hashes its executable files on several threads and reports them directory by
 * directory. WalkDrive first lets Lister collect the whole tree, then turns each file into a Job.
 * Workers claim jobs through a shared counter; DigestJob opens the file with OpenRegularBeneath
 * and feeds a Digester. The calling thread waits on a done flag per job and invokes the callback
 * in listing order, whatever order the hashing finishes in. Jobs point into the directory list, so
 * neither list may change size while workers run.
 */
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "channels/agent_utils.h"
#include "support/md5.h"
#include "support/ItQPX_Logging.h"
#include "support/Shautil.h"
#include "support/sha.h"
#include "support/worker_thread.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";
constexpr std::size_t kReadSize = 256 * 1024;

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// Folds ASCII letters only, so the order does not depend on the locale. Names equal but for case
// fall back to a byte comparison: "Readme" sorts before "readme", and only identical names compare
// as equal.
bool LessNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

struct DirNode {
    std::string rel;  // relative to the root, "" for the root itself
    std::vector<std::string> files;
};

class Lister {
public:
    Lister(dev_t dev, std::vector<DirNode>* out, WalkStats* stats) : dev_(dev), out_(out), stats_(stats) {}

    // Lists the directory open as fd (taken over), children first.
    void List(int fd, const std::string& rel) {
        DIR* d = fdopendir(fd);
        if (!d) {
            close(fd);
            return;
        }
        std::vector<std::string> dirs, files;
        // Names starting with a dot do not count. A directory holding nothing else is dropped with
        // its subdirectories, but a single other name is enough for the dot names to be listed
        // too.
        std::size_t visible = 0;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name[0] != '.') ++visible;
            unsigned char type = e->d_type;
            // Directories are examined as well, for their device number; DT_UNKNOWN comes from
            // file systems that do not report types.
            if (type == DT_UNKNOWN || type == DT_DIR) {
                struct stat st{};
                if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (st.st_dev == dev_) dirs.push_back(name);  // never into another mount
                    continue;
                }
                type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_REG) files.push_back(name);  // links, FIFOs, sockets and devices are left alone
        }
        ++stats_->directories;
        if (visible == 0) {
            closedir(d);
            return;
        }
        std::sort(dirs.begin(), dirs.end(), LessNoCase);
        std::sort(files.begin(), files.end(), LessNoCase);
        for (const auto& sub : dirs) {
            const int subFd = openat(dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (subFd < 0) {
                Log("SystemSnapshot", "if(FileList == NULL) " + rel + "/" + sub);
                continue;
            }
            struct stat st{};
            // Checked again on the open descriptor, since the name may have come to mean another
            // directory after fstatat.
            if (fstat(subFd, &st) != 0 || st.st_dev != dev_) {
                close(subFd);
                continue;
            }
            List(subFd, rel.empty() ? sub : rel + "/" + sub);
        }
        // Kept open until here because openat resolves the subdirectories against it, so one
        // descriptor per level is held.
        closedir(d);
        stats_->files += files.size();
        // Added after the subdirectories: a root with a file r and a directory a holding x gives
        // the node "a" first, then "".
        if (!files.empty()) out_->push_back(DirNode{rel, std::move(files)});
    }

private:
    dev_t dev_;
    std::vector<DirNode>* out_;
    WalkStats* stats_;
};

// One file to hash. The worker that claimed it writes executable and result; the calling thread
// reads them once the done flag is set.
struct Job {
    std::size_t dir = 0;
    const std::string* name = nullptr;
    bool executable = false;
    WalkedFile result;
};

// Reads the file once: the first piece decides, the rest feeds the digest.
void DigestJob(int rootFd, dev_t dev, const std::string& rel, DigestKind kind, unsigned char* buf, Job* job,
               std::uint64_t* bytes) {
    const bool byName = HasExecutableExtension(job->name->c_str());
    struct stat st{};
    const int fd = OpenRegularBeneath(rootFd, dev, rel, &st);
    WalkedFile& r = job->result;
    r.name = *job->name;
    const std::string zero(kind == DigestKind::Sha1 ? 40 : 32, '0');
    if (fd < 0) {
        // Gone, or no longer a regular file of this drive: only a named
        // executable is still reported, with the failure checksum.
        job->executable = byName && errno != ENOENT;
        r.checksum = zero;
        return;
    }
    r.size = st.st_size;
    r.lastWrite = st.st_mtime;
    r.timeKnown = true;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Digester digest(kind);
    bool first = true, failed = false;
    for (;;) {
        ssize_t n = read(fd, buf, kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (first) {
            first = false;
            // Decided on the first read, so a file that is executable neither by name nor by
            // content costs at most 256 KiB. An empty file also passes here, with n of 0.
            job->executable = byName || HasExecutableMagic(buf, static_cast<std::size_t>(n));
            if (!job->executable) break;
        }
        if (n == 0) break;
        *bytes += static_cast<std::uint64_t>(n);
        digest.Update(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // If the first read failed there is no content to judge by, and the name alone decides. A
    // later failure gives the zero checksum, never a partial digest.
    if (first && failed) job->executable = byName;
    if (job->executable) r.checksum = failed ? zero : digest.Text();
}

bool RotatingDisk(dev_t dev) {
    if (major(dev) == 0) return false;  // tmpfs and other memory filesystems
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/rotational", major(dev), minor(dev));
    FILE* f = std::fopen(path, "r");
    if (!f) {
        // A partition has no queue directory of its own; that of its disk lies one level up.
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/rotational", major(dev), minor(dev));
        f = std::fopen(path, "r");
    }
    if (!f) return false;
    const int c = std::fgetc(f);
    std::fclose(f);
    return c == '1';
}

}  // namespace

// O_PATH obtains the inode without opening its contents, so a FIFO cannot block and a device is
// not activated before the type check. Returns -1 on failure; on success the caller closes the
// descriptor.
int OpenRegularBeneath(int rootFd, dev_t dev, const std::string& rel, struct stat* st) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    int pathFd = static_cast<int>(syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
    if (pathFd < 0 && errno == ENOSYS) pathFd = openat(rootFd, rel.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0) return -1;
    if (fstat(pathFd, st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != dev) {
        close(pathFd);
        return -1;
    }
    // Reopen the very inode checked above for reading.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pathFd);
    const int fd = open(proc, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    close(pathFd);
    return fd;
}

Digester::Digester(DigestKind kind) : kind_(kind) {
    if (kind_ == DigestKind::Sha1) SHAInit(&sha_);
    else md5::MD5Init(&md5_);
}

// SHAUpdate takes its length in bits: a full piece of 262144 bytes is passed as 2097152.
void Digester::Update(const unsigned char* data, std::size_t n) {
    // Pieces stay far below the 512 MB that one SHA update can count.
    if (kind_ == DigestKind::Sha1) SHAUpdate(&sha_, data, static_cast<std::uint32_t>(n) * 8);
    else md5::MD5Update(&md5_, data, static_cast<unsigned>(n));
}

// Finishes the hash state, so call it once, after the last Update. For MD5 each byte gives two
// digits, high half first: 0xA7 becomes "A7".
std::string Digester::Text() {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (kind_ == DigestKind::Sha1) {
        SHAFinal(&sha_);
        char text[41];
        FormatChecksumText(sha_.H, text);
        return text;
    }
    unsigned char digest[16];
    md5::MD5Final(digest, &md5_);
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    return out;
}

// A nonzero wanted count is returned unchanged. Otherwise 16 processors give 8 threads, or 2 when
// the root is on a rotating disk, where parallel reads cost seeks.
unsigned HashThreadsFor(const std::string& root, unsigned wanted) {
    if (wanted) return wanted;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned n = std::max(1u, std::min(8u, online > 0 ? static_cast<unsigned>(online) : 1u));
    struct stat st{};
    if (stat(root.c_str(), &st) == 0 && RotatingDisk(st.st_dev)) n = std::min(n, 2u);
    return n;
}

std::string LastWriteText(std::time_t t) {
    struct tm lt{};
    if (!localtime_r(&t, &lt)) return "yyyy-mm-dd 00:00:00";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

WalkStats WalkDrive(const std::string& root, DigestKind kind, unsigned threads,
                    const std::function<void(const WalkedDirectory&)>& onDirectory) {
    WalkStats stats;
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        Log("SystemSnapshot", "if(FileList == NULL) " + root);
        return stats;
    }
    struct stat rootSt{};
    fstat(rootFd, &rootSt);
    std::vector<DirNode> dirs;
    // List closes the descriptor it is given, and the workers still need rootFd, hence the
    // duplicate.
    Lister(rootSt.st_dev, &dirs, &stats).List(dup(rootFd), "");

    std::vector<Job> jobs;
    for (std::size_t d = 0; d < dirs.size(); ++d)
        for (const auto& f : dirs[d].files) jobs.push_back(Job{d, &f, false, {}});

    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // "/" becomes empty so that joining gives "/usr" and not "//usr".
    if (base == "/") base.clear();

    stats.threads = std::max(1u, threads);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[jobs.size() + 1]);
    for (std::size_t i = 0; i < jobs.size(); ++i) done[i] = false;
    std::mutex m;
    std::condition_variable cv;
    auto worker = [&]() {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadSize]);
        std::uint64_t mine = 0;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size()) break;
            const DirNode& dn = dirs[jobs[i].dir];
            const std::string rel = dn.rel.empty() ? *jobs[i].name : dn.rel + "/" + *jobs[i].name;
            DigestJob(rootFd, rootSt.st_dev, rel, kind, buf.get(), &jobs[i], &mine);
            // Release pairs with the acquire in the hand-over loop, so the job's result is visible
            // once the flag is.
            done[i].store(true, std::memory_order_release);
            // Taking the mutex before notifying closes the gap in which the waiter has seen the
            // flag unset but is not yet asleep; without it the wake-up could be lost.
            std::lock_guard<std::mutex> lock(m);
            cv.notify_all();
        }
        bytes += mine;
    };
    std::unique_ptr<WorkerThread[]> pool(new WorkerThread[stats.threads]);
    unsigned started = 0;
    for (unsigned t = 0; t < stats.threads; ++t) {
        if (pool[t].Start("agent-hash", worker)) {
            ++started;
            continue;
        }
        Log("SystemSnapshot", "A hash thread could not start: " + pool[t].error().message());
        break;
    }
    // With no thread to hash, this one does it before the hand-over.
    if (started == 0) worker();
    stats.threads = std::max(1u, started);

    // Hand directories over in walk order as soon as their files are done.
    std::size_t i = 0;
    // The job index runs on across directories because jobs are in directory order: with 2 and 3
    // files, the first takes jobs 0 and 1, the second 2 to 4.
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        WalkedDirectory wd;
        wd.path = dirs[d].rel.empty() ? base : base + "/" + dirs[d].rel;
        for (; i < jobs.size() && jobs[i].dir == d; ++i) {
            if (!done[i].load(std::memory_order_acquire)) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return done[i].load(std::memory_order_acquire); });
            }
            if (jobs[i].executable) wd.executables.push_back(std::move(jobs[i].result));
        }
        stats.executables += wd.executables.size();
        if (!wd.executables.empty()) onDirectory(wd);
    }
    // Comes before rootFd is closed and bytes is read, since a worker adds its own count only when
    // it leaves its loop.
    for (unsigned t = 0; t < started; ++t) pool[t].Stop();
    close(rootFd);
    stats.bytesHashed = bytes;
    return stats;
}

}  // namespace kelvara::agent
