#include "platform/kernel_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/sysroot.h"

namespace plat {
namespace {

// ---------------------------------------------------------------------------
// Layout of an object file. Every process on the machine maps the same bytes,
// so the layout is fixed: a header page with the synchronisation state and,
// for a file mapping, the data from kDataOffset on.

constexpr std::uint32_t kMagic = 0x4A424F4Bu;
constexpr std::uint32_t kLayoutVersion = 3;
// Data offset and view alignment; a multiple of every page size in use.
constexpr std::uint64_t kDataOffset = 65536;
constexpr std::uint64_t kMaxMappingBytes = 1ull << 30;
constexpr char kGlobalPrefix[] = "Global\\";

enum class Kind : std::uint32_t { Mutex = 1, Semaphore = 2, Event = 3, Mapping = 4 };

struct MutexState {
    pthread_mutex_t lock;  // robust, recursive, process-shared
    std::atomic<std::int32_t> ownerPid;
    std::atomic<std::int32_t> ownerTid;
    std::uint32_t depth;  // written only by the owner
    std::atomic<std::uint32_t> abandoned;  // set when an owner thread ended after its last handle here closed
    std::atomic<std::uint32_t> watchers;   // threads in WaitForMutexOwned, woken when an owner takes it
};

struct SemaphoreState {
    std::atomic<std::uint32_t> count;  // futex word
    std::uint32_t maximum;
    std::atomic<std::uint32_t> waiters;
};

struct EventState {
    pthread_mutex_t update;            // orders set/reset/pulse; never held while waiting
    std::atomic<std::uint32_t> word;   // futex word: generation << 1 | signalled
    std::atomic<std::uint32_t> pulse;  // auto reset: generation << 1 | 1 of an unclaimed pulse
    std::uint32_t manualReset;
};

struct ObjectPage {
    std::atomic<std::uint32_t> magic;
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t reserved;
    std::uint64_t dataSize;
    MutexState mutex;
    SemaphoreState semaphore;
    EventState event;
};
static_assert(sizeof(ObjectPage) <= 4096);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

constexpr std::uint32_t kGenMask = 0x7FFFFFFFu;

// ---------------------------------------------------------------------------
// Small system helpers.

template <typename T>
T Fail(DWORD code, T value) {
    SetLastError(code);
    return value;
}

int FlockRetry(int fd, int op) {
    int r;
    do r = flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

long FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* absMonotonic) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline; shared (not private) futex.
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected, absMonotonic,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Before sleeping, a waiter watches its word for a short while: the peer of a
// slot channel usually answers within microseconds, and a sleep and wake-up
// costs more than that. Never on a single processor.
constexpr long kSpinNanoseconds = 20000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool SpinUntilChanged(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    static const bool multiCore = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    if (!multiCore) return false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (word.load(std::memory_order_relaxed) != seen) return true;
            CpuRelax();
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kSpinNanoseconds) return false;
    }
}

struct Deadline {
    bool infinite = true;
    timespec at{};
    const timespec* ptr() const { return infinite ? nullptr : &at; }
};

Deadline MakeDeadline(DWORD ms) {
    Deadline d;
    if (ms == INFINITE) return d;
    d.infinite = false;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    return d;
}

bool InitSharedMutex(pthread_mutex_t* m, bool recursive) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              (!recursive || pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0) &&
              pthread_mutex_init(m, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok;
}

bool InteractiveGroup(gid_t* gid) { return KelvaraGroup(gid); }

// getpid and gettid are system calls; mutex ownership checks need them on
// every wait and release, so they are cached (and reset in a forked child).
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

void ResetIdsInChild() {
    g_pid.store(0);
    t_tid = 0;
}

pid_t SelfPid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ResetIdsInChild); });
        p = getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

pid_t SelfTid() {
    if (t_tid == 0) t_tid = gettid();
    return t_tid;
}

// A thread of this process owns the mutex and still runs: its pages must stay
// mapped so the kernel can mark the mutex abandoned when that thread ends.
bool OwnedByLiveThreadHere(const MutexState& m) {
    const pid_t pid = m.ownerPid.load();
    const pid_t tid = m.ownerTid.load();
    return pid == SelfPid() && tid > 0 && syscall(SYS_tgkill, pid, tid, 0) == 0;
}

// ---------------------------------------------------------------------------
// Per-process bookkeeping. One Object per object per process, shared by all
// handles to it, so every thread sees a mutex at one address.

