// Recursive inotify: one watch per folder, added as folders appear.
//
// No path is handed to the kernel, so depth does not matter: each watched
// folder below the root keeps an O_PATH descriptor; a folder is opened one
// name at a time (no link followed), relative to its parent or, when the
// walk of a folder that appeared begins, from the root, and watched through
// "/proc/self/fd/N", which is the folder itself. Records are named from the
// folder's stored path. The root keeps no descriptor and is opened by name
// (checked to be the same folder) when needed: a held descriptor would keep
// its removal from being reported. For the same reason a removed subfolder is
// let go on the parent's delete record, not on its own.
//
// Descriptors: the soft limit of open files is raised to the hard limit at
// open, and the watches of the process keep at most that limit less a
// reserve (a quarter of it, at most 256) for the rest of the program. A
// folder whose descriptor cannot be had (EMFILE, ENFILE) is not watched and
// is counted and named like one refused by the watch limit.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/directory_watch_backend.h"

namespace plat::watch_detail {
namespace {

// No IN_DONT_FOLLOW: "/proc/self/fd/N" is a link to the folder itself.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Descriptors kept by all inotify watches of the process, and their share.
std::atomic<size_t> g_kept{0};
std::atomic<size_t> g_share{0};

void RaiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
    }
    const size_t limit = rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX / 2 : static_cast<size_t>(rl.rlim_cur);
    g_share = limit - std::min<size_t>(256, limit / 4);
}

class InotifyWatch final : public DirectoryWatch {
public:
    explicit InotifyWatch(const std::string& root) : DirectoryWatch(root, WatchBackend::Inotify) {}
    ~InotifyWatch() override {
        if (fd_ >= 0) close(fd_);
        for (const auto& [wd, w] : watched_)
            if (w.fd.ok()) --g_kept;
    }

    int Open() {
        if (!scan_.Init(root_)) return ENOTDIR;
        RaiseDescriptorLimit();
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return errno;
        const UniqueFd root = scan_.OpenRoot();
        if (!root.ok()) return errno;
        if (!AddWatch("", root.get())) return errno ? errno : EACCES;
        rootWd_ = pathWd_[""];
        AddTree(root.get(), "");
        return 0;
    }

protected:
    int EventFd() const override { return fd_; }

    WatchStatus Drain(std::vector<FileNotifyInformation>& out) override {
        bool overflow = false;
        bool failed = false;
        bool ok = ReadQueued(fd_, [&](const char* data, size_t n) {
            for (const char* p = data; p < data + n;) {
                auto* ev = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                Handle(*ev, out, overflow, failed);
            }
            return true;
        });
        if (!ok) return WatchStatus::Failed;
        FlushPendingMove(out);
        if (failed) return WatchStatus::Failed;
        if (overflow) {
            Rewatch();
            return WatchStatus::Overflow;
        }
        return WatchStatus::Changes;
    }

    // Each folder is watched before it is listed: what is made in it while
    // the walk waits between pieces comes as a change record.
    void WalkPiece(std::vector<FileNotifyInformation>& out, size_t budget) override {
        walks_.Step(
            budget, [this](const std::string& d, int fd) { return AddWatch(d, fd); },
            [&out](const std::string& f, int) { out.push_back({FILE_ACTION_ADDED, f}); },
            [this](const std::string& d, int err) {
                // Gone since it was listed: nothing there to watch.
                if (err != ENOENT) NoteUnwatched(d, err);
            });
    }
    bool Walking() const override { return !walks_.empty(); }
    std::vector<std::string> BegunWalks() override { return walks_.TakeBegun(); }
    void AddWalk(const std::string& rel) override { walks_.Add(scan_, rel); }

private:
    struct PendingMove {
        uint32_t cookie;
        std::string rel;
        bool dir;
    };
    struct Watched {
        std::string rel;
        UniqueFd fd;  // O_PATH; none for the root
    };

    // Watches folder `dir`, named rel.
    bool AddWatch(const std::string& rel, int dir) {
        errno = 0;
        const int wd = inotify_add_watch(fd_, FdPath(dir).c_str(), kMask);
        if (wd < 0) {
            NoteUnwatched(rel, errno);
            return false;
        }
        auto [it, fresh] = watched_.try_emplace(wd);
        if (fresh && !rel.empty()) {
            const bool room = g_kept < g_share;
            if (room) it->second.fd.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
            if (!it->second.fd.ok()) {
                const int err = room ? errno : EMFILE;
                inotify_rm_watch(fd_, wd);
                watched_.erase(it);
                NoteUnwatched(rel, err);
                return false;
            }
            ++g_kept;
        }
        if (seen_) seen_->insert(wd);
        if (!fresh && it->second.rel != rel) {
            // Seen before under another name (a rename whose records were lost).
            const auto back = pathWd_.find(it->second.rel);
            if (back != pathWd_.end() && back->second == wd) pathWd_.erase(back);
        }
        it->second.rel = rel;
        const auto [named, first] = pathWd_.try_emplace(rel, wd);
        if (!first && named->second != wd) {
            // The name held another folder, removed since: its record is still queued.
            const int old = named->second;
            named->second = wd;
            if (Gone(old)) Unwatch(old);
        }
        return true;
    }

    // Watches folder `dir`, named rel, and every folder below it.
    void AddTree(int dir, const std::string& rel) {
        scan_.Walk(
            dir, rel, [this](const std::string& d, int fd) { return AddWatch(d, fd); }, {},
            [this](const std::string& d, int err) { NoteUnwatched(d, err); });
    }

