// Pieces shared by the directory watch back-ends (not for callers outside platform/).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/unique_fd.h"

namespace plat::watch_detail {

// Walks a tree below a root without following symlinks or entering another
// mount (another device, or a mount point listed in the mount table). Each
// folder is opened relative to its parent's descriptor, so depth does not
// matter; at most one descriptor per level of the folder being read is open.
class TreeScanner {
public:
    // rootAbs ends in "/". False when the root is not a directory.
    bool Init(const std::string& rootAbs);
    // Calls onDir(rel, fd) for the folder startFd (named startRel) and each
    // folder below it; fd is an O_PATH descriptor of the folder, valid during
    // the call. A false answer skips that folder's contents. onFile(rel) gets
    // every regular file and symlink, with the descriptor of the folder that
    // lists it (valid during the call). Folders that cannot be opened or read go
    // to onFailed(rel, errno) when given (EMFILE when descriptors ran out).
    void Walk(int startFd, const std::string& startRel,
              const std::function<bool(const std::string&, int)>& onDir,
              const std::function<void(const std::string&, int)>& onFile,
              const std::function<void(const std::string&, int)>& onFailed) const;
    std::string Abs(const std::string& rel) const { return root_ + rel; }
    // Opens the root by its name, O_PATH; invalid when that name no longer
    // leads to the folder the scanner was set up on.
    UniqueFd OpenRoot() const;
    // Opens folder rel below the root one name at a time, O_PATH, following no link.
    UniqueFd OpenBelow(const std::string& rel) const;

private:
    friend class TreeWalk;
    // A folder of the watched filesystem that is no mount point of another.
    bool Inside(int fd, const std::string& rel) const;

    std::string root_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::set<std::string> mountPoints_;  // absolute, below the root, without trailing "/"
};

// One walk of a TreeScanner that can stop after a number of entries and go
// on later, so a big folder is taken a piece at a time. A folder is handed
// to onDir (where a watch is added) before it is listed, so a file made in it
// while the walk waits is reported by the watch if the listing misses it.
class TreeWalk {
public:
    using OnDir = std::function<bool(const std::string&, int)>;
    using OnFile = std::function<void(const std::string&, int)>;
    using OnFailed = std::function<void(const std::string&, int)>;

    // Keeps its own descriptor of startFd.
    TreeWalk(const TreeScanner& scan, int startFd, std::string startRel);
    // Keeps no descriptor until it begins: the folder is opened by its name
    // then, one name at a time from the root, following no link.
    TreeWalk(const TreeScanner& scan, std::string startRel);
    ~TreeWalk();
    TreeWalk(TreeWalk&& other) noexcept;
    TreeWalk& operator=(TreeWalk&& other) noexcept;
    TreeWalk(const TreeWalk&) = delete;

    // Goes on for at most `budget` entries (files and folders); returns how
    // many were taken. The callbacks are those of TreeScanner::Walk.
    size_t Step(size_t budget, const OnDir& onDir, const OnFile& onFile, const OnFailed& onFailed);
    bool done() const { return !listing_ && stack_.empty(); }
    // Leaves out what lies at or below rel (renamed or gone: walked again
    // under its new name, if any).
    void Forget(const std::string& rel);

private:
    // A folder still to read holds its parent's descriptor, shared with its
    // siblings, so only the folders on the way down stay open.
    struct Pending {
        // For the start folder: the folder itself, or none when it is opened by name.
        std::shared_ptr<const UniqueFd> parent;
        std::string name;  // empty for the start folder
        std::string rel;
    };
    void CloseListing();

    const TreeScanner* scan_;
    std::vector<Pending> stack_;
    std::shared_ptr<const UniqueFd> dir_;  // the folder being listed
    DIR* listing_ = nullptr;
    std::string rel_;
};

// The walks of folders that appeared, a piece at a time, each walk that is
// not done after its piece going behind the others, so a small folder that
// appears during a big one's walk is not held up by it. Only a walk that has
// begun keeps descriptors.
class PieceWalks {
public:
    // Walks the folder named rel after what is queued; a walk queued before
    // at or below rel is left out, this one covers it.
    void Add(const TreeScanner& scan, const std::string& rel);
    void Forget(const std::string& rel);
    void Step(size_t budget, const TreeWalk::OnDir& onDir, const TreeWalk::OnFile& onFile,
              const TreeWalk::OnFailed& onFailed);
    bool empty() const { return walks_.empty(); }
    // The folders added since the last call.
    std::vector<std::string> TakeBegun() { return std::exchange(begun_, {}); }

private:
    std::deque<TreeWalk> walks_;
    std::vector<std::string> begun_;
};

// True when rel is `at` or lies below it ("" holds everything).
inline bool AtOrBelow(const std::string& rel, const std::string& at) {
    return at.empty() || rel == at || (rel.size() > at.size() && rel[at.size()] == '/' && rel.compare(0, at.size(), at) == 0);
}

// Opens folder `name` of parent folder `dir` as O_PATH, following no link.
UniqueFd OpenChildFolder(int dir, const std::string& name);
// "/proc/self/fd/N": names the open file itself, however deep it lies.
std::string FdPath(int fd);

// "a" + "b" -> "a/b"; "" + "b" -> "b".
inline std::string JoinRel(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// True when path is the mount point of a whole filesystem (not a bind mount of a part).
bool IsWholeFilesystemMount(const std::string& path);

// Reads what a non-blocking notification fd has queued, up to about 1 MiB,
// handing each chunk (aligned for the kernel's event structs) to onChunk.
// False on a read error or when onChunk returns false.
bool ReadQueued(int fd, const std::function<bool(const char* data, size_t n)>& onChunk);

// Back-end W has a constructor taking the root and int Open() returning an errno value or 0.
template <typename W>
std::unique_ptr<DirectoryWatch> OpenBackend(const std::string& rootAbs, int* error) {
    auto w = std::make_unique<W>(rootAbs);
    if (int err = w->Open()) {
        if (error) *error = err;
        return nullptr;
    }
    return w;
}

std::unique_ptr<DirectoryWatch> OpenInotifyWatch(const std::string& rootAbs, int* error);
std::unique_ptr<DirectoryWatch> OpenFanotifyWatch(const std::string& rootAbs, int* error);

}  // namespace plat::watch_detail