// Where a machine-wide object's file is, to remove it with its last holder.
struct NameRef {
    std::string dir;   // "" for in-process objects
    std::string file;  // "G.NAME"
    bool interactive = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

void RemoveIfUnheld(const NameRef& ref);

struct Object {
    Kind kind{};
    ObjectPage* page = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    bool global = false;
    NameRef name;   // global objects
    int localFd = -1;          // in-process objects live in a memfd
    std::string localName;  // in-process named objects
    ~Object();
};

struct Registry {
    std::recursive_mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Object>> global;
    std::map<std::string, std::weak_ptr<Object>> local;
    struct Pinned {
        ObjectPage* page;
        NameRef name;
    };
    std::vector<Pinned> pinned;  // mutex pages closed while a live thread here owns them
};

Registry& Reg() {
    static Registry* r = new Registry;  // never destroyed: handles may outlive static destruction
    return *r;
}

Object::~Object() {
    const bool pin = kind == Kind::Mutex && page && OwnedByLiveThreadHere(page->mutex);
    {
        std::lock_guard<std::recursive_mutex> g(Reg().lock);
        if (global) {
            auto it = Reg().global.find({dev, ino});
            if (it != Reg().global.end() && it->second.expired()) Reg().global.erase(it);
        } else if (!localName.empty()) {
            auto it = Reg().local.find(localName);
            if (it != Reg().local.end() && it->second.expired()) Reg().local.erase(it);
        }
        if (pin) Reg().pinned.push_back({page, name});
    }
    if (page && !pin) munmap(page, sizeof(ObjectPage));
    if (localFd >= 0) close(localFd);
}

void SweepPinned() {
    std::vector<NameRef> freed;
    {
        std::lock_guard<std::recursive_mutex> g(Reg().lock);
        auto& v = Reg().pinned;
        for (auto it = v.begin(); it != v.end();) {
            if (OwnedByLiveThreadHere(it->page->mutex)) {
                ++it;
            } else {
                munmap(it->page, sizeof(ObjectPage));
                freed.push_back(std::move(it->name));
                it = v.erase(it);
            }
        }
    }
    for (const auto& n : freed) RemoveIfUnheld(n);
}

// The calling thread is ending: every mutex it owns whose last handle here is
// closed is abandoned now (a later waiter is told so) and its page let go, so
// the name does not outlive the thread.
void AbandonPinnedOfThisThread() {
    std::vector<Registry::Pinned> mine;
    {
        std::lock_guard<std::recursive_mutex> g(Reg().lock);
        auto& v = Reg().pinned;
        for (auto it = v.begin(); it != v.end();) {
            MutexState& m = it->page->mutex;
            if (m.ownerPid.load() == SelfPid() && m.ownerTid.load() == SelfTid()) {
                mine.push_back(std::move(*it));
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : mine) {
        MutexState& m = p.page->mutex;
        std::uint32_t depth = m.depth;
        m.depth = 0;
        m.ownerPid.store(0);
        m.ownerTid.store(0);
        m.abandoned.store(1);
        while (depth-- > 0) pthread_mutex_unlock(&m.lock);
        munmap(p.page, sizeof(ObjectPage));
        RemoveIfUnheld(p.name);
    }
}

struct ThreadEndHook {
    bool armed = false;
    ~ThreadEndHook() {
        if (armed) AbandonPinnedOfThisThread();
    }
};
thread_local ThreadEndHook t_endHook;

struct HandleRec {
    int fd = -1;  // global: holds the shared flock that keeps the object alive
    std::shared_ptr<Object> obj;
    ~HandleRec() {
        if (fd >= 0) close(fd);
    }
};

struct HandleTable {
    std::shared_mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleRec>> map;
    std::uintptr_t next = 0x1000;  // never reused, so a closed handle stays invalid
};

HandleTable& Handles() {
    static HandleTable* t = new HandleTable;
    return *t;
}

Handle AddHandle(std::shared_ptr<HandleRec> rec) {
    auto& t = Handles();
    std::unique_lock<std::shared_mutex> g(t.lock);
    const std::uintptr_t id = t.next;
    t.next += 4;
    t.map.emplace(id, std::move(rec));
    return reinterpret_cast<Handle>(id);
}

std::shared_ptr<HandleRec> Lookup(Handle h) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    auto& t = Handles();
    std::shared_lock<std::shared_mutex> g(t.lock);
    auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
    return it == t.map.end() ? nullptr : it->second;
}

std::shared_ptr<HandleRec> LookupKind(Handle h, Kind kind) {
    auto rec = Lookup(h);
    if (!rec || rec->obj->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return rec;
}

// ---------------------------------------------------------------------------
// Names and the object folder.

std::string EscapeName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// About 5 s of 1 ms steps.
constexpr int kFolderLockTries = 5000;

// Serialises create and open of machine-wide objects (stale check + init).
class FolderLock {
public:
    // The desktop-facing folder's lock can be held by any member of its group,
    // so a root program waits for it only a bounded time there.
    bool Take(const std::string& dir, bool bounded) {
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) return false;
        if (!bounded) return FlockRetry(fd_, LOCK_EX) == 0;
        for (int i = 0; i < kFolderLockTries; ++i) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            usleep(1000);
        }
        errno = ETIMEDOUT;
        return false;
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_ = -1;
};

bool Interactive(const SECURITY_ATTRIBUTES* sa) { return sa && sa->interactiveUser; }

// An existing object file is used only when it has the owner and mode its
// creator would have given it: root-only objects are ours and 0600; objects
// the desktop program shares are 0660 and made by us, root or a member of the
// group "kelvara". Anything else was planted.
bool TrustedFile(int fd, bool interactive) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uid_t self = geteuid();
    if (!interactive) return st.st_uid == self && (st.st_mode & 07777) == 0600;
    if ((st.st_mode & 07777) != 0660) return false;
    if (st.st_uid == self || st.st_uid == 0) return true;
    gid_t gid = 0;
    return InteractiveGroup(&gid) && st.st_gid == gid;
}

// Removes a name's file when nobody holds it any more. Under the folder lock,
// so an open of the same name either came first (and holds it) or comes after
// (and makes it afresh). dev 0 and ino 0: whatever file has the name.
void RemoveIfUnheld(const NameRef& ref) {
    if (ref.dir.empty()) return;
    FolderLock folder;
    if (!folder.Take(ref.dir, ref.interactive)) return;
    const std::string path = ref.dir + "/" + ref.file;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st{};
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ((ref.dev == 0 && ref.ino == 0) || (st.st_dev == ref.dev && st.st_ino == ref.ino));
    if (same && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
}

// Removes the files that holders which died left behind.
void SweepStale(const std::string& dir, bool interactive) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> files;
    while (const dirent* e = readdir(d)) {
        // Object files, and single-instance locks (never the folder's own lock).
        const std::string_view name(e->d_name);
        const bool instanceLock = name.size() > 5 && name.substr(name.size() - 5) == ".lock";
        if (name.substr(0, 2) == "G." || instanceLock) files.emplace_back(name);
    }
    closedir(d);
    for (const auto& f : files) RemoveIfUnheld(NameRef{dir, f, interactive, 0, 0});
}

using InitFn = bool (*)(ObjectPage*, const void* args);

struct Request {
    Kind kind;
    bool create;
    const SECURITY_ATTRIBUTES* sa;
    std::uint64_t dataSize;  // file mappings only
    InitFn init;             // fills a fresh page (before it is published)
    const void* args;
};

std::uint64_t FileBytes(const Request& r) {
    return r.kind == Kind::Mapping ? kDataOffset + r.dataSize : 4096;
}

ObjectPage* MapPage(int fd) {
    void* p = mmap(nullptr, sizeof(ObjectPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<ObjectPage*>(p);
}

// Sizes and fills a fresh object file or memfd; returns its mapped page.
ObjectPage* InitFresh(int fd, const Request& r) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(FileBytes(r))) != 0) return nullptr;
    ObjectPage* page = MapPage(fd);
    if (!page) return nullptr;
    new (page) ObjectPage{};
    page->version = kLayoutVersion;
    page->kind = static_cast<std::uint32_t>(r.kind);
    page->dataSize = r.dataSize;
    if (!r.init(page, r.args)) {
        munmap(page, sizeof(ObjectPage));
        errno = EINVAL;
        return nullptr;
    }
    page->magic.store(kMagic, std::memory_order_release);
    return page;
}

