/*
 * Copies owner, group and permission bits from the live file to an open descriptor, or uses the
 * caller's effective ids and 0644 when no regular file has that name.
 */
#include "lists/live_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sysroot.h"

namespace kelvara::lists {

bool TakeLiveRights(int dirFd, const std::string& liveName, int fd) {
    struct stat live {};
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    mode_t mode = 0644;
    if (::fstatat(dirFd, liveName.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(live.st_mode)) {
        uid = live.st_uid;
        gid = live.st_gid;
        mode = live.st_mode & 0777;
    }
    if (gid_t group; (mode & 0004) == 0 && plat::KelvaraGroup(&group)) {
        gid = group;
        // A live 0600 becomes 0640 here.
        mode = (mode & 0700) | 0040;
    }
    const bool owned = ::fchown(fd, uid, gid) == 0;
    return ::fchmod(fd, mode) == 0 && owned;
}

}  // namespace kelvara::lists
