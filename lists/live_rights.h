// The owner, group and mode a file gets that is put in place of a live list
// or settings file in the installation directory, whoever puts it there: the
// live file's own, else root's 0644 as the agent writes lists. The desktop
// users must be able to read it: when others may not, the file goes to the
// group "kelvara" (when it exists), readable by that group.
#pragma once

#include <string>

namespace kelvara::lists {

// Gives the open file `fd` the rights of `liveName` (relative to dirFd, or a
// path with AT_FDCWD). False when the owner or mode could not be set.
bool TakeLiveRights(int dirFd, const std::string& liveName, int fd);

}  // namespace kelvara::lists