// Finds this process's Object for a machine-wide file, or maps it.
std::shared_ptr<Object> AttachGlobal(int fd, Kind kind, ObjectPage* freshPage, const std::string& dir,
                                     bool interactive, const std::string& file) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return nullptr;
    std::shared_ptr<Object> obj;
    std::lock_guard<std::recursive_mutex> g(Reg().lock);
    auto& slot = Reg().global[{st.st_dev, st.st_ino}];
    obj = slot.lock();
    if (obj) {
        if (freshPage) munmap(freshPage, sizeof(ObjectPage));
        return obj;
    }
    ObjectPage* page = freshPage ? freshPage : MapPage(fd);
    if (!page) return nullptr;
    obj = std::make_shared<Object>();
    obj->kind = kind;
    obj->page = page;
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    obj->global = true;
    obj->name = NameRef{dir, file, interactive, st.st_dev, st.st_ino};
    slot = obj;
    return obj;
}

std::string ObjectDirectory(bool interactive) {
    return SysPath(interactive ? "/run/kelvara/obj" : "/run/kelvara/root-obj");
}

// Folders this process has prepared (made, checked and swept once).
struct PreparedDirs {
    std::mutex lock;
    std::set<std::string> dirs;
};

PreparedDirs& Prepared() {
    static PreparedDirs* p = new PreparedDirs;
    return *p;
}

bool AlreadyPrepared(const std::string& dir) {
    std::lock_guard<std::mutex> g(Prepared().lock);
    return Prepared().dirs.count(dir) != 0;
}

bool FileAbsent(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Names found absent in a prepared folder, kept while an inotify watch on the
// folder shows nothing made or moved in there since: the probe of a program
// that does not run then costs one read of the watch, not a walk of the whole
// path. The look, the read and the note are one step under the lock, so a
// name made after its look is always read as made before it is trusted as
// absent. A folder that goes away, a lost event or a watch that cannot be had
// leaves only the plain look; so does a note older than a second (a watch
// does not see its folder's parents renamed and replaced). The watch is had
// only by a process that looks again and again, as a probe does: the
// machine's inotify instances are few.
class AbsentNames {
public:
    bool Absent(const std::string& dir, const std::string& file) {
        const std::string path = dir + "/" + file;
        std::lock_guard<std::mutex> g(lock_);
        if (pid_ != SelfPid()) Reset();  // a forked child shares the parent's watch: never read it
        if (fd_ < 0) {
            if (tried_ || ++looks_ < kLooksBeforeWatch) return FileAbsent(path);
            tried_ = true;
            fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) return FileAbsent(path);
        }
        Folder& f = FolderOf(dir);
        Drain();
        if (f.broken) return FileAbsent(path);
        const auto now = std::chrono::steady_clock::now();
        auto it = f.absent.find(file);
        if (it != f.absent.end() && now - it->second < kTrust) return true;
        if (!FileAbsent(path)) {
            if (it != f.absent.end()) f.absent.erase(it);
            return false;
        }
        if (it == f.absent.end() && f.absent.size() >= kMaxNames) f.absent.clear();
        f.absent[file] = now;
        return true;
    }

private:
    static constexpr std::size_t kMaxNames = 64;
    static constexpr int kLooksBeforeWatch = 16;
    static constexpr std::chrono::seconds kTrust{1};
    struct Folder {
        bool broken = false;
        std::map<std::string, std::chrono::steady_clock::time_point> absent;  // name -> when looked at
    };

    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        folders_.clear();
        byWatch_.clear();
        pid_ = SelfPid();
        looks_ = 0;
        tried_ = false;
    }

    Folder& FolderOf(const std::string& dir) {
        auto [it, added] = folders_.try_emplace(dir);
        if (added) {
            const int wd = inotify_add_watch(fd_, dir.c_str(),
                                             IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd < 0)
                it->second.broken = true;
            else
                byWatch_[wd] = &it->second;
        }
        return it->second;
    }

    void Drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                for (auto& [dir, f] : folders_) f.broken = true;
            }
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    for (auto& [dir, f] : folders_) f.absent.clear();
                    continue;
                }
                auto w = byWatch_.find(e->wd);
                if (w == byWatch_.end()) continue;
                Folder& f = *w->second;
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    f.broken = true;
                    f.absent.clear();
                    if (e->mask & IN_IGNORED) byWatch_.erase(w);
                } else if (e->len > 0) {
                    f.absent.erase(e->name);
                }
            }
        }
    }

    std::mutex lock_;
    pid_t pid_ = 0;
    int fd_ = -1;
    int looks_ = 0;
    bool tried_ = false;
    std::map<std::string, Folder> folders_;
    std::map<int, Folder*> byWatch_;
};

AbsentNames& Absent() {
    static AbsentNames* a = new AbsentNames;  // never destroyed: opens may come during static destruction
    return *a;
}

