/*
 * Tests for writers by briefly taking a read lease; the answer holds only for that moment.
 */
#include "platform/file_use.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace plat {

namespace {

// SIGIO's default action ends the process, so it is replaced once; a handler already installed
// stays.
void IgnoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old{};
        if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign{};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGIO, &ign, nullptr);
        }
    });
}

}  // namespace

FileWriteUse QueryFileWriteUse(const std::string& path) {
    // O_NONBLOCK: never wait for another holder's lease break.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FileWriteUse::Unknown;
    const FileWriteUse use = QueryFileWriteUse(fd);
    ::close(fd);
    return use;
}

FileWriteUse QueryFileWriteUse(int fd) {
    IgnoreLeaseBreakSignal();
    FileWriteUse use = FileWriteUse::Unknown;
    // The lease is given back at once, so a later writer need not wait for it to be broken. Only
    // EAGAIN counts as a writer; other errors leave Unknown.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        use = FileWriteUse::Idle;
    } else if (errno == EAGAIN) {
        use = FileWriteUse::Writing;
    }
    return use;
}

}  // namespace plat
