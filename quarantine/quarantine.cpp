#include "quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quarantine/beneath_drive.h"
#include "quarantine/holding_place.h"
#include "lists/list_files.h"
#include "lists/list_log.h"
#include "platform/sysroot.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "support/sha.h"
#include "support/worker_thread.h"

namespace kelvara::quarantine {

using lists::ListLog;
using lists::WriteAll;

namespace {

constexpr const char* kSource = "quarantine";
constexpr std::size_t kPiece = 256000;
constexpr std::size_t kMaxHeader = 3 * 4096 + 64;

std::string ChecksumText(SHA_CTX& ctx) {
    SHAFinal(&ctx);
    char text[41];
    FormatChecksumText(ctx.H, text);
    return text;
}

void Feed(SHA_CTX& ctx, const void* data, std::size_t n) {
    // Bit counts are 32-bit; pieces stay far below that.
    SHAUpdate(&ctx, data, static_cast<std::uint32_t>(n * 8));
}

ssize_t ReadSome(int fd, void* buf, std::size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string Folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
    if (::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // Filesystems without renameat2 flags: a hard link never replaces either.
    if (::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
    ::unlinkat(fromDir, from, 0);
    return 0;
}

int RenameNoReplace(int dirfd, const char* from, const char* to) { return RenameNoReplaceAt(dirfd, from, dirfd, to); }

// The holding places of a quarantine: the caller's, or the process's own.
std::shared_ptr<HoldingPlaces> PlacesOf(const QuarantineConfig& config) {
    // Outlives static destruction, as the background remover does.
    static const auto* own = new std::shared_ptr<HoldingPlaces>(std::make_shared<HoldingPlaces>());
    return config.holding ? config.holding : *own;
}

// Puts a file taken into the holding folder back under its name, or beside
// it when the name was taken meanwhile: it is never lost. Returns the name
// it got; none when it stays in the holding folder.
std::optional<std::string> PutBack(int hold, const std::string& held, int dir, const std::string& name) {
    if (RenameNoReplaceAt(hold, held.c_str(), dir, name.c_str()) == 0) return name;
    for (int n = 1; n < 1000 && errno == EEXIST; ++n) {
        const std::string beside = name + ".kelvara-kept-" + std::to_string(n);
        if (RenameNoReplaceAt(hold, held.c_str(), dir, beside.c_str()) == 0) {
            ListLog(kSource, "PutBack", "A file found in the place of a quarantined executable was put back as " +
                                            EncodeRecordPath(beside));
            return beside;
        }
    }
    ListLog(kSource, "PutBack", "A file found in the place of a quarantined executable stays in the holding folder.",
            QPX_LOG_ERROR);
    return std::nullopt;
}

enum class Removal {
    Removed,   // the examined file was taken from the name and unlinked
    Gone,      // the name no longer held it when looked at (not this removal's doing)
    Replaced,  // the name holds another file: it will not become the original again
    Failed,    // the examined file is still there; a later try may work
};

// Removes `name` in `dir` (`path`) only when it is the examined file. The
// name is never unlinked after a separate look: the entry is first moved
// into root's holding folder, checked there, and put back when it is not the
// examined file. A result is taken from what the name holds, never from an
// errno alone: a move that fails while the name still holds the file (the
// holding folder went meanwhile) is tried again through a folder found or
// made anew.
Removal RemoveExamined(HoldingPlaces& places, const std::string& root, int dir, const std::string& name,
                       std::string_view path, const struct stat& original, const HoldNotes& notes,
                       const std::function<void()>& afterLook = {}) {
    static std::atomic<unsigned long> held{0};
    struct stat now {};
    // Where the name stands now: gone, another file, or still the examined one.
    auto look = [&]() -> std::optional<Removal> {
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? std::optional(Removal::Gone) : std::optional(Removal::Failed);
        if (!SameFile(now, original)) return Removal::Replaced;
        return std::nullopt;
    };
    if (const auto r = look()) return *r;
    if (afterLook) afterLook();
    for (int folders = 0; folders < 8; ++folders) {
        std::string holdPath;
        const UniqueFd hold = places.Open(root, &holdPath);
        if (!hold.ok()) return Removal::Failed;
        bool folderGone = false;
        // Never over a file an earlier run left held (its names may come again).
        for (int tries = 0; tries < 100 && !folderGone; ++tries) {
            const std::string heldName = std::to_string(::getpid()) + "." + std::to_string(held.fetch_add(1));
            const std::string heldPath = holdPath + heldName;
            if (notes.holding) notes.holding({heldPath, path, original});
            const bool moved = RenameNoReplaceAt(dir, name.c_str(), hold.get(), heldName.c_str()) == 0;
            const int error = errno;
            auto released = [&](Removal r) {
                if (notes.released) notes.released(heldPath);
                return r;
            };
            if (!moved && error == EEXIST) {
                released(Removal::Failed);
                continue;
            }
            if (!moved) {
                released(Removal::Failed);
                if (const auto r = look()) return *r;
                // The examined file is still at its name: a folder removed
                // under the move is found or made again.
                if (error != ENOENT) return Removal::Failed;
                folderGone = true;
                continue;
            }
            if (::fstatat(hold.get(), heldName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, original)) {
                if (::unlinkat(hold.get(), heldName.c_str(), 0) == 0) return released(Removal::Removed);
                return PutBack(hold.get(), heldName, dir, name) ? released(Removal::Failed) : Removal::Failed;
            }
            return PutBack(hold.get(), heldName, dir, name) ? released(Removal::Replaced) : Removal::Replaced;
        }
        if (!folderGone) return Removal::Failed;
        ListLog(kSource, "RemoveExamined", "Root's holding folder at " + EncodeRecordPath(root) +
                                               " was gone during a removal; tried again.", QPX_LOG_ERROR);
    }
    return Removal::Failed;
}

// The one background remover: executables whose removal failed are tried
// again, one after another, until removed or replaced; after their tries at
// the first pace they go on at the slow one for as long as they are there.
// Each pass makes the file unrunnable again through the examined descriptor,
// so an owner's chmod does not last.
class BackgroundRemover {
public:
    struct Job {
        std::shared_ptr<HoldingPlaces> places;
        std::string root;
        std::shared_ptr<UniqueFd> dir;
        std::string name;
        std::string path;
        struct stat original;
        HoldNotes notes;
        int attemptsLeft;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds slowInterval;
        std::shared_ptr<UniqueFd> examined;
        std::chrono::steady_clock::time_point next{};
    };
    static BackgroundRemover& Instance() {
        // Stopped and joined at the program's end, before what it uses goes.
        static BackgroundRemover remover;
        return remover;
    }
    ~BackgroundRemover() {
        // A forked child has a copy of the owner but not its thread: it
        // must not wait for it.
        if (startedBy_ != 0 && ::getpid() != startedBy_) (void)thread_.release();
    }
    bool Add(Job job) {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
        if (running_) return true;
        thread_->Stop();  // the one that ended when no job was left
        if (!thread_->Start("q-remover", [this] { Run(); })) {
            ListLog(kSource, "RemoveFileThreadFunc",
                    "The system refused the remover thread: " + thread_->error().message(), QPX_LOG_ERROR);
            jobs_.pop_back();
            return false;
        }
        startedBy_ = ::getpid();
        running_ = true;
        return true;
    }

private:
    static void KeepUnrunnable(const Job& j) {
        struct stat st {};
        if (!j.examined || ::fstat(j.examined->get(), &st) != 0 || (st.st_mode & 07777) == 0) return;
        if (::fchmod(j.examined->get(), 0) == 0)
            ListLog(kSource, "RemoveFileThreadFunc", "Made unrunnable again (its mode was changed): " +
                                                         EncodeRecordPath(j.path), QPX_LOG_ERROR);
    }
    void Run() {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            std::vector<Job> jobs;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (jobs_.empty() || !thread_->running()) {
                    running_ = false;
                    return;
                }
                jobs.swap(jobs_);
            }
            Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
            std::vector<Job> again;
            for (Job& j : jobs) {
                if (Clock::now() >= j.next) {
                    if (RemoveExamined(*j.places, j.root, j.dir->get(), j.name, j.path, j.original, j.notes) !=
                        Removal::Failed)
                        continue;
                    KeepUnrunnable(j);
                    if (j.attemptsLeft > 0 && --j.attemptsLeft == 0)
                        ListLog(kSource, "RemoveFileThreadFunc", "Still cannot remove " + EncodeRecordPath(j.path) +
                                                                     "; tried again at a slower pace.", QPX_LOG_ERROR);
                    j.next = Clock::now() + (j.attemptsLeft > 0 ? j.interval : j.slowInterval);
                }
                wake = std::min(wake, j.next);
                again.push_back(std::move(j));
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                for (Job& j : again) jobs_.push_back(std::move(j));
            }
            thread_->WaitForWake(std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()));
        }
    }
    std::mutex lock_;
    std::vector<Job> jobs_;
    bool running_ = false;
    pid_t startedBy_ = 0;
    // Last: stopped and joined before the jobs go.
    std::unique_ptr<WorkerThread> thread_ = std::make_unique<WorkerThread>();
};

// Copies all of `in` to `out` from `outStart` on, feeding every byte to
// `sums`; holes are not written, so they stay holes in the copy.
bool CopyKeepingHoles(int in, int out, off_t outStart, std::initializer_list<SHA_CTX*> sums,
                      const std::function<bool()>& keepGoing) {
    static const std::vector<char> zeros(kPiece, '\0');
    std::vector<char> buf(kPiece);
    auto feed = [&](const char* data, std::size_t n) {
        for (SHA_CTX* ctx : sums) Feed(*ctx, data, n);
    };
    struct stat st {};
    if (::fstat(in, &st) != 0) return false;
    off_t pos = 0;
    for (;;) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // Only a hole up to the end; the end is taken as it is now.
            if (::fstat(in, &st) != 0) return false;
            data = std::max(pos, st.st_size);
        } else if (data < 0) {
            data = pos;  // no hole support: everything is data
        }
        for (off_t gap = data - pos; gap > 0;) {
            if (keepGoing && !keepGoing()) return false;
            const std::size_t n = static_cast<std::size_t>(std::min<off_t>(gap, static_cast<off_t>(zeros.size())));
            feed(zeros.data(), n);
            gap -= static_cast<off_t>(n);
        }
        pos = data;
        off_t hole = ::lseek(in, pos, SEEK_HOLE);
        if (hole < 0) hole = std::numeric_limits<off_t>::max();
        while (pos < hole) {
            if (keepGoing && !keepGoing()) return false;
            const std::size_t want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            ssize_t n;
            do {
                n = ::pread(in, buf.data(), want, pos);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return false;
            if (n == 0) return ::ftruncate(out, outStart + pos) == 0;
            if (::pwrite(out, buf.data(), static_cast<std::size_t>(n), outStart + pos) != n) return false;
            feed(buf.data(), static_cast<std::size_t>(n));
            pos += n;
        }
    }
}

