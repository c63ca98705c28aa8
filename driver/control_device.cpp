/*
 * Serves device control requests over a Unix packet socket, one request and one reply per packet.
 * Create must succeed before ServeFor, which polls the listener, a wake descriptor and the
 * clients, passes each decoded request to the handler, and then drops failed connections and
 * accepts new ones. Everything runs on the calling thread without a lock, and one receive buffer
 * is shared by all the clients, so a request's input is valid only during its handler call.
 */
#include "driver/control_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_control.h"
#include "platform/sysroot.h"

namespace spawnmon {

namespace {

constexpr std::size_t kMaxClients = 64;
// The blocker holds two; a process that opens more only hurts the others.
constexpr std::size_t kMaxClientsPerProcess = 8;

bool FillAddr(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too: with a 108 byte sun_path the longest path is 107
    // characters.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

ControlDevice::~ControlDevice() { Close(); }

bool ControlDevice::Create(const std::string& name, std::string& why) {
    path_ = plat::devwire::DevicePath(name);
    const std::string dir = path_.substr(0, path_.find_last_of('/'));
    if (!plat::EnsureDir(dir, 0755)) {
        why = "cannot create " + dir;
        return false;
    }
    // Bind under a temporary name and rename, so a client that sees the
    // socket can connect at once.
    const std::string tmp = path_ + ".new";
    sockaddr_un addr;
    if (!FillAddr(tmp, addr)) {
        why = "device path too long: " + path_;
        return false;
    }
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A temporary socket left by a run that ended before the rename would make bind fail with
    // EADDRINUSE.
    unlink(tmp.c_str());
    // The mask gives the socket file mode 0600 from the moment bind creates it. It applies to the
    // whole process, so it is put back at once.
    const mode_t old = umask(0177);
    const int rc = bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || chmod(tmp.c_str(), 0600) != 0 || listen(listenFd_, 16) != 0 ||
        rename(tmp.c_str(), path_.c_str()) != 0) {
        // The reason is built before the cleanup calls, which may change errno.
        why = std::string("bind ") + path_ + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    buf_.resize(plat::devwire::kMaxMessage);
    return true;
}

void ControlDevice::Close() {
    for (const Client& c : clients_) close(c.fd);
    clients_.clear();
    // The listener doubles as the mark that the name belongs to this object: a second Close, or
    // one after a failed Create, leaves the path alone.
    if (listenFd_ >= 0) {
        unlink(path_.c_str());
        close(listenFd_);
        listenFd_ = -1;
    }
}

void ControlDevice::Accept() {
    // The listener does not block, so the loop empties the backlog and ends when accept4 has
    // nothing more to give.
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
            std::fprintf(stderr, "spawnmon: refused peer pid %d uid %u (not root)\n",
                         static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
            close(fd);
            continue;
        }
        // Counts the connections already held, so with a limit of 8 a process holding 7 gets one
        // more and its ninth is refused.
        const auto own = static_cast<std::size_t>(std::count_if(
            clients_.begin(), clients_.end(), [&](const Client& c) { return c.pid == cred.pid; }));
        if (clients_.size() >= kMaxClients || own >= kMaxClientsPerProcess) {
            std::fprintf(stderr, "spawnmon: refused peer pid %d (too many connections%s)\n",
                         static_cast<int>(cred.pid), own >= kMaxClientsPerProcess ? " from it" : "");
            close(fd);
            continue;
        }
        clients_.push_back({fd, cred.pid});
    }
}

bool ControlDevice::Serve(int fd, const Handler& handler) {
    // MSG_TRUNC returns the packet's real length even when it exceeds the buffer, so an oversized
    // request is detected below instead of being decoded cut short.
    const ssize_t n = recv(fd, buf_.data(), buf_.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;  // peer closed
    plat::devwire::Request req;
    if (static_cast<std::size_t>(n) > buf_.size() ||
        !plat::devwire::DecodeRequest({buf_.data(), static_cast<std::size_t>(n)}, req)) {
        std::fprintf(stderr, "spawnmon: malformed request (%zd bytes); connection dropped\n", n);
        return false;
    }
    IoResult r = handler(req.code, req.input, req.outCapacity);
    if (r.output.size() > req.outCapacity) r.output.resize(req.outCapacity);
    const auto reply = plat::devwire::EncodeReply(r.status, r.output);
    // A peer that does not read its replies is dropped, not waited for.
    return send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(reply.size());
}

void ControlDevice::ServeFor(int timeoutMs, const sigset_t& waitMask, int wakeFd,
                             const Handler& handler) {
    std::vector<pollfd> fds;
    fds.reserve(clients_.size() + 2);
    // Entries 0 and 1 are fixed and clients start at 2. The wake descriptor is only watched, not
    // read, so the caller has to drain it or the next wait ends at once.
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    // ppoll swaps in the mask atomically with the wait, so a signal the caller keeps blocked until
    // now cannot slip in between and be missed. A timeout of 1500 ms becomes 1 s and 500000000 ns.
    const int ready = ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &ts, &waitMask);
    if (ready <= 0) return;

    std::vector<int> drop;
    for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A hangup with data still queued is served first; a hangup or error without data drops
        // the client.
        if ((fds[i].revents & POLLIN) ? !Serve(fds[i].fd, handler) : true) drop.push_back(fds[i].fd);
    }
    for (int fd : drop) {
        close(fd);
        std::erase_if(clients_, [fd](const Client& c) { return c.fd == fd; });
    }
    // Accepting comes after the drops, so the places just freed count towards the limits.
    if (fds[0].revents & POLLIN) Accept();
}

}  // namespace spawnmon
