/*
 * Watches a folder tree for changes and walks folders to list what they already hold.
 * DirectoryWatch::Open resolves the root, chooses a fanotify or inotify back-end and returns a
 * watch; ReadDirectoryChanges then waits on stop, event and wake descriptors, drains the
 * back-end's records and does a piece of any walk under way. TreeScanner fixes which folder is the
 * root and where other mounts begin, so its Init must succeed before a walk. TreeWalk keeps its
 * place between steps, and PieceWalks shares a work budget among several walks.
 */
#include "platform/directory_watch.h"

#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/directory_watch_backend.h"
#include "platform/drives.h"

namespace plat {
namespace watch_detail {
namespace {

std::vector<MountInfoLine> LiveMounts() {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ParseMountInfo(ss.str());
}

// The size test keeps "/" itself from becoming empty.
std::string WithoutTrailingSlash(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

bool TreeScanner::Init(const std::string& rootAbs) {
    root_ = rootAbs;
    struct stat st{};
    if (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Device and inode identify the root from now on; OpenRoot compares with them to notice
    // another folder put under the same path.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    const std::string base = WithoutTrailingSlash(root_);
    for (const auto& m : LiveMounts()) {
        if (m.mountPoint == base) continue;
        // The added slash makes "/data" match "/data/x" but not "/database". For "/" it would give
        // "//", which matches nothing, hence the separate case.
        if (base == "/" || m.mountPoint.rfind(base + "/", 0) == 0) mountPoints_.insert(m.mountPoint);
    }
    return true;
}

UniqueFd TreeScanner::OpenRoot() const {
    UniqueFd fd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (fd.ok() && (fstat(fd.get(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)) {
        fd.reset();
        // Set after the reset, whose close could change errno. Callers see ESTALE when the root
        // path now leads to a different folder.
        errno = ESTALE;
    }
    return fd;
}

// Opens one path part at a time, each relative to the folder before it, so a symlink at any level
// below the root makes it fail. An empty rel gives the root.
UniqueFd TreeScanner::OpenBelow(const std::string& rel) const {
    UniqueFd dir = OpenRoot();
    for (size_t at = 0; dir.ok() && at < rel.size();) {
        // For "a/bc" the first round takes "a" and moves to 2; the second finds no slash, takes
        // "bc" up to the size 4 and moves to 5, which ends the loop.
        const size_t slash = std::min(rel.find('/', at), rel.size());
        dir = OpenChildFolder(dir.get(), rel.substr(at, slash - at));
        at = slash + 1;
    }
    return dir;
}

// The device number alone is not enough: a bind mount from the same filesystem shares it, so the
// known mount points are checked too. The root is exempt from that check.
bool TreeScanner::Inside(int fd, const std::string& rel) const {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ &&
           (rel.empty() || !mountPoints_.count(Abs(rel)));
}

UniqueFd OpenChildFolder(int dir, const std::string& name) {
    return UniqueFd(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Lets calls that take only a path reach an open folder, even after it was renamed.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void TreeScanner::Walk(int startFd, const std::string& startRel,
                       const std::function<bool(const std::string&, int)>& onDir,
                       const std::function<void(const std::string&, int)>& onFile,
                       const std::function<void(const std::string&, int)>& onFailed) const {
    TreeWalk walk(*this, startFd, startRel);
    while (!walk.done()) walk.Step(SIZE_MAX, onDir, onFile, onFailed);
}

TreeWalk::TreeWalk(const TreeScanner& scan, int startFd, std::string startRel) : scan_(&scan) {
    // Duplicated so that the walk and the caller each close their own descriptor. The empty name
    // marks the start folder itself.
    stack_.push_back({std::make_shared<const UniqueFd>(fcntl(startFd, F_DUPFD_CLOEXEC, 0)), {}, std::move(startRel)});
}

TreeWalk::TreeWalk(const TreeScanner& scan, std::string startRel) : scan_(&scan) {
    // With no parent the folder is opened from the root by its path, and only when Step gets to
    // it.
    stack_.push_back({nullptr, {}, std::move(startRel)});
}

// The DIR pointer is exchanged for null, or both walks would close the same listing.
TreeWalk::TreeWalk(TreeWalk&& other) noexcept
    : scan_(other.scan_),
      stack_(std::move(other.stack_)),
      dir_(std::move(other.dir_)),
      listing_(std::exchange(other.listing_, nullptr)),
      rel_(std::move(other.rel_)) {}

TreeWalk& TreeWalk::operator=(TreeWalk&& other) noexcept {
    if (this != &other) {
        CloseListing();
        scan_ = other.scan_;
        stack_ = std::move(other.stack_);
        dir_ = std::move(other.dir_);
        listing_ = std::exchange(other.listing_, nullptr);
        rel_ = std::move(other.rel_);
    }
    return *this;
}

TreeWalk::~TreeWalk() { CloseListing(); }

// Dropping dir_ need not close the folder: subfolders still queued share it, since they are opened
// relative to it.
void TreeWalk::CloseListing() {
    if (listing_) closedir(listing_);
    listing_ = nullptr;
    dir_.reset();
}

// Drops queued folders at or below rel and stops the listing if it is of one of them. A listing of
// a folder above rel goes on.
void TreeWalk::Forget(const std::string& rel) {
    std::erase_if(stack_, [&](const Pending& p) { return AtOrBelow(p.rel, rel); });
    if (listing_ && AtOrBelow(rel_, rel)) CloseListing();
}

// Opening a folder and reading an entry each cost one unit. One round can do both, so the result
// may exceed the budget by one. The open listing and the stack stay as they are between calls, and
// the next call goes on from there.
size_t TreeWalk::Step(size_t budget, const OnDir& onDir, const OnFile& onFile, const OnFailed& onFailed) {
    size_t used = 0;
    while (used < budget) {
        if (!listing_) {
            if (stack_.empty()) break;
            Pending next = std::move(stack_.back());
            stack_.pop_back();
            ++used;
            // Three cases: no parent means open by path from the root, a parent without a name
            // means the start folder, and otherwise the name is opened inside its parent.
            UniqueFd opened = !next.parent       ? scan_->OpenBelow(next.rel)
                              : next.name.empty() ? UniqueFd(fcntl(next.parent->get(), F_DUPFD_CLOEXEC, 0))
                                                  : OpenChildFolder(next.parent->get(), next.name);
            if (!opened.ok()) {
                if (onFailed) onFailed(next.rel, errno);
                continue;
            }
            // Lets go of the parent early, so its descriptor can close once its listing and its
            // last queued subfolder are done with it.
            next.parent.reset();
            auto dir = std::make_shared<const UniqueFd>(std::move(opened));
            // Checked on the folder that was opened, not on what the name held
            // when listed; handed on before it is listed.
            if (!scan_->Inside(dir->get(), next.rel) || !onDir(next.rel, dir->get())) continue;
            // The folder was opened with O_PATH, which cannot be read, so "." is opened through it
            // for the listing.
            UniqueFd listing(openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* d = listing.ok() ? fdopendir(listing.get()) : nullptr;
            if (!d) {
                if (onFailed) onFailed(next.rel, errno);
                continue;
            }
            // After fdopendir succeeds the DIR owns the descriptor; without the release it would
            // be closed twice.
            listing.release();
            listing_ = d;
            dir_ = std::move(dir);
            rel_ = std::move(next.rel);
        }
        const dirent* e = readdir(listing_);
        if (!e) {
            CloseListing();
            continue;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ++used;
        std::string child = JoinRel(rel_, name);
        unsigned char type = e->d_type;
        struct stat st{};
        if (type == DT_DIR || type == DT_UNKNOWN) {
            // Folders need the stat for their device number, and some filesystems report
            // DT_UNKNOWN for everything. An entry that has gone in the meantime is skipped.
            if (fstatat(dirfd(listing_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev == scan_->dev_ && !scan_->mountPoints_.count(scan_->Abs(child)))
                    stack_.push_back({dir_, std::move(name), std::move(child)});
                continue;
            }
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        // Symlinks are reported but not followed. The descriptor passed belongs to the listing, so
        // it must not be closed or kept by the callback.
        if (onFile && (type == DT_REG || type == DT_LNK)) onFile(child, dirfd(listing_));
    }
    return used;
}

void PieceWalks::Add(const TreeScanner& scan, const std::string& rel) {
    // The new walk covers all of rel, so older work at or below it would only report the same
    // files again.
    Forget(rel);
    walks_.emplace_back(scan, rel);
    begun_.push_back(rel);
}

void PieceWalks::Forget(const std::string& rel) {
    for (auto& w : walks_) w.Forget(rel);
    std::erase_if(walks_, [](const TreeWalk& w) { return w.done(); });
}

// The front walk gets the whole remaining budget. With 100 units, a walk that ends after 30 leaves
// 70 for the next; one that is not done goes to the back, so another has its turn in the next
// call.
void PieceWalks::Step(size_t budget, const TreeWalk::OnDir& onDir, const TreeWalk::OnFile& onFile,
                      const TreeWalk::OnFailed& onFailed) {
    while (budget > 0 && !walks_.empty()) {
        const size_t used = walks_.front().Step(budget, onDir, onFile, onFailed);
        // A step may use one unit more than it was given; without the min the unsigned budget
        // would wrap round to a huge value.
        budget -= std::min(used, budget);
        if (!walks_.front().done()) walks_.push_back(std::move(walks_.front()));
        walks_.pop_front();
    }
}

// Returns true when the queue is empty (EAGAIN), at end of file or when the batch limit is
// reached, and false on another error or when onChunk refuses. The descriptor must be
// non-blocking, or the read after the last event would wait.
bool ReadQueued(int fd, const std::function<bool(const char* data, size_t n)>& onChunk) {
    constexpr size_t kMaxBytes = 1 << 20;  // bounds one batch
    alignas(8) char buf[64 * 1024];
    size_t total = 0;
    while (total < kMaxBytes) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (!onChunk(buf, static_cast<size_t>(n))) return false;
    }
    return true;
}

bool IsWholeFilesystemMount(const std::string& path) {
    const std::string want = WithoutTrailingSlash(path);
    bool whole = false;
    // The last mount on a point is the visible one.
    for (const auto& m : LiveMounts()) {
        // A bind mount of a subfolder has that subfolder as its fsRoot, so only "/" means the
        // whole filesystem is visible here.
        if (m.mountPoint == want) whole = m.fsRoot == "/";
    }
    return whole;
}

}  // namespace watch_detail

// The wake-up descriptors come first: a back-end that keeps descriptors may
// leave none behind.
DirectoryWatch::DirectoryWatch(std::string root, WatchBackend backend)
    : root_(std::move(root)),
      backend_(backend),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      initError_(stopFd_ >= 0 && wakeFd_ >= 0 ? 0 : errno) {}

// Kept between two TakeUnwatched calls; the count goes on past it.
constexpr size_t kUnwatchedKept = 1000;

void DirectoryWatch::NoteUnwatched(const std::string& rel, int error) {
    std::lock_guard<std::mutex> g(unwatchedLock_);
    ++unwatched_;
    // root_ ends in a slash, so rel can be appended directly.
    if (newlyUnwatched_.size() < kUnwatchedKept) newlyUnwatched_.push_back({root_ + rel, error});
}

size_t DirectoryWatch::unwatchedDirectories() const {
    std::lock_guard<std::mutex> g(unwatchedLock_);
    return unwatched_;
}

// Hands over the kept entries and leaves the list empty; the running count is not reset.
std::vector<DirectoryWatch::UnwatchedDirectory> DirectoryWatch::TakeUnwatched() {
    std::lock_guard<std::mutex> g(unwatchedLock_);
    return std::exchange(newlyUnwatched_, {});
}

// Appends to out without clearing it, and adds nothing when the root cannot be opened.
void DirectoryWatch::FilesChangedSince(std::int64_t sinceNs, std::vector<FileNotifyInformation>& out) const {
    watch_detail::TreeScanner scan;
    if (!scan.Init(root_)) return;
    const UniqueFd root = scan.OpenRoot();
    if (!root.ok()) return;
    auto since = [sinceNs](const struct timespec& t) {
        // Both sides are nanoseconds since the epoch, and a change exactly at sinceNs counts.
        return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec >= sinceNs;
    };
    // Every file is looked at, whatever its folder's times: one rewritten in
    // place leaves its folder as it was. A file's change time moves with any
    // write, rename or new name; its modification time may be kept old (a
    // file moved or unpacked with its times).
    scan.Walk(
        root.get(), "", [](const std::string&, int) { return true; },
        [&](const std::string& rel, int dir) {
            // The descriptor is that of the file's own folder, so "a/b.txt" is looked up there as
            // "b.txt".
            const auto slash = rel.rfind('/');
            const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
            struct stat st {};
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && since(st.st_ctim))
                out.push_back({FILE_ACTION_ADDED, rel});
        },
        {});
}

DirectoryWatch::~DirectoryWatch() {
    if (stopFd_ >= 0) close(stopFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool DirectoryWatch::Init() {
    // Puts back the error from construction, because Open reads errno right after a failed Init.
    errno = initError_;
    return initError_ == 0;
}

void DirectoryWatch::Stop() {
    std::uint64_t one = 1;
    // The counter is never read, so the fd stays readable and later reads stop at once.
    ssize_t n = write(stopFd_, &one, sizeof one);
    (void)n;
}

// Ends one wait with Timeout. Several wakes before the next read add up in the counter and are
// taken as one.
void DirectoryWatch::Wake() {
    std::uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
}

namespace {

// Drops a record that repeats the previous record of the same file.
void AppendWithoutRepeats(std::vector<FileNotifyInformation>& raw, std::vector<FileNotifyInformation>& out) {
    std::unordered_map<std::string, DWORD> last;
    last.reserve(raw.size());
    for (auto& r : raw) {
        // Compares with the last record kept for that file, even if other files came between:
        // modified a, modified b, modified a keeps the first two. The map lasts for one call, so
        // repeats across reads stay.
        auto [it, fresh] = last.try_emplace(r.FileName, r.Action);
        if (!fresh) {
            if (it->second == r.Action) continue;
            it->second = r.Action;
        }
        out.push_back(std::move(r));
    }
}

}  // namespace

WatchStatus DirectoryWatch::ReadDirectoryChanges(std::vector<FileNotifyInformation>& batch, DWORD timeoutMs) {
    std::vector<FileNotifyInformation> walked;
    WatchStatus st = ReadDirectoryChanges(batch, walked, timeoutMs, true);
    batch.insert(batch.end(), std::make_move_iterator(walked.begin()), std::make_move_iterator(walked.end()));
    return st;
}

WatchStatus DirectoryWatch::ReadDirectoryChanges(std::vector<FileNotifyInformation>& batch,
                                                 std::vector<FileNotifyInformation>& walked, DWORD timeoutMs,
                                                 bool takeWalk) {
    using Clock = std::chrono::steady_clock;
    batch.clear();
    walked.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<FileNotifyInformation> raw;
    for (;;) {
        // A walk under way that the caller takes on never waits.
        int wait = takeWalk && Walking() ? 0 : -1;
        if (wait != 0 && timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Capped so that the value fits poll's int; a deadline already passed gives 0, which
            // still looks once without waiting.
            wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        pollfd fds[3] = {{stopFd_, POLLIN, 0}, {EventFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = poll(fds, 3, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WatchStatus::Failed;
        }
        // Stop comes first, even when changes are waiting to be read.
        if (fds[0].revents) return WatchStatus::Stopped;
        bool woken = false;
        if (fds[1].revents) {
            raw.clear();
            WatchStatus st = Drain(raw);
            if (st == WatchStatus::Overflow) {
                // Records were lost, so a partial batch would mislead; the caller gets the status
                // with an empty batch.
                batch.clear();
                return st;
            }
            if (st == WatchStatus::Failed) return st;
            AppendWithoutRepeats(raw, batch);
        } else if (fds[2].revents) {
            // Reading resets the counter. When events and a wake arrive together, the events go
            // first and the wake stays pending for a later poll.
            std::uint64_t count = 0;
            ssize_t r = read(wakeFd_, &count, sizeof count);
            (void)r;
            woken = true;
        }
        // One piece of the walks of folders that appeared (a folder that
        // appeared in this read is begun at once), after the read's records.
        const bool walkedNow = takeWalk && Walking();
        if (walkedNow) {
            raw.clear();
            WalkPiece(raw, kWalkPiece);
            AppendWithoutRepeats(raw, walked);
        }
        if (!batch.empty() || !walked.empty()) return WatchStatus::Changes;
        // With a walk under way poll returns 0 at once, which is not a timeout, so the loop goes
        // on after a piece without records. The same holds for a drain that yielded none.
        if (woken || (n == 0 && !walkedNow)) return WatchStatus::Timeout;
        if (timeoutMs != INFINITE && Clock::now() >= deadline) return WatchStatus::Timeout;
    }
}

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const std::string& root, WatchBackend backend, int* error) {
    int err = 0;
    char resolved[PATH_MAX];
    // realpath also fails for a root that does not exist, and then errno tells why; an empty or
    // relative root gives EINVAL.
    if (root.empty() || root[0] != '/' || !realpath(root.c_str(), resolved)) {
        if (error) *error = root.empty() || root[0] != '/' ? EINVAL : errno;
        return nullptr;
    }
    // Kernel paths (fanotify) come resolved; so must the root they are compared with.
    std::string abs = resolved;
    // "/srv/in" becomes "/srv/in/", so relative names can be appended directly; "/" already ends
    // that way.
    if (abs != "/") abs += "/";

    std::unique_ptr<DirectoryWatch> w;
    // Auto picks fanotify only when running as root on a mount that shows its whole filesystem. If
    // it then fails to open, inotify is tried; a caller that asked for fanotify gets the failure
    // instead.
    bool tryFanotify = backend == WatchBackend::Fanotify ||
                       (backend == WatchBackend::Auto && geteuid() == 0 &&
                        watch_detail::IsWholeFilesystemMount(abs));
    if (tryFanotify) w = watch_detail::OpenFanotifyWatch(abs, &err);
    if (!w && backend != WatchBackend::Fanotify) w = watch_detail::OpenInotifyWatch(abs, &err);
    if (w && !w->Init()) {
        // Read before the reset, because destroying the watch closes descriptors and may change
        // errno.
        err = errno;
        w.reset();
    }
    // EINVAL stands in when no cause was recorded, so a null result does not come with error 0.
    if (!w && error) *error = err ? err : EINVAL;
    return w;
}

}  // namespace plat
