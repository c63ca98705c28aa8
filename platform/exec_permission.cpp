/*
 * Listens for program starts through a fanotify group and lets each one go on or refuses it. Open
 * must succeed first, then marks choose the mounts or filesystems to watch. Read hands out the
 * waiting events, and each needs an Answer on the same group, since its exec stays blocked until
 * then.
 */
#include "platform/exec_permission.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace plat {

bool ExecPermissionEvents::Open(std::string& why) {
    // Permission events need a content class group. The non-blocking flag lets Read return on an
    // empty queue.
    group_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group_.valid()) {
        why = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

bool Mark(int group, unsigned kind, const std::string& path, std::string& why) {
    if (::fanotify_mark(group, FAN_MARK_ADD | kind, FAN_OPEN_EXEC_PERM, AT_FDCWD, path.c_str()) == 0) return true;
    why = "fanotify_mark " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool ExecPermissionEvents::MarkMount(const std::string& path, std::string& why) {
    return Mark(group_.get(), FAN_MARK_MOUNT, path, why);
}

bool ExecPermissionEvents::MarkFilesystem(const std::string& path, std::string& why) {
    return Mark(group_.get(), FAN_MARK_FILESYSTEM, path, why);
}

std::vector<ExecPermissionEvents::Event> ExecPermissionEvents::Read(std::size_t most, bool& failed) {
    failed = false;
    std::vector<Event> out;
    if (most == 0) return out;
    // Each event comes with a new descriptor: the buffer bounds how many.
    alignas(fanotify_event_metadata) char buf[64 * sizeof(fanotify_event_metadata)];
    // Whole events only: most = 3 leaves room for three, and anything above 64 is cut to the
    // buffer's 64.
    const std::size_t size = std::min(sizeof buf, most * sizeof(fanotify_event_metadata));
    ssize_t n;
    do n = ::read(group_.get(), buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EAGAIN only means that the queue is empty.
        failed = errno != EAGAIN;
        return out;
    }
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION) {
            failed = true;
            if (m->fd >= 0) ::close(m->fd);
            continue;
        }
        if (m->fd < 0) continue;  // an overflow notice: no exec waits on it
        Event e;
        // The event owns the descriptor from here on, so it is closed even when the event is not
        // handed out.
        e.file = UniqueFd(m->fd);
        e.pid = static_cast<pid_t>(m->pid);
        // Events without the exec bit are allowed at once and not returned.
        if (m->mask & FAN_OPEN_EXEC_PERM) out.push_back(std::move(e));
        else Answer(e.file.get(), true);
    }
    return out;
}

void ExecPermissionEvents::Answer(int file, bool allow) {
    // The kernel finds the waiting exec by this descriptor number, so answer while the event's
    // file is still open.
    const fanotify_response r{file, static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
    ssize_t n;
    // ENOENT: the exec is gone already (its process was killed).
    do n = ::write(group_.get(), &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

std::string OpenFilePath(int fd) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
    // A result that fills the buffer may be cut short, so it counts as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace plat