Handle GlobalObject(const std::string& shortName, const Request& r, bool* existed) {
    const bool interactive = Interactive(r.sa);
    const std::string file = "G." + EscapeName(shortName);
    if (file.size() > 255) return Fail(ERROR_INVALID_PARAMETER, Handle{});
    if (!r.create) {
        // A name without a file cannot be opened; saying so needs neither the
        // folder lock nor the folder's preparation, which keeps a peer's probe
        // for a program that does not run cheap. A file that is there (even a
        // stale one) takes the full way below.
        const std::string dir = ObjectDirectory(interactive);
        if (AlreadyPrepared(dir) && Absent().Absent(dir, file)) return Fail(ERROR_FILE_NOT_FOUND, Handle{});
    }
    const std::string dir = PrepareObjectDirectory(r.sa);
    if (dir.empty()) return Fail(ErrorFromErrno(errno), Handle{});
    const std::string path = dir + "/" + file;

    FolderLock folder;
    if (!folder.Take(dir, interactive)) return Fail(ErrorFromErrno(errno), Handle{});

    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    bool reuseStale = false;  // re-initialise in place (we may not remove the stale file)
    if (fd >= 0 && !TrustedFile(fd, interactive)) {
        close(fd);
        return Fail(ERROR_ACCESS_DENIED, Handle{});
    }
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: the object is gone.
            if (unlink(path.c_str()) == 0 || !r.create) {
                close(fd);
                fd = -1;
            } else {
                reuseStale = true;
            }
        } else if (errno == EWOULDBLOCK) {
            std::uint32_t head[3] = {};
            if (FlockRetry(fd, LOCK_SH) != 0 || pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
                head[0] != kMagic || head[1] != kLayoutVersion) {
                close(fd);
                return Fail(ERROR_GEN_FAILURE, Handle{});
            }
            if (head[2] != static_cast<std::uint32_t>(r.kind)) {
                close(fd);
                return Fail(ERROR_INVALID_HANDLE, Handle{});
            }
            auto obj = AttachGlobal(fd, r.kind, nullptr, dir, interactive, file);
            if (!obj) {
                const int e = errno;
                close(fd);
                return Fail(ErrorFromErrno(e), Handle{});
            }
            *existed = true;
            return AddHandle(std::shared_ptr<HandleRec>(new HandleRec{fd, std::move(obj)}));
        } else {
            const int e = errno;
            close(fd);
            return Fail(ErrorFromErrno(e), Handle{});
        }
    } else if (errno != ENOENT) {
        return Fail(ErrorFromErrno(errno), Handle{});
    }
    if (!r.create) return Fail(ERROR_FILE_NOT_FOUND, Handle{});

    if (!reuseStale) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return Fail(ErrorFromErrno(errno), Handle{});
    }
    gid_t gid = 0;
    if (interactive && InteractiveGroup(&gid)) {
        if (fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
            // Only root or a member may hand the object to the group; keep the owner's group then.
        }
    }
    ObjectPage* page = nullptr;
    if (fchmod(fd, interactive ? 0660 : 0600) != 0 || !(page = InitFresh(fd, r)) || FlockRetry(fd, LOCK_SH) != 0) {
        const int e = errno;
        if (page) munmap(page, sizeof(ObjectPage));
        unlink(path.c_str());
        close(fd);
        return Fail(ErrorFromErrno(e), Handle{});
    }
    auto obj = AttachGlobal(fd, r.kind, page, dir, interactive, file);
    if (!obj) {
        const int e = errno;
        unlink(path.c_str());
        close(fd);
        return Fail(ErrorFromErrno(e), Handle{});
    }
    *existed = false;
    return AddHandle(std::shared_ptr<HandleRec>(new HandleRec{fd, std::move(obj)}));
}

Handle LocalObject(const std::string& name, const Request& r, bool* existed) {
    std::shared_ptr<Object> obj;  // released after the lock below
    std::lock_guard<std::recursive_mutex> g(Reg().lock);
    if (!name.empty()) {
        auto it = Reg().local.find(name);
        if (it != Reg().local.end()) obj = it->second.lock();
    }
    if (obj) {
        if (obj->kind != r.kind) return Fail(ERROR_INVALID_HANDLE, Handle{});
        *existed = true;
    } else {
        if (!r.create) return Fail(ERROR_FILE_NOT_FOUND, Handle{});
        int fd = memfd_create("kelvara-object", MFD_CLOEXEC);
        if (fd < 0) return Fail(ErrorFromErrno(errno), Handle{});
        ObjectPage* page = InitFresh(fd, r);
        if (!page) {
            const int e = errno;
            close(fd);
            return Fail(ErrorFromErrno(e), Handle{});
        }
        obj = std::make_shared<Object>();
        obj->kind = r.kind;
        obj->page = page;
        obj->localFd = fd;
        obj->localName = name;
        if (!name.empty()) Reg().local[name] = obj;
        *existed = false;
    }
    // Each handle keeps its own descriptor, so views can outlive the handle.
    int fd = fcntl(obj->localFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrorFromErrno(errno), Handle{});
    return AddHandle(std::shared_ptr<HandleRec>(new HandleRec{fd, obj}));
}

Handle GetObject(const char* name, const Request& r, bool* existed) {
    const std::string n = name ? name : "";
    const std::size_t plen = sizeof(kGlobalPrefix) - 1;
    if (n.compare(0, plen, kGlobalPrefix) == 0) {
        if (n.size() == plen) return Fail(ERROR_INVALID_PARAMETER, Handle{});
        return GlobalObject(n.substr(plen), r, existed);
    }
    if (!r.create && n.empty()) return Fail(ERROR_INVALID_PARAMETER, Handle{});
    return LocalObject(n, r, existed);
}

