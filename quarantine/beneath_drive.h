// Files on a drive reached the way root can trust: from a descriptor of the
// drive root, one folder at a time, never through a link, never off the
// drive's filesystem. The path given is only a name; a folder swapped for a
// link anywhere along it makes the open fail instead of leading elsewhere.
// Depth does not matter: no call ever resolves more than one component.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace kelvara::quarantine {

using UniqueFd = plat::UniqueFd;

// Roots of the machine's drive table now (programs without a table of
// their own built at start-up).
std::vector<std::string> MachineDriveRoots();

// The root among `roots` (each ending in "/") with the longest match for
// `path`; nullopt when the path lies on none or names the root itself.
std::optional<std::string> DriveRootOf(const std::vector<std::string>& roots, std::string_view path);

// The folder that holds a path's last component, opened beneath its drive.
struct BeneathParent {
    UniqueFd dir;
    std::string name;  // last component
    dev_t dev = 0;     // the drive root's filesystem
    std::string root;  // the drive root it was reached beneath
};

// Opens a drive root (O_PATH): never through a link at the root itself.
UniqueFd OpenDriveRoot(const std::string& root);
// Whether the name of drive root `root` (with or without its final "/") is
// a symbolic link.
bool IsLinkAtDriveRoot(const std::string& root);

// Opens the folder of `path` beneath the drive root `root`; nullopt (errno
// set) when a component is a link, "." or "..", not a folder, or on another
// filesystem.
std::optional<BeneathParent> OpenParentBeneath(const std::string& root, std::string_view path);

// openat2 of one name in `dir` refusing links and mount crossings.
int OpenNameBeneath(int dir, const std::string& name, int flags, mode_t mode = 0);

// Status of `path` (never followed) when it can be reached beneath a root of
// `roots`; nullopt otherwise.
std::optional<struct stat> StatBeneath(const std::vector<std::string>& roots, std::string_view path);

// Opens `path` for reading beneath a root of `roots`: a regular file on the
// root's filesystem only. -1 otherwise.
int OpenRegularBeneath(const std::vector<std::string>& roots, std::string_view path);

// "/proc/self/fd/<fd>": a short name of the opened file itself, for helpers
// that take a path.
std::string DescriptorPath(int fd);

}  // namespace kelvara::quarantine
