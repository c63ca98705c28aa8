#include "driver/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/proc_stat.h"
#include "platform/process.h"

namespace spawnmon {

namespace {

constexpr std::size_t kMaxForkerEntries = 1 << 16;

bool SendListen(int fd, std::string& why) {
    alignas(nlmsghdr) std::uint8_t buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
    nh->nlmsg_type = NLMSG_DONE;
    nh->nlmsg_pid = static_cast<std::uint32_t>(getpid());
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(std::uint32_t);
    const std::uint32_t op = PROC_CN_MCAST_LISTEN;
    std::memcpy(cn->data, &op, sizeof(op));
    if (send(fd, nh, nh->nlmsg_len, 0) < 0) {
        why = std::string("subscribe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

ProcConnector::~ProcConnector() {
    Stop();
    if (fd_ >= 0) close(fd_);
}

bool ProcConnector::Open(std::string& why) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd_ < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    // A burst of processes must not overrun us: ask for a large buffer.
    int size = 8 * 1024 * 1024;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (!SendListen(fd_, why)) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool ProcConnector::SelfTest(const std::vector<std::string>& argv, int timeoutMs,
                             std::string& why) {
    if (fd_ < 0 || argv.empty()) {
        why = "not open";
        return false;
    }
    plat::ChildProcess child = plat::Spawn(argv);
    if (!child.valid()) {
        why = "self-test program could not start (error " + std::to_string(plat::GetLastError()) + ")";
        return false;
    }
    bool seen = false;
    const EventSink watch = [&](std::uint32_t, std::uint32_t pid, bool create) {
        if (create && pid == static_cast<std::uint32_t>(child.pid())) seen = true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!seen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Receive(static_cast<int>(left.count()), watch)) break;
    }
    child.Wait();
    if (!seen) why = "no event for the self-test program";
    return seen;
}

bool ProcConnector::Start(EventSink sink) {
    if (fd_ < 0 || thread_.joinable()) return false;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return false;
    sink_ = std::move(sink);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void ProcConnector::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof(one));
    thread_.join();
    close(stopFd_);
    stopFd_ = -1;
}

void ProcConnector::Run() {
    while (Receive(-1, sink_)) {
    }
    if (!stopping_.load())
        std::fprintf(stderr, "spawnmon: proc connector read failed (%s); no more process events\n",
                     std::strerror(errno));
}

bool ProcConnector::Receive(int timeoutMs, const EventSink& sink) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const nfds_t n = stopFd_ >= 0 ? 2 : 1;
    const int ready = poll(fds, n, timeoutMs);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (n == 2 && (fds[1].revents & POLLIN)) return false;

    alignas(nlmsghdr) std::uint8_t buf[16384];
    sockaddr_nl from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t len = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (len < 0) {
        if (errno == ENOBUFS) {  // the kernel dropped events; keep going
            std::fprintf(stderr, "spawnmon: proc connector overrun %llu: process events lost\n",
                         static_cast<unsigned long long>(overruns_.fetch_add(1) + 1));
            return true;
        }
        return errno == EINTR || errno == EAGAIN;
    }
    if (from.nl_pid != 0) return true;  // only the kernel speaks here
    std::size_t left = static_cast<std::size_t>(len);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
        if (nh->nlmsg_type == NLMSG_ERROR || nh->nlmsg_type == NLMSG_NOOP) continue;
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
        const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nh));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        const std::size_t avail = nh->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
        Dispatch(cn->data, std::min<std::size_t>({avail, cn->len, sizeof(proc_event)}), sink);
    }
    return true;
}

pid_t ProcConnector::ParentOf(pid_t pid) {
    if (auto it = forker_.find(pid); it != forker_.end()) return it->second;
    ProcStat st;
    return ReadProcStat(pid, st) ? st.parent : 0;
}

void ProcConnector::Dispatch(const void* data, std::size_t len, const EventSink& sink) {
    // Kernels differ in the size of the event; what they leave out reads as 0.
    proc_event ev{};
    std::memcpy(&ev, data, len);
    switch (ev.what) {
        case proc_event::PROC_EVENT_FORK: {
            const auto& f = ev.event_data.fork;
            if (f.child_pid != f.child_tgid) break;  // a new thread
            if (forker_.size() >= kMaxForkerEntries) {
                // Exits were lost (overrun): forget what no longer runs.
                for (auto it = forker_.begin(); it != forker_.end();)
                    it = kill(it->first, 0) != 0 && errno == ESRCH ? forker_.erase(it) : std::next(it);
            }
            forker_[f.child_tgid] = f.parent_tgid;
            break;
        }
        case proc_event::PROC_EVENT_EXEC: {
            const auto& e = ev.event_data.exec;
            if (e.process_pid != e.process_tgid) break;
            sink(static_cast<std::uint32_t>(ParentOf(e.process_tgid)),
                 static_cast<std::uint32_t>(e.process_tgid), true);
            break;
        }
        case proc_event::PROC_EVENT_EXIT: {
            const auto& x = ev.event_data.exit;
            if (x.process_pid != x.process_tgid) break;  // a thread ended
            pid_t parent = x.parent_tgid;
            if (auto it = forker_.find(x.process_tgid); it != forker_.end()) {
                parent = it->second;
                forker_.erase(it);
            }
            sink(static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(x.process_tgid), false);
            break;
        }
        default:
            break;
    }
}

}  // namespace spawnmon