Handle Create(const char* name, const Request& r) {
    bool existed = false;
    Handle h = GetObject(name, r, &existed);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

Handle Open(const char* name, Kind kind, const SECURITY_ATTRIBUTES* sa) {
    bool existed = false;
    Request r{kind, false, sa, 0, nullptr, nullptr};
    Handle h = GetObject(name, r, &existed);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

// ---------------------------------------------------------------------------
// Mutex.

void TakeOwnership(MutexState& m, bool abandoned) {
    t_endHook.armed = true;
    if (abandoned) m.depth = 0;
    ++m.depth;
    m.ownerTid.store(SelfTid());
    m.ownerPid.store(SelfPid());
    // The owner's process id is the watchers' futex word.
    if (m.watchers.load() != 0) FutexWakeAll(reinterpret_cast<std::atomic<std::uint32_t>*>(&m.ownerPid));
}

bool InitMutex(ObjectPage* p, const void* args) {
    if (!InitSharedMutex(&p->mutex.lock, true)) return false;
    if (*static_cast<const bool*>(args)) {
        if (pthread_mutex_trylock(&p->mutex.lock) != 0) return false;
        TakeOwnership(p->mutex, false);
    }
    return true;
}

DWORD WaitMutex(MutexState& m, DWORD ms) {
    int r;
    if (ms == 0) {
        r = pthread_mutex_trylock(&m.lock);
    } else if (ms == INFINITE) {
        r = pthread_mutex_lock(&m.lock);
    } else {
        Deadline d = MakeDeadline(ms);
        r = pthread_mutex_clocklock(&m.lock, CLOCK_MONOTONIC, &d.at);
    }
    bool abandoned = false;
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&m.lock);
        abandoned = true;
        r = 0;
    }
    if (r == 0) {
        // Abandoned by an owner thread that ended with no handle left in its process.
        if (m.abandoned.load() && m.abandoned.exchange(0)) abandoned = true;
        TakeOwnership(m, abandoned);
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    if (r == EBUSY || r == ETIMEDOUT) return WAIT_TIMEOUT;
    return Fail(ErrorFromErrno(r), WAIT_FAILED);
}

// ---------------------------------------------------------------------------
// Semaphore.

struct SemaphoreArgs {
    LONG initial;
    LONG maximum;
};

bool InitSemaphore(ObjectPage* p, const void* args) {
    auto a = static_cast<const SemaphoreArgs*>(args);
    p->semaphore.count.store(static_cast<std::uint32_t>(a->initial));
    p->semaphore.maximum = static_cast<std::uint32_t>(a->maximum);
    return true;
}

bool TryTake(SemaphoreState& s) {
    std::uint32_t c = s.count.load();
    while (c > 0)
        if (s.count.compare_exchange_weak(c, c - 1)) return true;
    return false;
}

DWORD WaitSemaphore(SemaphoreState& s, DWORD ms) {
    if (TryTake(s)) return WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    if (SpinUntilChanged(s.count, 0) && TryTake(s)) return WAIT_OBJECT_0;
    const Deadline d = MakeDeadline(ms);
    for (;;) {
        s.waiters.fetch_add(1);
        const long r = FutexWait(&s.count, 0, d.ptr());
        const int e = errno;
        s.waiters.fetch_sub(1);
        if (TryTake(s)) return WAIT_OBJECT_0;
        if (r != 0 && e == ETIMEDOUT) return WAIT_TIMEOUT;
        if (r != 0 && e != EAGAIN && e != EINTR) return Fail(ErrorFromErrno(e), WAIT_FAILED);
    }
}

// ---------------------------------------------------------------------------
// Event.

struct EventArgs {
    bool manualReset;
    bool initialState;
};

bool InitEvent(ObjectPage* p, const void* args) {
    auto a = static_cast<const EventArgs*>(args);
    if (!InitSharedMutex(&p->event.update, false)) return false;
    p->event.manualReset = a->manualReset ? 1 : 0;
    p->event.word.store(a->initialState ? 1u : 0u);
    return true;
}

class EventUpdate {
public:
    explicit EventUpdate(EventState& e) : m_(&e.update) {
        const int r = pthread_mutex_lock(m_);
        if (r == EOWNERDEAD) pthread_mutex_consistent(m_);
        ok_ = r == 0 || r == EOWNERDEAD;
    }
    ~EventUpdate() {
        if (ok_) pthread_mutex_unlock(m_);
    }
    bool ok() const { return ok_; }

private:
    pthread_mutex_t* m_;
    bool ok_ = false;
};

std::uint32_t NextGen(std::uint32_t word) { return ((word >> 1) + 1) & kGenMask; }

// True if generation g came after g0 (31-bit wrap-around).
bool GenAfter(std::uint32_t g, std::uint32_t g0) {
    const std::uint32_t d = (g - g0) & kGenMask;
    return d != 0 && d < (1u << 30);
}

// One look at an event for a waiter that began at generation gen0: true when
// it is signalled for this waiter (an auto reset event is then claimed). `w`
// is left at the word last seen.
bool TryEvent(EventState& e, std::uint32_t gen0, std::uint32_t& w) {
    const bool manual = e.manualReset != 0;
    for (;;) {
        if (w & 1u) {
            if (manual) return true;
            if (e.word.compare_exchange_weak(w, w & ~1u)) return true;
            continue;
        }
        if (manual) return (w >> 1) != gen0;  // set or pulsed since we began
        std::uint32_t p = e.pulse.load();
        return (p & 1u) && GenAfter(p >> 1, gen0) && e.pulse.compare_exchange_strong(p, 0);
    }
}

DWORD WaitEvent(EventState& e, DWORD ms) {
    const bool manual = e.manualReset != 0;
    std::uint32_t w = e.word.load();
    const std::uint32_t gen0 = w >> 1;
    const Deadline d = MakeDeadline(ms);
    bool spun = false;
    for (;;) {
        if (TryEvent(e, gen0, w)) return WAIT_OBJECT_0;
        if (ms == 0) return WAIT_TIMEOUT;
        if (!spun) {
            spun = true;
            if (SpinUntilChanged(e.word, w)) {
                w = e.word.load();
                continue;
            }
        }
        const long r = FutexWait(&e.word, w, d.ptr());
        const int err = errno;
        if (r != 0 && err == ETIMEDOUT) {
            // One last look: a pulse may have raced with the deadline.
            w = e.word.load();
            if (w & 1u) {
                if (manual || e.word.compare_exchange_strong(w, w & ~1u)) return WAIT_OBJECT_0;
            }
            return WAIT_TIMEOUT;
        }
        if (r != 0 && err != EAGAIN && err != EINTR) return Fail(ErrorFromErrno(err), WAIT_FAILED);
        w = e.word.load();
    }
}

BOOL ReleaseOwned(MutexState& m);

}  // namespace

// ---------------------------------------------------------------------------
// Public interface.

std::string PrepareObjectDirectory(const SECURITY_ATTRIBUTES* sa) {
    const bool interactive = Interactive(sa);
    const std::string dir = ObjectDirectory(interactive);
    if (!EnsureDir(dir, 0700)) return {};
    std::lock_guard<std::mutex> g(Prepared().lock);
    std::set<std::string>& prepared = Prepared().dirs;
    if (prepared.count(dir)) return dir;
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    gid_t gid = 0;
    const bool root = geteuid() == 0;
    const bool group = interactive && root && InteractiveGroup(&gid);
    if (!interactive) {
        // Only we may make root-only objects: a folder someone else made is not ours.
        if (st.st_uid != geteuid() || (chmod(dir.c_str(), 0700) != 0)) {
            errno = EACCES;
            return {};
        }
    } else if (root && st.st_uid == 0) {
        // Root and the interactive user's group may make objects; nobody else looks in.
        if (group && chown(dir.c_str(), 0, gid) != 0) return {};
        if (chmod(dir.c_str(), group ? 01770 : 0700) != 0) return {};
    }
    const std::string lock = dir + "/.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    if (group && fstat(fd, &st) == 0 && st.st_uid == 0) {
        if (fchown(fd, 0, gid) != 0 || fchmod(fd, 0660) != 0) {
            close(fd);
            return {};
        }
    }
    close(fd);
    SweepStale(dir, interactive);
    prepared.insert(dir);
    return dir;
}

Handle CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
    const bool owned = initialOwner != FALSE;
    return Create(name, Request{Kind::Mutex, true, sa, 0, InitMutex, &owned});
}

Handle OpenMutex(DWORD, BOOL, const char* name, const SECURITY_ATTRIBUTES* sa) { return Open(name, Kind::Mutex, sa); }

