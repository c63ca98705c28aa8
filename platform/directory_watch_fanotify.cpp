// fanotify on the whole filesystem: events carry the parent directory's file
// handle and the entry name; the handle is turned into a path (cached) and
// events outside the root are dropped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/directory_watch_backend.h"

namespace plat::watch_detail {
namespace {

constexpr uint64_t kEvents = FAN_CREATE | FAN_DELETE | FAN_CLOSE_WRITE | FAN_ONDIR;
// Directory paths remembered by handle; the cache is dropped whole when it grows past this.
constexpr size_t kMaxCachedDirs = 16384;

struct NamedDir {
    std::string handleKey;
    const file_handle* handle = nullptr;
    std::string name;
};

class FanotifyWatch final : public DirectoryWatch {
public:
    explicit FanotifyWatch(const std::string& root)
        : DirectoryWatch(root, WatchBackend::Fanotify),
          base_(root.size() > 1 ? root.substr(0, root.size() - 1) : root) {}
    ~FanotifyWatch() override {
        if (fd_ >= 0) close(fd_);
        if (mountFd_ >= 0) close(mountFd_);
    }

    int Open() {
        if (!scan_.Init(root_)) return ENOTDIR;
        mountFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mountFd_ < 0) return errno;
        // A queue without a limit where the kernel grants one, so a burst
        // loses nothing.
        const unsigned init = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
        fd_ = fanotify_init(init | FAN_UNLIMITED_QUEUE, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fd_ < 0 && errno == EPERM) fd_ = fanotify_init(init, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fd_ < 0) return errno;
        const unsigned flags = FAN_MARK_ADD | FAN_MARK_FILESYSTEM;
        if (fanotify_mark(fd_, flags, kEvents | FAN_RENAME, AT_FDCWD, root_.c_str()) == 0) return 0;
        // Kernels before FAN_RENAME report the two halves of a rename unpaired.
        if (errno == EINVAL && fanotify_mark(fd_, flags, kEvents | FAN_MOVED_FROM | FAN_MOVED_TO, AT_FDCWD,
                                             root_.c_str()) == 0) {
            return 0;
        }
        return errno;
    }

protected:
    int EventFd() const override { return fd_; }

