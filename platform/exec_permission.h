// Exec permission events (fanotify FAN_OPEN_EXEC_PERM): the kernel holds an
// exec (and the open of the ELF interpreter it names) until the listener
// answers, and hands over the file it opened. The wait is killable only: its
// user can neither continue nor trace the program past it. Closing the group
// lets every waiting exec through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace plat {

class ExecPermissionEvents {
public:
    // Opens the group (root only); false with the reason when the kernel
    // has no permission events or refuses them.
    bool Open(std::string& why);
    void Close() { group_.reset(); }
    bool valid() const { return group_.valid(); }
    // Readable (poll POLLIN) when events wait.
    int fd() const { return group_.get(); }

    // Marks the mount at `path` (the topmost one there), or the whole
    // filesystem holding it, in every mount namespace.
    bool MarkMount(const std::string& path, std::string& why);
    bool MarkFilesystem(const std::string& path, std::string& why);

    struct Event {
        UniqueFd file;  // the file the kernel opened for the exec
        pid_t pid = 0;  // the process that execs (0: not visible here)
    };
    // Up to `most` waiting events, without waiting; empty when none waits or
    // the read failed (`failed` set; the kernel then denied the exec it could
    // not hand over).
    std::vector<Event> Read(std::size_t most, bool& failed);
    // Lets the exec go on, or makes it fail with EPERM.
    void Answer(int file, bool allow);

private:
    UniqueFd group_;
};

// The path of an open file as this process sees it ("" when unknown); a file
// removed since shows the kernel's " (deleted)" mark.
std::string OpenFilePath(int fd);

}  // namespace plat
