/*
 * The name settles the first question where it can, and the file is read only when it does not.
 * The drive is found by scanning the whole table.
 */
#include "clients/dorvzezizavazorov_consumer/path_tests.h"

#include <unistd.h>

#include <cerrno>

#include "channels/agent_utils.h"

int ExecutableAt(int fd, std::string_view path) {
    if (HasExecutableExtension(path)) return 1;
    unsigned char head[4] = {};
    ssize_t n;
    do {
        // Reading at offset 0 with pread leaves the position of `fd` as the caller had it.
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return HasExecutableMagic(head, static_cast<std::size_t>(n)) ? 1 : 0;
}

bool OnFixedDrive(const DriveInfoTable& drives, const std::string& path) {
    std::size_t best = 0;
    bool fixed = false;
    for (const auto& e : drives) {
        const std::string& root = e.driveLetter;
        // With roots "/" and "/mnt/a/", the path "/mnt/a/x" matches both and length 7 beats 1 in
        // either table order; of equal roots the first entry counts.
        if (e.driveType == drive_init_enum || root.empty() || root.size() <= best || path.compare(0, root.size(), root) != 0)
            continue;
        best = root.size();
        fixed = e.driveType == drive_fixed;
    }
    return fixed;
}