    WatchStatus Drain(std::vector<FileNotifyInformation>& out) override {
        bool overflow = false;
        bool ok = ReadQueued(fd_, [&](const char* data, size_t n) {
            auto* meta = reinterpret_cast<const fanotify_event_metadata*>(data);
            for (auto len = static_cast<ssize_t>(n); FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
                if (meta->vers != FANOTIFY_METADATA_VERSION) return false;
                if (meta->fd >= 0) close(meta->fd);
                if (meta->mask & FAN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                Handle(*meta, out);
            }
            return true;
        });
        if (!ok) return WatchStatus::Failed;
        // A folder that could not be named (descriptors or memory ran out)
        // loses its records as an overflow does.
        overflow = std::exchange(unresolved_, false) || overflow;
        return overflow ? WatchStatus::Overflow : WatchStatus::Changes;
    }

    // The filesystem mark reports what is made in a folder while its walk
    // waits between pieces.
    void WalkPiece(std::vector<FileNotifyInformation>& out, size_t budget) override {
        walks_.Step(
            budget, [](const std::string&, int) { return true; },
            [&out](const std::string& f, int) { out.push_back({FILE_ACTION_ADDED, f}); }, {});
    }
    bool Walking() const override { return !walks_.empty(); }
    std::vector<std::string> BegunWalks() override { return walks_.TakeBegun(); }
    void AddWalk(const std::string& rel) override { walks_.Add(scan_, rel); }

private:
    // Path of a directory below the root relative to it ("" for the root),
    // nothing when it lies outside the root or no longer exists.
    std::optional<std::string> RelDir(const NamedDir& d) {
        auto it = dirs_.find(d.handleKey);
        if (it == dirs_.end()) {
            bool lost = false;
            auto rel = Resolve(d.handle, &lost);
            if (lost) {
                unresolved_ = true;
                return std::nullopt;
            }
            if (dirs_.size() >= kMaxCachedDirs) dirs_.clear();
            it = dirs_.emplace(d.handleKey, std::move(rel)).first;
        }
        return it->second;
    }

    UniqueFd OpenHandle(const file_handle* h) const {
        // The handle inside the event is not aligned; open_by_handle_at wants a real struct.
        std::vector<unsigned char> copy(sizeof(file_handle) + h->handle_bytes);
        std::memcpy(copy.data(), h, copy.size());
        return UniqueFd(open_by_handle_at(mountFd_, reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC));
    }

    // `lost`: the folder could not be named for want of a resource, not
    // because it is gone or lies outside the root.
    std::optional<std::string> Resolve(const file_handle* h, bool* lost) {
        const UniqueFd fd = OpenHandle(h);
        if (!fd.ok()) {
            *lost = errno != ESTALE && errno != ENOENT;
            return std::nullopt;
        }
        char path[PATH_MAX];
        ssize_t n = readlink(FdPath(fd.get()).c_str(), path, sizeof path);
        // Deeper than the kernel names in one go: found by walking up.
        if (n < 0 && errno == ENAMETOOLONG) return WalkUp(fd.get());
        if (n < 0) *lost = errno != ENOENT;
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return std::nullopt;
        std::string p(path, static_cast<size_t>(n));
        if (p.size() > 10 && p.compare(p.size() - 10, 10, " (deleted)") == 0) return std::nullopt;
        if (base_ == "/") return p == "/" ? std::string() : p.substr(1);
        if (p == base_) return std::string();
        if (p.rfind(base_ + "/", 0) == 0) return p.substr(base_.size() + 1);
        return std::nullopt;
    }

    // Path of directory `fd` relative to the root, built from the names
    // each parent holds for it; nothing when the walk leaves the root.
    std::optional<std::string> WalkUp(int fd) const {
        struct stat root {};
        struct stat cur {};
        if (fstat(mountFd_, &root) != 0 || fstat(fd, &cur) != 0) return std::nullopt;
        std::vector<std::string> names;
        int dir = dup(fd);
        for (int depth = 0; dir >= 0 && depth < 65536; ++depth) {
            if (cur.st_dev == root.st_dev && cur.st_ino == root.st_ino) {
                close(dir);
                std::string rel;
                for (auto it = names.rbegin(); it != names.rend(); ++it) rel += (rel.empty() ? "" : "/") + *it;
                return rel;
            }
            const int parent = openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(dir);
            dir = parent;
            struct stat up {};
            if (dir < 0 || fstat(dir, &up) != 0 || up.st_dev != cur.st_dev || (up.st_ino == cur.st_ino)) break;
            std::optional<std::string> name;
            if (DIR* d = fdopendir(dup(dir))) {
                while (const dirent* e = readdir(d)) {
                    if (e->d_ino != cur.st_ino || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                    name = e->d_name;
                    break;
                }
                closedir(d);
            }
            if (!name) break;
            names.push_back(*name);
            cur = up;
        }
        if (dir >= 0) close(dir);
        return std::nullopt;
    }

    std::optional<std::string> RelPath(const std::optional<NamedDir>& d) {
        if (!d) return std::nullopt;
        auto dir = RelDir(*d);
        if (!dir) return std::nullopt;
        return JoinRel(*dir, d->name);
    }

    void Handle(const fanotify_event_metadata& meta, std::vector<FileNotifyInformation>& out) {
        std::optional<NamedDir> plain, from, to;
        const char* p = reinterpret_cast<const char*>(&meta) + meta.metadata_len;
        const char* end = reinterpret_cast<const char*>(&meta) + meta.event_len;
        while (p + sizeof(fanotify_event_info_header) <= end) {
            fanotify_event_info_header hdr;
            std::memcpy(&hdr, p, sizeof hdr);
            if (hdr.len < sizeof hdr || p + hdr.len > end) break;
            if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
                auto* h = reinterpret_cast<const file_handle*>(fid->handle);
                const char* hb = reinterpret_cast<const char*>(fid->handle);
                const size_t hlen = sizeof(file_handle) + h->handle_bytes;
                if (hb + hlen < end && hb + hlen <= p + hdr.len) {
                    NamedDir d;
                    d.handleKey.assign(hb, hlen);
                    d.handle = h;
                    d.name.assign(hb + hlen, strnlen(hb + hlen, static_cast<size_t>(p + hdr.len - (hb + hlen))));
                    if (hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
                        from = std::move(d);
                    } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                        to = std::move(d);
                    } else {
                        plain = std::move(d);
                    }
                }
            }
            p += hdr.len;
        }
        const bool dir = meta.mask & FAN_ONDIR;

        if (meta.mask & FAN_RENAME) {
            auto oldRel = RelPath(from);
            auto newRel = RelPath(to);
            if (dir) {
                dirs_.clear();  // cached paths below it are stale now
                // Moved in, or moved within: what it holds is looked at
                // again under its new name.
                if (oldRel) walks_.Forget(*oldRel);
                if (newRel) walks_.Add(scan_, *newRel);
            } else if (oldRel && newRel) {
                out.push_back({FILE_ACTION_RENAMED_OLD_NAME, *oldRel});
                out.push_back({FILE_ACTION_RENAMED_NEW_NAME, *newRel});
            } else if (newRel) {
                out.push_back({FILE_ACTION_ADDED, *newRel});
            } else if (oldRel) {
                out.push_back({FILE_ACTION_REMOVED, *oldRel});
            }
        }
        if (!(meta.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO))) return;
        auto rel = RelPath(plain);
        if (dir) {
            if (meta.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE)) dirs_.clear();
            if ((meta.mask & (FAN_MOVED_FROM | FAN_DELETE)) && rel) walks_.Forget(*rel);
            if ((meta.mask & FAN_MOVED_TO) && rel) walks_.Add(scan_, *rel);
            return;
        }
        if (!rel) return;
        if (meta.mask & FAN_MOVED_FROM) out.push_back({FILE_ACTION_RENAMED_OLD_NAME, *rel});
        if (meta.mask & FAN_MOVED_TO) out.push_back({FILE_ACTION_RENAMED_NEW_NAME, *rel});
        if (meta.mask & FAN_CREATE) out.push_back({FILE_ACTION_ADDED, *rel});
        if (meta.mask & FAN_CLOSE_WRITE) out.push_back({FILE_ACTION_MODIFIED, *rel});
        if (meta.mask & FAN_DELETE) out.push_back({FILE_ACTION_REMOVED, *rel});
    }

    int fd_ = -1;
    int mountFd_ = -1;
    std::string base_;  // root without its trailing "/" ("/" stays)
    TreeScanner scan_;
    std::unordered_map<std::string, std::optional<std::string>> dirs_;
    bool unresolved_ = false;  // a folder of this read could not be named
    PieceWalks walks_;  // of folders that appeared
};

}  // namespace

std::unique_ptr<DirectoryWatch> OpenFanotifyWatch(const std::string& rootAbs, int* error) {
    return OpenBackend<FanotifyWatch>(rootAbs, error);
}

}  // namespace plat::watch_detail