BOOL ReleaseMutex(Handle h) {
    auto rec = LookupKind(h, Kind::Mutex);
    if (!rec) return FALSE;
    return ReleaseOwned(rec->obj->page->mutex);
}

namespace {
BOOL ReleaseOwned(MutexState& m) {
    if (m.ownerPid.load() != SelfPid() || m.ownerTid.load() != SelfTid()) return Fail(ERROR_NOT_OWNER, FALSE);
    const std::uint32_t depth = m.depth;
    const pid_t pid = m.ownerPid.load();
    const pid_t tid = m.ownerTid.load();
    m.depth = depth - 1;
    if (m.depth == 0) {
        m.ownerPid.store(0);
        m.ownerTid.store(0);
    }
    if (pthread_mutex_unlock(&m.lock) != 0) {
        // The fields named a dead owner whose ids we happen to carry; we do not own it.
        m.depth = depth;
        m.ownerPid.store(pid);
        m.ownerTid.store(tid);
        return Fail(ERROR_NOT_OWNER, FALSE);
    }
    return TRUE;
}
}  // namespace

Handle CreateSemaphore(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name) {
    if (maximum <= 0 || initial < 0 || initial > maximum) return Fail(ERROR_INVALID_PARAMETER, Handle{});
    const SemaphoreArgs args{initial, maximum};
    return Create(name, Request{Kind::Semaphore, true, sa, 0, InitSemaphore, &args});
}

Handle OpenSemaphore(DWORD, BOOL, const char* name, const SECURITY_ATTRIBUTES* sa) { return Open(name, Kind::Semaphore, sa); }

BOOL ReleaseSemaphore(Handle h, LONG releaseCount, LONG* previousCount) {
    auto rec = LookupKind(h, Kind::Semaphore);
    if (!rec) return FALSE;
    if (releaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    SemaphoreState& s = rec->obj->page->semaphore;
    std::uint32_t c = s.count.load();
    do {
        if (static_cast<std::uint64_t>(c) + static_cast<std::uint64_t>(releaseCount) > s.maximum)
            return Fail(ERROR_TOO_MANY_POSTS, FALSE);
    } while (!s.count.compare_exchange_weak(c, c + static_cast<std::uint32_t>(releaseCount)));
    if (previousCount) *previousCount = static_cast<LONG>(c);
    if (s.waiters.load() > 0) FutexWakeAll(&s.count);
    return TRUE;
}

Handle CreateFileMapping(Handle hFile, const SECURITY_ATTRIBUTES* sa, DWORD, DWORD maximumSizeHigh,
                         DWORD maximumSizeLow, const char* name) {
    if (hFile != INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE, Handle{});
    const std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) return Fail(ERROR_INVALID_PARAMETER, Handle{});
    if (size > kMaxMappingBytes) return Fail(ERROR_NOT_ENOUGH_MEMORY, Handle{});
    auto init = [](ObjectPage*, const void*) { return true; };
    return Create(name, Request{Kind::Mapping, true, sa, size, init, nullptr});
}

Handle OpenFileMapping(DWORD, BOOL, const char* name, const SECURITY_ATTRIBUTES* sa) { return Open(name, Kind::Mapping, sa); }

namespace {
struct View {
    std::size_t length;
    int fd;  // keeps the object alive while the view exists
    NameRef name;
    std::uint64_t fileEnd = 0;  // file bytes the view needs
    int guard = -1;             // slot in the guard table, for desktop-facing views
};
std::mutex g_viewLock;
std::map<std::uintptr_t, View>& Views() {
    static auto* v = new std::map<std::uintptr_t, View>;
    return *v;
}

// Views of desktop-facing mappings: a less trusted process may cut the file
// shorter underneath us, and a touch past its end raises SIGBUS. The handler
// puts zero pages over such a view and marks it broken (display servers guard
// client shared memory the same way); a fault anywhere else keeps its usual
// effect.
constexpr int kGuardSlots = 128;
struct GuardSlot {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
    std::atomic<int> broken{0};
};
GuardSlot g_guards[kGuardSlots];
struct sigaction g_previousBus{};

void ZeroOver(GuardSlot& g) {
    void* at = reinterpret_cast<void*>(g.start.load());
    mmap(at, g.length.load(), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g.broken.store(1);
}

void OnBus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& g : g_guards) {
        const std::uintptr_t start = g.start.load();
        if (start != 0 && addr >= start && addr < start + g.length.load()) {
            ZeroOver(g);
            return;
        }
    }
    // Not ours: hand it on (the default ends the process at the same instruction).
    if (g_previousBus.sa_flags & SA_SIGINFO) {
        if (g_previousBus.sa_sigaction) return g_previousBus.sa_sigaction(sig, info, context);
    } else if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
        return g_previousBus.sa_handler(sig);
    }
    sigaction(SIGBUS, &g_previousBus, nullptr);
}

int GuardView(void* p, std::size_t length) {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa{};
        sa.sa_sigaction = OnBus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previousBus);
    });
    for (int i = 0; i < kGuardSlots; ++i) {
        if (g_guards[i].start.load() != 0) continue;
        g_guards[i].broken.store(0);
        g_guards[i].length.store(length);
        g_guards[i].start.store(reinterpret_cast<std::uintptr_t>(p));
        return i;
    }
    return -1;
}
}  // namespace

