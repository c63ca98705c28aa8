// Root's holding folder on each drive, where an executable's name is taken
// before the file is removed. A user who can write a drive root can make any
// name there first, so the folder gets a name no one can guess, is made by
// root (0700) and is known afterwards by its identity (device, inode) as root
// remembers it, never by its name: a folder of that name that is not the one
// root made is someone else's. One the drive root's owner renamed is still
// found by its identity (they cannot move root's folder anywhere else: that
// takes write access to the folder itself). The folder is never empty: a
// file of root's is kept in it, so the drive root's owner cannot remove it
// (rmdir needs an empty folder, and they cannot empty root's 0700 folder).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kelvara::quarantine {

// The start of every holding folder's name; the rest is random.
inline constexpr std::string_view kHoldFolderPrefix = ".kelvara-hold-";
// Root's file kept in every holding folder; it is never a held file.
inline constexpr std::string_view kHoldKeepName = ".kelvara-keep";

class HoldingPlaces {
public:
    // `stateFile`: root's own file (no one else may write it) that keeps the
    // folders' identities across runs; empty: kept in memory only.
    explicit HoldingPlaces(std::string stateFile = {});

    // Root's holding folder at drive root `root` (with its final "/"),
    // opened O_PATH beneath the root and on its filesystem; made when the
    // drive has none. `path` becomes its path with a final "/".
    plat::UniqueFd Open(const std::string& root, std::string* path);
    // The same, but never makes one: the folder root made, wherever it is in
    // the drive root now.
    plat::UniqueFd Find(const std::string& root, std::string* path);
    // Whether `name`, directly in drive root `root`, is root's holding folder
    // (root's 0700 folder of the remembered identity).
    bool IsHoldingFolder(const std::string& root, std::string_view name);

private:
    struct Place {
        std::string name;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        bool kept = false;  // root's file is known to be in it
    };
    static bool Keep(int folder);
    plat::UniqueFd FindLocked(int rootFd, const std::string& root, std::string* path);
    void Load();
    void SaveLocked() const;

    std::mutex mu_;
    std::string file_;
    std::map<std::string, Place> places_;  // drive root -> its folder
};

}  // namespace kelvara::quarantine
