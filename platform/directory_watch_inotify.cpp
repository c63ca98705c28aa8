// Recursive inotify: one watch per directory, added as directories appear.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/directory_watch_backend.h"

namespace plat::watch_detail {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatch final : public DirectoryWatch {
public:
    explicit InotifyWatch(const std::string& root) : DirectoryWatch(root, WatchBackend::Inotify) {}
    ~InotifyWatch() override {
        if (fd_ >= 0) close(fd_);
    }

    int Open() {
        if (!scan_.Init(root_)) return ENOTDIR;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return errno;
        if (!AddWatch("")) return errno ? errno : EACCES;
        rootWd_ = pathWd_[""];
        AddTree("", nullptr);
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
            // Directories made while events were lost still need their watches.
            AddTree("", nullptr);
            return WatchStatus::Overflow;
        }
        return WatchStatus::Changes;
    }

private:
    struct PendingMove {
        uint32_t cookie;
        std::string rel;
        bool dir;
    };

    bool AddWatch(const std::string& rel) {
        errno = 0;
        int wd = inotify_add_watch(fd_, scan_.Abs(rel).c_str(), kMask);
        if (wd < 0) {
            NoteUnwatched(rel, errno);
            return false;
        }
        auto old = wdPath_.find(wd);
        if (old != wdPath_.end() && old->second != rel) pathWd_.erase(old->second);
        wdPath_[wd] = rel;
        pathWd_[rel] = wd;
        return true;
    }

    // Watches rel and every directory below it; with out, reports the files found.
    void AddTree(const std::string& rel, std::vector<FileNotifyInformation>* out) {
        scan_.Walk(
            rel, [this](const std::string& d) { return AddWatch(d); },
            [out](const std::string& f) {
                if (out) out->push_back({FILE_ACTION_ADDED, f});
            },
            [this](const std::string& d, int err) { NoteUnwatched(d, err); });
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
        ForSubtree(from, [&](const std::string& p, int wd) {
            std::string moved = to + p.substr(from.size());
            pathWd_.erase(p);
            pathWd_[moved] = wd;
            wdPath_[wd] = moved;
        });
    }

    void DropTree(const std::string& rel) {
        ForSubtree(rel, [&](const std::string& p, int wd) {
            inotify_rm_watch(fd_, wd);
            pathWd_.erase(p);
            wdPath_.erase(wd);
        });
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
            auto it = wdPath_.find(ev.wd);
            if (it != wdPath_.end()) {
                auto back = pathWd_.find(it->second);
                if (back != pathWd_.end() && back->second == ev.wd) pathWd_.erase(back);
                wdPath_.erase(it);
            }
            return;
        }
        if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
            failed = true;
            return;
        }
        auto it = wdPath_.find(ev.wd);
        if (it == wdPath_.end() || ev.len == 0) return;
        const std::string rel = JoinRel(it->second, ev.name);
        const bool dir = ev.mask & IN_ISDIR;

        if (pending_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_->cookie)) FlushPendingMove(out);
        if (ev.mask & IN_MOVED_FROM) {
            pending_ = PendingMove{ev.cookie, rel, dir};
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            if (pending_) {
                if (dir) {
                    RenameTree(pending_->rel, rel);
                } else {
                    out.push_back({FILE_ACTION_RENAMED_OLD_NAME, pending_->rel});
                    out.push_back({FILE_ACTION_RENAMED_NEW_NAME, rel});
                }
                pending_.reset();
            } else if (dir) {
                AddTree(rel, &out);
            } else {
                out.push_back({FILE_ACTION_ADDED, rel});
            }
            return;
        }
        if (ev.mask & IN_CREATE) {
            if (dir) {
                AddTree(rel, &out);
            } else {
                out.push_back({FILE_ACTION_ADDED, rel});
            }
        }
        if (dir) return;
        if (ev.mask & IN_CLOSE_WRITE) out.push_back({FILE_ACTION_MODIFIED, rel});
        if (ev.mask & IN_DELETE) out.push_back({FILE_ACTION_REMOVED, rel});
    }

    int fd_ = -1;
    int rootWd_ = -1;
    TreeScanner scan_;
    std::unordered_map<int, std::string> wdPath_;
    std::map<std::string, int> pathWd_;
    std::optional<PendingMove> pending_;
};

}  // namespace

std::unique_ptr<DirectoryWatch> OpenInotifyWatch(const std::string& rootAbs, int* error) {
    return OpenBackend<InotifyWatch>(rootAbs, error);
}

}  // namespace plat::watch_detail