    // After lost records: watches what is there now and lets go of folders
    // that are no longer reached.
    void Rewatch() {
        const UniqueFd root = scan_.OpenRoot();
        if (!root.ok()) return;  // the root's own removal record follows
        std::unordered_set<int> seen;
        seen_ = &seen;
        AddTree(root.get(), "");
        seen_ = nullptr;
        std::vector<int> stale;
        for (const auto& [wd, w] : watched_)
            if (wd != rootWd_ && !seen.count(wd)) stale.push_back(wd);
        for (int wd : stale) Unwatch(wd);
    }

    // True when the watched folder has been removed.
    bool Gone(int wd) const {
        const auto it = watched_.find(wd);
        if (it == watched_.end() || !it->second.fd.ok()) return false;
        struct stat st{};
        return fstat(it->second.fd.get(), &st) != 0 || st.st_nlink == 0;
    }

    // Forgets a watch the kernel has dropped or is told to drop.
    void Forget(std::unordered_map<int, Watched>::iterator it) {
        const auto back = pathWd_.find(it->second.rel);
        if (back != pathWd_.end() && back->second == it->first) pathWd_.erase(back);
        if (it->second.fd.ok()) --g_kept;
        watched_.erase(it);
    }

    void Unwatch(int wd) {
        const auto it = watched_.find(wd);
        if (it == watched_.end()) return;
        inotify_rm_watch(fd_, wd);
        Forget(it);
    }

    template <typename Fn>
    void ForSubtree(const std::string& rel, Fn fn) {
        std::vector<std::pair<std::string, int>> hit;
        for (auto it = pathWd_.lower_bound(rel); it != pathWd_.end(); ++it) {
            const std::string& p = it->first;
            if (p != rel && p.rfind(rel + "/", 0) != 0) {
                if (p.compare(0, rel.size(), rel) != 0) break;
                continue;  // "a-b" sorts between "a" and "a/"
            }
            hit.emplace_back(p, it->second);
        }
        for (auto& [p, wd] : hit) fn(p, wd);
    }

    void RenameTree(const std::string& from, const std::string& to) {
        walks_.Forget(from);
        ForSubtree(from, [&](const std::string& p, int wd) {
            std::string moved = to + p.substr(from.size());
            pathWd_.erase(p);
            pathWd_[moved] = wd;
            if (const auto w = watched_.find(wd); w != watched_.end()) w->second.rel = moved;
        });
    }

    void DropTree(const std::string& rel) {
        walks_.Forget(rel);
        ForSubtree(rel, [&](const std::string&, int wd) { Unwatch(wd); });
    }

    void FlushPendingMove(std::vector<FileNotifyInformation>& out) {
        if (!pending_) return;
        if (pending_->dir) {
            DropTree(pending_->rel);
        } else {
            out.push_back({FILE_ACTION_REMOVED, pending_->rel});
        }
        pending_.reset();
    }

    void Handle(const inotify_event& ev, std::vector<FileNotifyInformation>& out, bool& overflow, bool& failed) {
        if (ev.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        if (ev.mask & IN_IGNORED) {
            if (ev.wd == rootWd_) failed = true;
            const auto it = watched_.find(ev.wd);
            if (it != watched_.end()) Forget(it);
            return;
        }
        if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
            failed = true;
            return;
        }
        const auto it = watched_.find(ev.wd);
        if (it == watched_.end() || ev.len == 0) return;
        const std::string rel = JoinRel(it->second.rel, ev.name);
        const bool dir = ev.mask & IN_ISDIR;

        if (pending_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_->cookie)) FlushPendingMove(out);
        if (ev.mask & IN_MOVED_FROM) {
            pending_ = PendingMove{ev.cookie, rel, dir};
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            if (pending_) {
                if (dir) {
                    // What the folder holds is looked at again under its new
                    // name: names seen before the move lead nowhere now, and
                    // a folder moved before it was watched is watched now.
                    // The walk watches each folder it reaches, by its name
                    // then: until then the listing finds what is made there.
                    RenameTree(pending_->rel, rel);
                    pending_.reset();
                    walks_.Add(scan_, rel);
                    return;
                } else {
                    out.push_back({FILE_ACTION_RENAMED_OLD_NAME, pending_->rel});
                    out.push_back({FILE_ACTION_RENAMED_NEW_NAME, rel});
                }
                pending_.reset();
            } else if (dir) {
                walks_.Add(scan_, rel);
            } else {
                out.push_back({FILE_ACTION_ADDED, rel});
            }
            return;
        }
        if (ev.mask & IN_CREATE) {
            if (dir) {
                walks_.Add(scan_, rel);
            } else {
                out.push_back({FILE_ACTION_ADDED, rel});
            }
        }
        if (dir) {
            if (ev.mask & IN_DELETE) {
                const auto named = pathWd_.find(rel);
                if (named != pathWd_.end() && Gone(named->second)) DropTree(rel);
            }
            return;
        }
        if (ev.mask & IN_CLOSE_WRITE) out.push_back({FILE_ACTION_MODIFIED, rel});
        if (ev.mask & IN_DELETE) out.push_back({FILE_ACTION_REMOVED, rel});
    }

    int fd_ = -1;
    int rootWd_ = -1;
    TreeScanner scan_;
    std::unordered_map<int, Watched> watched_;  // by watch descriptor
    std::map<std::string, int> pathWd_;
    std::optional<PendingMove> pending_;
    std::unordered_set<int>* seen_ = nullptr;  // while Rewatch walks
    PieceWalks walks_;  // of folders that appeared
};

}  // namespace

std::unique_ptr<DirectoryWatch> OpenInotifyWatch(const std::string& rootAbs, int* error) {
    return OpenBackend<InotifyWatch>(rootAbs, error);
}

}  // namespace plat::watch_detail