void* MapViewOfFile(Handle mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t numberOfBytes) {
    auto rec = LookupKind(mapping, Kind::Mapping);
    if (!rec) return nullptr;
    const std::uint64_t size = rec->obj->page->dataSize;
    const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kDataOffset != 0 || offset >= size) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    const std::uint64_t length = numberOfBytes ? numberOfBytes : size - offset;
    if (length > size - offset) return Fail(ERROR_ACCESS_DENIED, nullptr);
    const bool readOnly = (access & FILE_MAP_WRITE) == 0 && (access & FILE_MAP_READ) != 0;
    const int fd = fcntl(rec->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrorFromErrno(errno), nullptr);
    void* p = mmap(nullptr, length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(kDataOffset + offset));
    if (p == MAP_FAILED) {
        const int e = errno;
        close(fd);
        return Fail(ErrorFromErrno(e), nullptr);
    }
    View v{static_cast<std::size_t>(length), fd, rec->obj->global ? rec->obj->name : NameRef{},
           kDataOffset + offset + length, -1};
    std::lock_guard<std::mutex> g(g_viewLock);
    if (v.name.interactive && (v.guard = GuardView(p, v.length)) < 0) {
        munmap(p, v.length);
        close(fd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    Views()[reinterpret_cast<std::uintptr_t>(p)] = std::move(v);
    SetLastError(ERROR_SUCCESS);
    return p;
}

BOOL ViewIntact(const void* view) {
    std::lock_guard<std::mutex> g(g_viewLock);
    auto it = Views().find(reinterpret_cast<std::uintptr_t>(view));
    if (it == Views().end()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const View& v = it->second;
    if (v.guard < 0) return TRUE;
    GuardSlot& slot = g_guards[v.guard];
    if (slot.broken.load()) return FALSE;
    struct stat st{};
    if (fstat(v.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < v.fileEnd) {
        ZeroOver(slot);
        return FALSE;
    }
    return TRUE;
}

BOOL UnmapViewOfFile(const void* view) {
    View v{};
    {
        std::lock_guard<std::mutex> g(g_viewLock);
        auto it = Views().find(reinterpret_cast<std::uintptr_t>(view));
        if (it == Views().end()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        v = it->second;
        Views().erase(it);
        if (v.guard >= 0) g_guards[v.guard].start.store(0);
    }
    munmap(const_cast<void*>(view), v.length);
    close(v.fd);
    RemoveIfUnheld(v.name);
    return TRUE;
}

Handle CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState, const char* name) {
    const EventArgs args{manualReset != FALSE, initialState != FALSE};
    return Create(name, Request{Kind::Event, true, sa, 0, InitEvent, &args});
}

Handle OpenEvent(DWORD, BOOL, const char* name, const SECURITY_ATTRIBUTES* sa) { return Open(name, Kind::Event, sa); }

namespace {

// One change of an event's state under its update lock; the waiters are woken
// after the lock is given back.
template <class Change>
BOOL ChangeEvent(Handle h, bool wakeWaiters, Change change) {
    auto rec = LookupKind(h, Kind::Event);
    if (!rec) return FALSE;
    EventState& e = rec->obj->page->event;
    {
        EventUpdate u(e);
        if (!u.ok()) return Fail(ERROR_GEN_FAILURE, FALSE);
        change(e);
    }
    if (wakeWaiters) FutexWakeAll(&e.word);
    return TRUE;
}

}  // namespace

BOOL SetEvent(Handle h) {
    return ChangeEvent(h, true, [](EventState& e) {
        std::uint32_t w = e.word.load();
        while (!(w & 1u) && !e.word.compare_exchange_weak(w, (NextGen(w) << 1) | 1u)) {
        }
    });
}

BOOL ResetEvent(Handle h) {
    return ChangeEvent(h, false, [](EventState& e) { e.word.fetch_and(~1u); });
}

BOOL PulseEvent(Handle h) {
    return ChangeEvent(h, true, [](EventState& e) {
        std::uint32_t w = e.word.load();
        std::uint32_t g;
        do {
            g = NextGen(w);
            // Auto reset: one waiter that began before this pulse may claim it.
            if (!e.manualReset) e.pulse.store((g << 1) | 1u);
        } while (!e.word.compare_exchange_weak(w, g << 1));
    });
}

DWORD WaitForSingleObject(Handle h, DWORD milliseconds) {
    auto rec = Lookup(h);
    if (!rec) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    ObjectPage* p = rec->obj->page;
    switch (rec->obj->kind) {
        case Kind::Mutex: return WaitMutex(p->mutex, milliseconds);
        case Kind::Semaphore: return WaitSemaphore(p->semaphore, milliseconds);
        case Kind::Event: return WaitEvent(p->event, milliseconds);
        default: return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
}

DWORD WaitForMutexOwned(Handle mutex, Handle wake, DWORD milliseconds) {
    auto mrec = LookupKind(mutex, Kind::Mutex);
    const auto erec = LookupKind(wake, Kind::Event);
    if (!mrec || !erec) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    MutexState& m = mrec->obj->page->mutex;
    EventState& e = erec->obj->page->event;
    std::uint32_t w = e.word.load();
    const std::uint32_t gen0 = w >> 1;
    const Deadline d = MakeDeadline(milliseconds);
    // Counted before the first look: a take after it sees the count and wakes us.
    m.watchers.fetch_add(1);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        if (m.ownerPid.load() != 0) {
            result = WAIT_OBJECT_0;
            break;
        }
        if (TryEvent(e, gen0, w)) {
            result = WAIT_OBJECT_0 + 1;
            break;
        }
        if (milliseconds == 0) break;
        futex_waitv waits[2] = {
            {0, reinterpret_cast<std::uintptr_t>(&m.ownerPid), FUTEX_32, 0},
            {w, reinterpret_cast<std::uintptr_t>(&e.word), FUTEX_32, 0},
        };
        const long r = syscall(SYS_futex_waitv, waits, 2u, 0u, d.ptr(), CLOCK_MONOTONIC);
        const int err = errno;
        if (r < 0 && err == ETIMEDOUT) {
            // One last look at both before giving up.
            w = e.word.load();
            if (m.ownerPid.load() != 0) result = WAIT_OBJECT_0;
            else if (TryEvent(e, gen0, w)) result = WAIT_OBJECT_0 + 1;
            break;
        }
        if (r < 0 && err != EAGAIN && err != EINTR) {
            result = Fail(ErrorFromErrno(err), WAIT_FAILED);
            break;
        }
        w = e.word.load();
    }
    m.watchers.fetch_sub(1);
    // Another thread may have closed the last handle meanwhile: the name's
    // file then goes now, with our hold, as CloseHandle would have done.
    NameRef name;
    if (mrec->obj->global) name = mrec->obj->name;
    const bool closed = !Lookup(mutex) || Lookup(mutex)->obj != mrec->obj;
    mrec.reset();
    if (closed) {
        SweepPinned();
        RemoveIfUnheld(name);
    }
    return result;
}

namespace {

struct MultiEntry {
    std::shared_ptr<HandleRec> rec;
    ObjectPage* page = nullptr;
    Kind kind{};
    std::uint32_t gen0 = 0;  // events: generation when the wait began
    std::uint32_t seen = 0;  // futex word value at the last look
    bool ready = false;      // available at the last look (a wait for all sleeps on the others)
};

// One look at one object; takes it when it is available.
DWORD TryOne(MultiEntry& m, bool all) {
    switch (m.kind) {
        case Kind::Mutex: return WaitMutex(m.page->mutex, 0);
        case Kind::Semaphore: return TryTake(m.page->semaphore) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        case Kind::Event: {
            EventState& e = m.page->event;
            m.seen = e.word.load();
            if (!all) return TryEvent(e, m.gen0, m.seen) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            // Waiting for all: only the set state counts.
            for (std::uint32_t w = m.seen; w & 1u;) {
                if (e.manualReset || e.word.compare_exchange_weak(w, w & ~1u)) return WAIT_OBJECT_0;
            }
            return WAIT_TIMEOUT;
        }
        default: return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
}

// Gives back what TryOne took, for a wait for all that found a later object unavailable.
void UndoOne(MultiEntry& m) {
    switch (m.kind) {
        case Kind::Mutex: ReleaseOwned(m.page->mutex); break;
        case Kind::Semaphore:
            m.page->semaphore.count.fetch_add(1);
            if (m.page->semaphore.waiters.load() > 0) FutexWakeAll(&m.page->semaphore.count);
            break;
        case Kind::Event:
            if (!m.page->event.manualReset) {
                {
                    EventUpdate u(m.page->event);
                    m.page->event.word.fetch_or(1u);
                }
                FutexWakeAll(&m.page->event.word);
            }
            break;
        default: break;
    }
}

bool Passed(const Deadline& d) {
    if (d.infinite) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > d.at.tv_sec || (now.tv_sec == d.at.tv_sec && now.tv_nsec >= d.at.tv_nsec);
}

// Poll step for mutexes, whose lock word belongs to the C library.
constexpr long kMutexPollNanoseconds = 2000000;

// Sleeps until one of the events or semaphores changes, the deadline passes or
// (with mutexes in the set) one poll step is over. False when the deadline passed.
bool SleepOnSet(std::vector<MultiEntry>& set, const Deadline& d, bool hasMutex, int* err) {
    std::vector<futex_waitv> waits;
    for (auto& m : set) {
        if (m.ready) continue;
        if (m.kind == Kind::Event) {
            waits.push_back(futex_waitv{m.seen, reinterpret_cast<std::uintptr_t>(&m.page->event.word), FUTEX_32, 0});
        } else if (m.kind == Kind::Semaphore) {
            waits.push_back(
                futex_waitv{0, reinterpret_cast<std::uintptr_t>(&m.page->semaphore.count), FUTEX_32, 0});
        }
    }
    timespec until = d.at;
    bool capped = false;
    if (hasMutex) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec step = now;
        step.tv_nsec += kMutexPollNanoseconds;
        if (step.tv_nsec >= 1000000000L) {
            step.tv_sec += 1;
            step.tv_nsec -= 1000000000L;
        }
        if (d.infinite || step.tv_sec < until.tv_sec || (step.tv_sec == until.tv_sec && step.tv_nsec < until.tv_nsec)) {
            until = step;
            capped = true;
        }
    }
    const timespec* limit = (d.infinite && !capped) ? nullptr : &until;
    long r;
    if (waits.empty()) {
        r = limit ? clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, limit, nullptr) : pause();
        if (r != 0 && r != EINTR) {
            *err = static_cast<int>(r);
            return false;
        }
        r = -1;
        errno = ETIMEDOUT;
    } else {
        for (auto& m : set)
            if (m.kind == Kind::Semaphore && !m.ready) m.page->semaphore.waiters.fetch_add(1);
        r = syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(waits.size()), 0u, limit, CLOCK_MONOTONIC);
        const int e = errno;
        for (auto& m : set)
            if (m.kind == Kind::Semaphore && !m.ready) m.page->semaphore.waiters.fetch_sub(1);
        errno = e;
    }
    if (r < 0 && errno == ETIMEDOUT) return capped && !Passed(d);
    if (r < 0 && errno != EAGAIN && errno != EINTR) *err = errno;
    return !Passed(d);
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const Handle* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    const bool all = waitAll != FALSE;
    std::vector<MultiEntry> set(count);
    bool hasMutex = false;
    for (DWORD i = 0; i < count; ++i) {
        auto rec = Lookup(handles[i]);
        if (!rec || rec->obj->kind == Kind::Mapping) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        for (DWORD j = 0; all && j < i; ++j)
            if (set[j].rec->obj == rec->obj) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        set[i].page = rec->obj->page;
        set[i].kind = rec->obj->kind;
        set[i].gen0 = set[i].page->event.word.load() >> 1;
        hasMutex = hasMutex || set[i].kind == Kind::Mutex;
        set[i].rec = std::move(rec);
    }
    const Deadline d = MakeDeadline(milliseconds);
    for (bool last = false;; ) {
        if (!all) {
            for (DWORD i = 0; i < count; ++i) {
                const DWORD r = TryOne(set[i], false);
                if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return r + i;
                if (r == WAIT_FAILED) return WAIT_FAILED;
            }
        } else {
            DWORD result = WAIT_OBJECT_0;
            DWORD taken = 0;
            DWORD r = WAIT_OBJECT_0;
            for (; taken < count; ++taken) {
                r = TryOne(set[taken], true);
                if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) break;
                if (r == WAIT_ABANDONED && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + taken;
            }
            if (taken == count) return result;
            for (DWORD j = 0; j < count; ++j) set[j].ready = j < taken;
            for (DWORD j = taken; j-- > 0;) UndoOne(set[j]);
            if (r == WAIT_FAILED) return WAIT_FAILED;
        }
        if (milliseconds == 0 || last) return WAIT_TIMEOUT;
        int err = 0;
        // One last look after the deadline: a change may have raced with it.
        last = !SleepOnSet(set, d, hasMutex, &err);
        if (err != 0) return Fail(ErrorFromErrno(err), WAIT_FAILED);
    }
}

BOOL CloseHandle(Handle h) {
    std::shared_ptr<HandleRec> rec;
    {
        auto& t = Handles();
        std::unique_lock<std::shared_mutex> g(t.lock);
        auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
        if (!h || h == INVALID_HANDLE_VALUE || it == t.map.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
        rec = std::move(it->second);
        t.map.erase(it);
    }
    NameRef name;
    if (rec->obj->global) name = rec->obj->name;
    rec.reset();
    SweepPinned();
    RemoveIfUnheld(name);
    return TRUE;
}

}  // namespace plat