// Owner and mode of the original, kept beside the quarantine file so a
// restore can give them back.
constexpr const char* kOwnerAttr = "user.kelvara.original";

void StoreOriginalOwner(int fd, const struct stat& st) {
    const std::string v = std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
                          std::to_string(st.st_mode & 07777);
    ::fsetxattr(fd, kOwnerAttr, v.data(), v.size(), 0);
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

std::optional<Owner> ReadOriginalOwner(int fd) {
    char buf[64] = {};
    const ssize_t n = ::fgetxattr(fd, kOwnerAttr, buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    unsigned long uid = 0, gid = 0, mode = 0;
    if (std::sscanf(buf, "%lu %lu %lu", &uid, &gid, &mode) != 3 || mode > 07777) return std::nullopt;
    return Owner{static_cast<uid_t>(uid), static_cast<gid_t>(gid), static_cast<mode_t>(mode)};
}

// The names a quarantine copy serves, in record path encoding, one a line:
// every name still to be restored from it. A copy without the list serves
// the name in its header only.
constexpr const char* kNamesAttr = "user.kelvara.names";

std::optional<std::vector<std::string>> ReadNames(int fd) {
    const ssize_t size = ::fgetxattr(fd, kNamesAttr, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::fgetxattr(fd, kNamesAttr, text.data(), text.size());
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) names.push_back(DecodeRecordPath(std::string_view(text).substr(pos, end - pos)));
        pos = end + 1;
    }
    return names;
}

bool WriteNames(int fd, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += EncodeRecordPath(n) + "\n";
    return ::fsetxattr(fd, kNamesAttr, text.data(), text.size(), 0) == 0;
}

// The names a quarantine file serves now (see kNamesAttr).
std::vector<std::string> NamesServed(int fd, const QuarantineHeader& header) {
    return ReadNames(fd).value_or(std::vector<std::string>{header.path});
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Quarantine copies whose file may still have names to come (more links,
// or a removal that could not be done): one copy for all its names.
class SharedCopies {
public:
    struct Key {
        std::string quarantineDir;
        std::uint64_t dev, ino;
        std::string checksum;
        auto operator<=>(const Key&) const = default;
    };
    struct Copy {
        std::string name;  // "KVMSB_<n>"
        std::uint64_t dev, ino;
        std::string checksum;  // of the whole quarantine file
    };
    static SharedCopies& Instance() {
        static SharedCopies* copies = new SharedCopies;  // outlives static destruction
        return *copies;
    }
    std::optional<Copy> Find(const Key& k) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = copies_.find(k);
        if (it == copies_.end()) return std::nullopt;
        return it->second;
    }
    void Note(const Key& k, Copy c) {
        std::lock_guard<std::mutex> hold(lock_);
        copies_[k] = std::move(c);
    }
    void Forget(const Key& k) {
        std::lock_guard<std::mutex> hold(lock_);
        copies_.erase(k);
    }

private:
    std::mutex lock_;
    std::map<Key, Copy> copies_;
};

enum class Shared { None, NameAdded, AlreadyNamed };

// Serves `path` from the copy noted for the file, when it is still in the
// quarantine folder as that file: `result` names it.
Shared ShareCopy(const QuarantineConfig& config, int qDir, const SharedCopies::Key& key, const struct stat& original,
                 std::string_view path, QuarantineResult* result) {
    auto& copies = SharedCopies::Instance();
    const auto copy = copies.Find(key);
    if (!copy) return Shared::None;
    UniqueFd q(::openat(qDir, copy->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat qs {};
    const auto header = q.ok() ? ReadQuarantineHeader(q.get()) : std::nullopt;
    if (!header || ::fstat(q.get(), &qs) != 0 || qs.st_dev != copy->dev || qs.st_ino != copy->ino) {
        copies.Forget(key);  // restored or deleted meanwhile
        return Shared::None;
    }
    std::vector<std::string> names = NamesServed(q.get(), *header);
    result->quarantinePath = config.quarantineDir + copy->name;
    result->quarantineChecksum = copy->checksum;
    if (Contains(names, path)) return Shared::AlreadyNamed;
    if (config.onPlacing) config.onPlacing({*result, copy->name, qs, original});
    names.emplace_back(path);
    // A list too long for the filesystem: this name gets a copy of its own.
    return WriteNames(q.get(), names) ? Shared::NameAdded : Shared::None;
}

// What the quarantine files of each original owner take (blocks on disk),
// counted from the folder again only when it changed since this process
// last looked or placed a file.
class FolderUse {
public:
    struct Use {
        std::uint64_t owner = 0;
        std::uint64_t all = 0;
    };
    static FolderUse& Instance() {
        static FolderUse* use = new FolderUse;  // outlives static destruction
        return *use;
    }
    Use Of(int qDir, const std::string& folder, uid_t owner) {
        std::lock_guard<std::mutex> hold(lock_);
        Counted& c = counted_[folder];
        struct stat ds {};
        if (::fstat(qDir, &ds) != 0 || !SameTime(ds, c.changed)) Count(qDir, c, ds);
        Use u;
        u.all = c.all;
        if (const auto it = c.byOwner.find(owner); it != c.byOwner.end()) u.owner = it->second;
        return u;
    }
    // A file of `bytes` for `owner` was placed.
    void Placed(int qDir, const std::string& folder, uid_t owner, std::uint64_t bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        Counted& c = counted_[folder];
        c.byOwner[owner] += bytes;
        c.all += bytes;
        struct stat ds {};
        if (::fstat(qDir, &ds) == 0) c.changed = ds.st_mtim;
    }

private:
    struct Counted {
        timespec changed{};
        std::map<uid_t, std::uint64_t> byOwner;
        std::uint64_t all = 0;
    };
    static bool SameTime(const struct stat& ds, const timespec& t) {
        return ds.st_mtim.tv_sec == t.tv_sec && ds.st_mtim.tv_nsec == t.tv_nsec && (t.tv_sec || t.tv_nsec);
    }
    static void Count(int qDir, Counted& c, const struct stat& ds) {
        c = Counted{};
        c.changed = ds.st_mtim;
        DIR* d = ::fdopendir(::openat(qDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) return;
        while (const dirent* e = ::readdir(d)) {
            UniqueFd f(::openat(qDir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
            c.all += bytes;
            // A file with no owner noted counts for its own owner (root).
            c.byOwner[ReadOriginalOwner(f.get()).value_or(Owner{st.st_uid, st.st_gid, 0}).uid] += bytes;
        }
        ::closedir(d);
    }
    std::mutex lock_;
    std::map<std::string, Counted> counted_;
};

// Says a thing at error level once, until it stops being so.
class SayOnce {
public:
    void Say(const char* fn, const std::string& text) {
        if (!said_.exchange(true)) ListLog(kSource, fn, text, QPX_LOG_ERROR);
        else ListLog(kSource, fn, text);
    }
    void Over() { said_ = false; }

private:
    std::atomic<bool> said_{false};
};

// The install folder resolved at most once per 200 ms for the same folder
// name: a burst of quarantines would otherwise resolve it for every file.
std::string ResolvedInstallDir(const std::string& installDir) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point resolvedAt;
    static std::string given, resolved;
    std::lock_guard<std::mutex> hold(lock);
    const auto now = std::chrono::steady_clock::now();
    if (given != installDir || resolvedAt == std::chrono::steady_clock::time_point{} ||
        now - resolvedAt >= std::chrono::milliseconds(200)) {
        resolved = RealPath(installDir).value_or(installDir);
        given = installDir;
        resolvedAt = now;
    }
    return resolved;
}

bool IsExempt(const QuarantineConfig& config, std::string_view path) {
    if (config.installDir.empty()) return false;
    std::string dir = ResolvedInstallDir(config.installDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string prefix = (dir == "/" ? "" : dir) + "/temp/";
    return path.substr(0, prefix.size()) == prefix;
}

bool IsQuarantineName(std::string_view name) {
    if (name.size() <= kQuarantineFilePrefix.size() || name.substr(0, kQuarantineFilePrefix.size()) != kQuarantineFilePrefix)
        return false;
    for (char c : name.substr(kQuarantineFilePrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}


// Removes the examined file once its copy is in place (or an earlier copy
// serves it). One whose removal cannot be done is made unrunnable through
// the examined descriptor, and its copy stays noted for its later events.
QuarantineResult RemoveQuarantined(const QuarantineConfig& config, BeneathParent parent, UniqueFd in,
                                   const struct stat& original, const SharedCopies::Key& key, std::string_view path,
                                   QuarantineResult result) {
    static constexpr const char* kFn = "KVQuarantineFile";
    auto folder = std::make_shared<UniqueFd>(std::move(parent.dir));
    Removal removal = Removal::Failed;
    for (int i = 0; i < config.removeAttempts && removal == Removal::Failed; ++i) {
        removal = RemoveExamined(*PlacesOf(config), parent.root, folder->get(), parent.name, path, original,
                                 config.holdNotes, i == 0 ? config.beforeRemove : std::function<void()>());
        if (removal == Removal::Failed && i + 1 < config.removeAttempts)
            std::this_thread::sleep_for(config.removeInterval);
    }
    if (removal == Removal::Gone) {
        // Gone from its name before this removal took it: removed only when
        // no name of it is left; else it is at another name, where it is seen.
        struct stat left {};
        if (::fstat(in.get(), &left) == 0 && left.st_nlink > 0) {
            ListLog(kSource, kFn, "The executable left its name before its removal and is still on the drive: " +
                                      EncodeRecordPath(path), QPX_LOG_ERROR);
            if (::fchmod(in.get(), 0) != 0)
                ListLog(kSource, kFn, "Cannot make unrunnable where it went: " + EncodeRecordPath(path), QPX_LOG_ERROR);
        } else {
            removal = Removal::Removed;
        }
    }
    result.removed = removal == Removal::Removed ? 1 : 0;
    if (removal == Removal::Replaced) {
        ListLog(kSource, kFn, "The executable's name holds another file now; nothing removed.");
    } else if (removal == Removal::Failed) {
        ListLog(kSource, kFn, "Cannot remove executable to be quarantined!");
        if (::fchmod(in.get(), 0) == 0)
            ListLog(kSource, kFn, "Made unrunnable in place (mode cleared): " + EncodeRecordPath(path), QPX_LOG_ERROR);
        else
            ListLog(kSource, kFn, "Cannot make unrunnable in place: " + EncodeRecordPath(path), QPX_LOG_ERROR);
        auto examined = std::make_shared<UniqueFd>(std::move(in));
        if (BackgroundRemover::Instance().Add({PlacesOf(config), parent.root, folder, parent.name, std::string(path),
                                               original, config.holdNotes, config.backgroundRemoveAttempts,
                                               config.backgroundRemoveInterval, config.backgroundSlowInterval,
                                               examined}))
            ListLog(kSource, kFn, "RemoveFileThreadFunc running!");
        else
            ListLog(kSource, kFn, "2nd attempt CANNOT REMOVE executable to be quarantined!");
    }
    // The last name of a file removed: no other name can come for its copy.
    struct stat now {};
    if (removal != Removal::Failed && (::fstat(in.get(), &now) != 0 || now.st_nlink == 0))
        SharedCopies::Instance().Forget(key);
    ListLog(kSource, kFn, "The following file has been quarantined: " + EncodeRecordPath(path));
    ListLog(kSource, kFn, "The file has been quarantined in: " + result.quarantinePath);
    ListLog(kSource, kFn, "With sha1 checksum : " + result.quarantineChecksum);
    return result;
}

}  // namespace

std::uint64_t DefaultQuarantineReserve(std::uint64_t filesystemBytes) {
    return std::min<std::uint64_t>(std::uint64_t{1} << 30, filesystemBytes / 20);
}

// The group database is read at most once per 200 ms: a burst of quarantines
// would otherwise look the group up for every file.
bool QuarantineGroup(gid_t* gid) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point lookedUp;
    static bool known = false, found = false;
    static gid_t group = 0;
    std::lock_guard<std::mutex> hold(lock);
    const auto now = std::chrono::steady_clock::now();
    if (!known || now - lookedUp >= std::chrono::milliseconds(200)) {
        found = plat::KelvaraGroup(&group);
        lookedUp = now;
        known = true;
    }
    if (found) *gid = group;
    return found;
}

void QuarantineNumbers::Placed(long used) {
    long seen = next_.load();
    while (seen <= used && !next_.compare_exchange_weak(seen, used + 1)) {
    }
}

long SetQuarantineCount(const std::string& quarantineDir) {
    for (long n = 0;; ++n) {
        struct stat st {};
        const std::string path = quarantineDir + std::string(kQuarantineFilePrefix) + std::to_string(n);
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return n;
        if (n == LONG_MAX) return n;
    }
}

QuarantineResult KVQuarantineFile(const QuarantineConfig& config, std::string_view path, std::string_view checksum,
                                  const struct stat* examined, BeneathParent* given) {
    static constexpr const char* kFn = "KVQuarantineFile";
    QuarantineResult result;
    const std::string rawPath(path);
    if (IsExempt(config, path)) {
        ListLog(kSource, kFn, "File should not be quarantined!");
        return result;
    }

    // The file is reached beneath its drive root only, and must be the one
    // that was examined: a folder swapped for a link on the way is refused.
    std::optional<BeneathParent> parent;
    if (given && given->dir.ok()) {
        parent = std::move(*given);
    } else if (const auto root = DriveRootOf(config.driveRoots, path)) {
        parent = OpenParentBeneath(*root, path);
    }
    UniqueFd in(parent ? OpenNameBeneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK | O_NOCTTY) : -1);
    struct stat original {};
    if (!in.ok() || ::fstat(in.get(), &original) != 0 || !S_ISREG(original.st_mode) ||
        original.st_dev != parent->dev || (examined && !SameFile(original, *examined))) {
        ListLog(kSource, kFn, "Cannot open executable to be quarantined!");
        return result;
    }

    UniqueFd qDir(::open(config.quarantineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!qDir.ok()) {
        ListLog(kSource, kFn, "Cannot open quarantine file!");
        return result;
    }
    const SharedCopies::Key key{config.quarantineDir, static_cast<std::uint64_t>(original.st_dev),
                                static_cast<std::uint64_t>(original.st_ino), std::string(checksum)};
    const Shared shared = ShareCopy(config, qDir.get(), key, original, path, &result);
    if (shared != Shared::None) {
        result.quarantined = 1;
        result.repeated = shared == Shared::AlreadyNamed;
        ListLog(kSource, kFn, "Another name of a quarantined file; its copy serves it: " + EncodeRecordPath(path));
        if (config.onPlaced && !result.repeated) config.onPlaced(result);
        return RemoveQuarantined(config, std::move(*parent), std::move(in), original, key, path, std::move(result));
    }
    // The copy takes what the file holds on disk (holes stay holes); the
    // filesystem keeps its reserve of free space, or the file stays.
    struct statvfs fsInfo {};
    if (::fstatvfs(qDir.get(), &fsInfo) != 0) {
        ListLog(kSource, kFn, "Cannot tell the free space of the quarantine folder; not quarantined.");
        return result;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(fsInfo.f_blocks) * fsInfo.f_frsize;
    const std::uint64_t avail = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
    const std::uint64_t reserve = config.reserveBytes ? *config.reserveBytes : DefaultQuarantineReserve(total);
    const std::uint64_t need = static_cast<std::uint64_t>(original.st_blocks) * 512 + kMaxHeader + 4096;
    static SayOnce reserveReached;
    if (avail < reserve || avail - reserve < need) {
        reserveReached.Say(kFn, "Not quarantined: the copy of " + std::to_string(need) +
                                    " bytes would take the quarantine folder's filesystem below its reserve of " +
                                    std::to_string(reserve) + " bytes free (" + std::to_string(avail) + " free).");
        return result;
    }
    reserveReached.Over();
    // One owner's files take a bounded part of the room, so the others'
    // executables are still quarantined.
    const FolderUse::Use use = FolderUse::Instance().Of(qDir.get(), config.quarantineDir, original.st_uid);
    const std::uint64_t share = (use.all + (avail - reserve)) / kOwnerShareDivisor;
    if (use.owner + need > share) {
        ListLog(kSource, kFn, "Not quarantined: the quarantine files of user " + std::to_string(original.st_uid) +
                                  " take " + std::to_string(use.owner) + " bytes; with this copy of " +
                                  std::to_string(need) + " bytes they would pass their share of " +
                                  std::to_string(share) + " bytes.", QPX_LOG_ERROR);
        return result;
    }
    // Written under a temporary name and renamed into place once complete: a
    // quarantine file never holds part of an executable.
    std::string partName;
    UniqueFd out;
    for (int i = 0; i < 1000 && !out.ok(); ++i) {
        partName = std::string(kQuarantinePartPrefix) + std::to_string(::getpid()) + "_" + std::to_string(i);
        out.reset(::openat(qDir.get(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok() && errno != EEXIST) break;
    }
    if (!out.ok()) {
        ListLog(kSource, kFn, "Cannot open quarantine file!");
        return result;
    }
    // Readable by the desktop program's group, writable by no one else.
    if (gid_t gid; QuarantineGroup(&gid) && ::fchown(out.get(), static_cast<uid_t>(-1), gid) == 0)
        ::fchmod(out.get(), 0640);

    auto fail = [&](const char* why) {
        ListLog(kSource, kFn, why, QPX_LOG_ERROR);
        out.reset();
        ::unlinkat(qDir.get(), partName.c_str(), 0);
        return QuarantineResult{};
    };

    std::string header = EncodeRecordPath(path);
    header += '|';
    header += checksum;
    header += '\0';
    SHA_CTX fileCtx;
    SHA_CTX bodyCtx;
    SHAInit(&fileCtx);
    SHAInit(&bodyCtx);
    if (!WriteAll(out.get(), header.data(), header.size())) return fail("Cannot write quarantine file header!");
    Feed(fileCtx, header.data(), header.size());

    if (!CopyKeepingHoles(in.get(), out.get(), static_cast<off_t>(header.size()), {&bodyCtx, &fileCtx}, config.keepGoing))
        return fail("Cannot copy executable to be quarantined!");
    const std::string copied = ChecksumText(bodyCtx);
    if (copied != checksum) {
        // A file that never stopped changing is kept as it was read, when
        // the caller judges what was read so.
        if (!config.judgeCopied || copied.size() != std::string_view(checksum).size() || !config.judgeCopied(copied))
            return fail("The executable changed since its checksum was taken; not quarantined.");
        header = EncodeRecordPath(path) + "|" + copied;
        header += '\0';
        if (::pwrite(out.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
            return fail("Cannot write quarantine file header!");
        result.judgedChecksum = copied;
        ListLog(kSource, kFn, "The executable changed while it was copied; kept as read, checksum [" + copied + "].");
    }
    StoreOriginalOwner(out.get(), original);
    if (::fsync(out.get()) != 0) return fail("Cannot flush quarantine file!");
    struct stat part {};
    if (::fstat(out.get(), &part) != 0) return fail("Cannot flush quarantine file!");
    if (::close(out.release()) != 0) return fail("Cannot close quarantine file!");
    result.quarantineChecksum = ChecksumText(fileCtx);
    if (!result.judgedChecksum.empty()) {
        // Its header changed: the whole file is hashed again.
        const UniqueFd written(::openat(qDir.get(), partName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::uint32_t digest[5];
        char text[41];
        if (!written.ok() || SHA1FileDescriptor(written.get(), digest) != 0)
            return fail("Cannot read quarantine file back!");
        FormatChecksumText(digest, text);
        result.quarantineChecksum = text;
    }

    // Exclusive naming: a clash with another writer takes the next number.
    long number = config.numbers ? config.numbers->Take() : SetQuarantineCount(config.quarantineDir);
    bool placed = false;
    for (int tries = 0; tries < 10000 && !placed; ++tries, ++number) {
        const std::string name = std::string(kQuarantineFilePrefix) + std::to_string(number);
        if (config.onPlacing) {
            result.quarantinePath = config.quarantineDir + name;
            config.onPlacing({result, name, part, original});
        }
        if (RenameNoReplace(qDir.get(), partName.c_str(), name.c_str()) == 0) {
            placed = true;
            result.quarantinePath = config.quarantineDir + name;
            if (config.numbers) config.numbers->Placed(number);
        } else if (errno != EEXIST) {
            break;
        } else if (config.numbers) {
            config.numbers->Clashed();
        }
    }
    if (!placed) return fail("Cannot open quarantine file!");
    ::fsync(qDir.get());
    FolderUse::Instance().Placed(qDir.get(), config.quarantineDir, original.st_uid,
                                 static_cast<std::uint64_t>(part.st_blocks) * 512);
    result.quarantined = 1;
    if (config.onPlaced) config.onPlaced(result);
    // Its other names (and this one, when it cannot go) come to this copy.
    const SharedCopies::Key copyKey = result.judgedChecksum.empty()
                                          ? key
                                          : SharedCopies::Key{key.quarantineDir, key.dev, key.ino, result.judgedChecksum};
    SharedCopies::Instance().Note(copyKey, {BaseName(result.quarantinePath), static_cast<std::uint64_t>(part.st_dev),
                                        static_cast<std::uint64_t>(part.st_ino), result.quarantineChecksum});
    return RemoveQuarantined(config, std::move(*parent), std::move(in), original, copyKey, path, std::move(result));
}

PlacedQuarantine FinishPlacedQuarantine(const QuarantineConfig& config, const std::string& name, std::uint64_t dev,
                                        std::uint64_t ino, std::string_view path, std::uint64_t originalDev,
                                        std::uint64_t originalIno) {
    PlacedQuarantine out;
    if (!IsQuarantineName(name)) return out;
    UniqueFd qDir(::open(config.quarantineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd q(qDir.ok() ? ::openat(qDir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat qs {};
    if (!q.ok() || ::fstat(q.get(), &qs) != 0 || !S_ISREG(qs.st_mode) || qs.st_dev != dev || qs.st_ino != ino)
        return out;
    const auto header = ReadQuarantineHeader(q.get());
    if (!header || !Contains(NamesServed(q.get(), *header), path)) return out;
    out.placed = true;
    // Reached beneath its drive root, like the quarantine reached it: a path
    // that cannot be reached so holds nothing of ours.
    const auto root = DriveRootOf(config.driveRoots, path);
    auto parent = root ? OpenParentBeneath(*root, path) : std::nullopt;
    struct stat now {};
    if (!parent || ::fstatat(parent->dir.get(), parent->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        out.executableGone = true;
        return out;
    }
    if (now.st_dev != originalDev || now.st_ino != originalIno) return out;
    UniqueFd in(OpenNameBeneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    std::uint32_t digest[5];
    char text[41];
    if (!in.ok() || ::fstat(in.get(), &now) != 0 || now.st_dev != originalDev || now.st_ino != originalIno || SHA1FileDescriptor(in.get(), digest) != 0)
        return out;
    FormatChecksumText(digest, text);
    // Changed since it was copied: what stands there now is judged anew.
    if (header->checksum != text) return out;
    const Removal removal =
        RemoveExamined(*PlacesOf(config), parent->root, parent->dir.get(), parent->name, path, now, config.holdNotes);
    out.executableGone = removal == Removal::Removed || removal == Removal::Gone;
    if (out.executableGone)
        ListLog(kSource, "FinishPlacedQuarantine", "Removed an executable whose quarantine a stop cut short: " +
                                                       EncodeRecordPath(path));
    return out;
}

std::optional<std::string> SettleHeldFile(const QuarantineConfig& config, const std::string& held,
                                          std::uint64_t dev, std::uint64_t ino, std::string_view path) {
    constexpr const char* kFn = "SettleHeldFile";
    auto unsettled = [&](const std::string& why) {
        ListLog(kSource, kFn, "A held file cannot be settled (" + why + "): " + EncodeRecordPath(held) + " of " +
                                  EncodeRecordPath(path), QPX_LOG_ERROR);
        return std::nullopt;
    };
    // Only a name in root's holding folder of a drive root is touched; the
    // folder is known by its identity, not by the name `held` gives it.
    const auto root = DriveRootOf(config.driveRoots, held);
    if (!root) return unsettled("on no drive");
    const std::string heldName = BaseName(held);
    if (heldName.empty() || heldName == "." || heldName == "..") return unsettled("no name");
    std::string holdPath;
    const UniqueFd hold = PlacesOf(config)->Find(*root, &holdPath);
    if (!hold.ok()) return unsettled("root's holding folder is gone from the drive root");
    struct stat now {};
    if (::fstatat(hold.get(), heldName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;  // never moved, or settled before
        return unsettled("it cannot be looked at");
    }
    if (now.st_dev == dev && now.st_ino == ino) {
        if (::unlinkat(hold.get(), heldName.c_str(), 0) == 0) {
            ListLog(kSource, kFn, "Removed an executable a stop left in the holding folder: " + EncodeRecordPath(path));
            return std::nullopt;
        }
    }
    // Another file (or the examined one that cannot go): back to its name.
    const auto origRoot = DriveRootOf(config.driveRoots, path);
    const auto parent = origRoot ? OpenParentBeneath(*origRoot, path) : std::nullopt;
    if (!parent) {
        ListLog(kSource, kFn, "A held file stays in the holding folder as " + EncodeRecordPath(holdPath + heldName) +
                                  "; its folder is gone: " + EncodeRecordPath(path), QPX_LOG_ERROR);
        return std::nullopt;
    }
    const auto name = PutBack(hold.get(), heldName, parent->dir.get(), parent->name);
    if (!name) return std::nullopt;
    const std::string back = Folder(path) + "/" + *name;
    ListLog(kSource, kFn, "A file a stop left in the holding folder was put back as " + EncodeRecordPath(back));
    return back;
}

void LogUnknownHeldFiles(const QuarantineConfig& config, const std::vector<std::string>& named) {
    for (const std::string& root : config.driveRoots) {
        std::string prefix;
        const UniqueFd hold = PlacesOf(config)->Find(root, &prefix);
        if (!hold.ok()) continue;
        // Held paths name the folder as it was called then: known by the
        // entry's name on the same drive.
        std::vector<std::string> known;
        for (const std::string& n : named)
            if (DriveRootOf(config.driveRoots, n) == root) known.push_back(BaseName(n));
        DIR* d = ::fdopendir(::openat(hold.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry == "." || entry == ".." || entry == kHoldKeepName ||
                std::find(known.begin(), known.end(), entry) != known.end())
                continue;
            ListLog(kSource, "LogUnknownHeldFiles", "A file of unknown origin stays in the holding folder: " +
                                                        EncodeRecordPath(prefix + entry), QPX_LOG_ERROR);
        }
        ::closedir(d);
    }
}

std::vector<std::string> RemoveQuarantineLeftovers(const std::string& quarantineDir) {
    std::vector<std::string> originals;
    UniqueFd dir(::open(quarantineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return originals;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(dir.get()))) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name.substr(0, kQuarantinePartPrefix.size()) == kQuarantinePartPrefix) names.emplace_back(name);
        }
        ::closedir(d);
    }
    for (const std::string& name : names) {
        UniqueFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (f.ok() && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode))
            if (const auto h = ReadQuarantineHeader(f.get())) originals.push_back(h->path);
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0)
            ListLog(kSource, "RemoveQuarantineLeftovers", "Removed an unfinished quarantine file: " + name);
    }
    return originals;
}

int RestorePathExists(std::string_view path) {
    struct stat st {};
    return ::lstat(std::string(path).c_str(), &st) == 0 ? 1 : 0;
}

std::optional<QuarantineHeader> ReadQuarantineHeader(int fd) {
    std::string head(kMaxHeader, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    const std::size_t nul = head.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    const std::string_view text(head.data(), nul);
    const std::size_t bar = text.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    QuarantineHeader h;
    h.path = DecodeRecordPath(text.substr(0, bar));
    h.checksum = std::string(text.substr(bar + 1));
    h.length = nul + 1;
    return h;
}

const char* RestoreStatusText(RestoreStatus status) {
    switch (status) {
        case RestoreStatus::Restored: return "restored";
        case RestoreStatus::AlreadyExists: return "target exists";
        case RestoreStatus::NotInQuarantine: return "not a quarantine file";
        case RestoreStatus::FolderInaccessible: return "folder inaccessible";
        case RestoreStatus::ChecksumMismatch: return "quarantine checksum mismatch";
        case RestoreStatus::HeaderMismatch: return "header mismatch";
        case RestoreStatus::BadRestore: return "bad restore";
        case RestoreStatus::Failed: return "failed";
    }
    return "?";
}

RestoreStatus KVUnquarantineFile(const QuarantineConfig& config, std::string_view quarantinePath,
                                 std::string_view quarantineChecksum, std::string_view path,
                                 std::string_view checksum) {
    static constexpr const char* kFn = "KVUnquarantineFile";
    const std::string q(quarantinePath);
    const std::string target(path);
    ListLog(kSource, kFn, "The file to unquarantine is [" + q + "]");
    ListLog(kSource, kFn, "The checksum of the quarantine file is [" + std::string(quarantineChecksum) + "]");
    ListLog(kSource, kFn, "The file to be restored is [" + EncodeRecordPath(path) + "]");
    ListLog(kSource, kFn, "The checksum to the file to be restored is [" + std::string(checksum) + "]");
    auto refuse = [&](RestoreStatus s, const std::string& why) {
        ListLog(kSource, kFn, why);
        ListLog(kSource, kFn, "Cannot unquarantine file. Exiting KVUnquarantineFile.");
        return s;
    };

    if (RestorePathExists(path)) {
        ListLog(kSource, kFn, "The quarantined executable already exists in a restored state!");
        ListLog(kSource, kFn, "No restore needed. Exiting KVUnquarantineFile.");
        return RestoreStatus::AlreadyExists;
    }

    // Only a quarantine file that lies in the quarantine folder itself.
    const std::string name = BaseName(q);
    const auto qFolder = RealPath(Folder(q));
    const auto qDir = RealPath(config.quarantineDir);
    if (!IsQuarantineName(name) || !qFolder || !qDir || *qFolder != *qDir)
        return refuse(RestoreStatus::NotInQuarantine, "The file to restore is not in the quarantine folder.");
    UniqueFd qDirFd(::open(qDir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd in(qDirFd.ok() ? ::openat(qDirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat qStat {};
    if (!in.ok() || ::fstat(in.get(), &qStat) != 0 || !S_ISREG(qStat.st_mode))
        return refuse(RestoreStatus::NotInQuarantine, "The quarantine file cannot be opened.");

    if (target.empty() || target.back() == '/')
        return refuse(RestoreStatus::FolderInaccessible,
                      "The directory to restore quarantined file to cannot be accessed.");
    // The folder is reached beneath the drive root with no link on the way.
    const auto root = DriveRootOf(config.driveRoots, target);
    auto parent = root ? OpenParentBeneath(*root, target) : std::nullopt;
    if (!parent || parent->name != BaseName(target))
        return refuse(RestoreStatus::FolderInaccessible,
                      "The directory to restore quarantined file to cannot be accessed.");

    // The whole quarantine file must be the one the request names.
    SHA_CTX qCtx;
    SHAInit(&qCtx);
    std::vector<char> buf(kPiece);
    for (;;) {
        const ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
        if (n < 0) return refuse(RestoreStatus::Failed, "The quarantine file cannot be read.");
        if (n == 0) break;
        Feed(qCtx, buf.data(), static_cast<std::size_t>(n));
    }
    const std::string qSum = ChecksumText(qCtx);
    ListLog(kSource, kFn, "The calcd chksm on quarantine file [" + qSum + "]");
    ListLog(kSource, kFn, "The server chksm on quarantine file [" + std::string(quarantineChecksum) + "]");
    if (qSum != quarantineChecksum) {
        ListLog(kSource, kFn, "The quarantine file to restore does not match the server's checksum for that file.");
        return refuse(RestoreStatus::ChecksumMismatch,
                      "The original quarantine file may have been deleted and then another file was quarantined "
                      "with that name.");
    }
    const auto header = ReadQuarantineHeader(in.get());
    // The copy may serve several names of one file: each restores to itself.
    std::vector<std::string> names = header ? NamesServed(in.get(), *header) : std::vector<std::string>{};
    if (!header || !Contains(names, target) || header->checksum != checksum)
        return refuse(RestoreStatus::HeaderMismatch, "The quarantine file holds another file than the one named.");
    names.erase(std::remove(names.begin(), names.end(), target), names.end());

    // Temporary file beside the target, verified before it takes the name.
    const std::string base = parent->name;
    const int dirFd = parent->dir.get();
    std::string tmpName;
    UniqueFd out;
    for (int i = 0; i < 100 && !out.ok(); ++i) {
        tmpName = "." + base.substr(0, 200) + ".kvrestore." + std::to_string(::getpid()) + "." + std::to_string(i);
        out.reset(OpenNameBeneath(dirFd, tmpName, O_WRONLY | O_CREAT | O_EXCL, 0755));
        if (!out.ok() && errno != EEXIST) break;
    }
    if (!out.ok()) return refuse(RestoreStatus::Failed, "Cannot open executable file to write to!");
    auto dropTmp = [&](RestoreStatus s, const std::string& why) {
        out.reset();
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        return refuse(s, why);
    };

    if (::lseek(in.get(), static_cast<off_t>(header->length), SEEK_SET) < 0)
        return dropTmp(RestoreStatus::Failed, "The quarantine file cannot be read.");
    SHA_CTX bodyCtx;
    SHAInit(&bodyCtx);
    for (;;) {
        const ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
        if (n < 0) return dropTmp(RestoreStatus::Failed, "The quarantine file cannot be read.");
        if (n == 0) break;
        if (!WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n)))
            return dropTmp(RestoreStatus::Failed, "Cannot write the restored file!");
        Feed(bodyCtx, buf.data(), static_cast<std::size_t>(n));
    }
    if (ChecksumText(bodyCtx) != checksum) {
        ListLog(kSource, kFn, "Quarantined file could not be restored.");
        return dropTmp(RestoreStatus::BadRestore, "Removing bad restore...");
    }
    // The owner before the mode: a change of owner clears set-id bits.
    if (const auto owner = ReadOriginalOwner(in.get())) {
        if (::fchown(out.get(), owner->uid, owner->gid) != 0 || ::fchmod(out.get(), owner->mode) != 0)
            ListLog(kSource, kFn, "Cannot give the restored file its original owner and mode.");
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return dropTmp(RestoreStatus::Failed, "Cannot write the restored file!");
    if (config.beforePlace) config.beforePlace();
    if (RenameNoReplace(dirFd, tmpName.c_str(), base.c_str()) != 0) {
        const bool exists = errno == EEXIST;
        return dropTmp(exists ? RestoreStatus::AlreadyExists : RestoreStatus::Failed,
                       exists ? "The quarantined executable already exists in a restored state!"
                              : "Cannot move the restored file into place!");
    }

    if (!names.empty()) {
        // Other names still to restore keep the copy.
        if (WriteNames(in.get(), names))
            ListLog(kSource, kFn, "The following file has been restored from quarantine: " + EncodeRecordPath(path));
        else
            ListLog(kSource, kFn, "Cannot note the restore in the quarantine file!");
        return RestoreStatus::Restored;
    }
    struct stat now {};
    if (::fstatat(qDirFd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, qStat) &&
        ::unlinkat(qDirFd.get(), name.c_str(), 0) == 0)
        ListLog(kSource, kFn, "The following file has been restored from quarantine: " + EncodeRecordPath(path));
    else
        ListLog(kSource, kFn, "Cannot remove quarantined file!");
    return RestoreStatus::Restored;
}

}  // namespace kelvara::quarantine
