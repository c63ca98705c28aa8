// Pieces shared by the directory watch back-ends (not for callers outside platform/).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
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
    // every regular file and symlink. Folders that cannot be opened or read go
    // to onFailed(rel, errno) when given (EMFILE when descriptors ran out).
    void Walk(int startFd, const std::string& startRel,
              const std::function<bool(const std::string&, int)>& onDir,
              const std::function<void(const std::string&)>& onFile,
              const std::function<void(const std::string&, int)>& onFailed) const;
    std::string Abs(const std::string& rel) const { return root_ + rel; }
    // Opens the root by its name, O_PATH; invalid when that name no longer
    // leads to the folder the scanner was set up on.
    UniqueFd OpenRoot() const;

private:
    // A folder of the watched filesystem that is no mount point of another.
    bool Inside(int fd, const std::string& rel) const;

    std::string root_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::set<std::string> mountPoints_;  // absolute, below the root, without trailing "/"
};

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
