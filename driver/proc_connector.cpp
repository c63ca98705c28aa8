/*
 * Subscribes to the kernel's process events over a netlink socket and turns them into creation and
 * termination callbacks. Open must succeed before Start, which notes what already runs and
 * launches a thread; that thread loops through Receive, ReceiveOne and Dispatch until a stop wakes
 * it or a read fails. A fork is only remembered in forks_; an exec is reported with the remembered
 * parent, and an exit ends the entry. table_ supplies parents when no fork was seen. Start fills
 * both tables before the thread exists and afterwards only that thread uses them, so they need no
 * lock.
 */
#include "driver/proc_connector.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "support/worker_thread.h"

namespace spawnmon {

namespace {

// Nests a 4-byte operation in a connector message in a netlink message: 16 + 20 + 4 = 40 bytes.
// True means only that the kernel took the request. On failure the descriptor stays open, and Open
// closes it.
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

// Where the filter looks in a datagram: the netlink header, the connector
// header, then the event. Exec and exit both begin with the pid and tgid; a
// fork names the parent first, then the child.
constexpr std::uint32_t kConnector = NLMSG_LENGTH(0);
// With a 16-byte netlink header and a 20-byte connector header the event starts at byte 36. Its
// data follows 16 bytes later, which puts kPid at 52 and kTgid at 56.
constexpr std::uint32_t kEvent = kConnector + sizeof(cn_msg);
constexpr std::uint32_t kIdx = kConnector + offsetof(cn_msg, id) + offsetof(cb_id, idx);
constexpr std::uint32_t kVal = kConnector + offsetof(cn_msg, id) + offsetof(cb_id, val);
constexpr std::uint32_t kWhat = kEvent + offsetof(proc_event, what);
using ExecEvent = std::remove_reference_t<decltype(std::declval<proc_event>().event_data.exec)>;
using ExitEvent = std::remove_reference_t<decltype(std::declval<proc_event>().event_data.exit)>;
using ForkEvent = std::remove_reference_t<decltype(std::declval<proc_event>().event_data.fork)>;
constexpr std::uint32_t kPid = kEvent + offsetof(proc_event, event_data) + offsetof(ExecEvent, process_pid);
constexpr std::uint32_t kTgid = kEvent + offsetof(proc_event, event_data) + offsetof(ExecEvent, process_tgid);
// The parent's two ids come first in a fork, so the child's sit 8 bytes further on, at 60 and 64.
constexpr std::uint32_t kChildPid = kEvent + offsetof(proc_event, event_data) + offsetof(ForkEvent, child_pid);
constexpr std::uint32_t kChildTgid = kEvent + offsetof(proc_event, event_data) + offsetof(ForkEvent, child_tgid);
// Steps 12 to 15 of the filter read execs and exits through the same two offsets, which works only
// while both layouts agree.
static_assert(offsetof(ExecEvent, process_pid) == offsetof(ExitEvent, process_pid) &&
              offsetof(ExecEvent, process_tgid) == offsetof(ExitEvent, process_tgid));

// Absolute loads read big-endian words; the datagram holds host order.
std::uint32_t Word(std::uint32_t host) { return htonl(host); }

}  // namespace

// Constants go through Word because a load swaps bytes on a little-endian machine: a stored 1
// loads as 0x01000000, which is htonl(1). The pid and tgid are compared with each other, both
// loaded alike, so they need no swap. A load past the end of a short datagram ends the filter with
// 0, which drops it.
bool AttachProcEventFilter(int fd) {
    // Jump distances count from the next instruction: at step 5 a match skips 6 and lands on 12,
    // and at step 1 a mismatch skips 15 and lands on 17. Adding or removing a step means
    // recounting each jump that crosses it.
    static const sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIdx),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word(CN_IDX_PROC), 0, 15),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kVal),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word(CN_VAL_PROC), 0, 13),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word(proc_event::PROC_EVENT_EXEC), 6, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word(proc_event::PROC_EVENT_EXIT), 5, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word(proc_event::PROC_EVENT_FORK), 0, 9),
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildTgid),  // a fork: is the child a process
        /* 9 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildPid),
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 4, 5),
        /* 12 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kTgid),  // an exec or exit: of a process
        /* 13 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 14 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPid),
        /* 15 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        /* 16 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // keep it whole
        /* 17 */ BPF_STMT(BPF_RET | BPF_K, 0),            // drop it
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]),
                             const_cast<sock_filter*>(code)};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The thread polls and reads fd_, so it has to end before the descriptor is closed.
ProcConnector::~ProcConnector() {
    Stop();
    if (fd_ >= 0) close(fd_);
}

// Each failure after the socket exists closes it and sets fd_ back to -1, the value by which Start
// tells that there is nothing to read.
bool ProcConnector::Open(std::string& why) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd_ < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // This field is a bit mask of groups; group 1 is bit 0, so the index 1 serves as its own mask.
    // nl_pid stays 0, which lets the kernel choose the port id.
    addr.nl_groups = CN_IDX_PROC;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Attached before the subscription is sent, so that unwanted thread events do not take up
    // receive buffer space once events flow.
    if (!AttachProcEventFilter(fd_)) {
        why = std::string("socket filter: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    // A burst of processes must not overrun us: ask for a large buffer.
    int size = 8 * 1024 * 1024;
    // The forced variant may exceed the system's limit but needs a privilege; the plain one is
    // capped at that limit. A smaller buffer is accepted, since an overrun is handled in
    // ReceiveOne.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (!SendListen(fd_, why)) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

ProcConnector::ProcConnector() {
    // Receive polls without a timeout, so a stop has to make stopFd_ readable to get the thread
    // out of it. The check covers the time when no eventfd is open.
    thread_.SetWakeHook([this] {
        const std::uint64_t one = 1;
        if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof(one));
    });
}

// Needs a successful Open and no thread yet. `callbacks.event` must be set, as Dispatch calls it
// unchecked, while `overrun` and `failed` may be empty. NoThread is kept apart from Refused
// because the daemon ends when it cannot get a thread.
SourceStart ProcConnector::Start(SourceCallbacks callbacks) {
    if (fd_ < 0 || thread_.started()) return SourceStart::Refused;
    // What runs already was created before us; events for it that queued
    // since the subscription only repeat what is known.
    table_ = ProcessTable{};
    forks_ = ForkParents{};
    if (!table_.Scan(nullptr)) return SourceStart::Refused;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return SourceStart::Refused;
    callbacks_ = std::move(callbacks);
    // The eventfd and the callbacks are in place by now because Run may use them at once.
    if (!thread_.Start("spawnmon-conn", [this] { Run(); })) {
        close(stopFd_);
        stopFd_ = -1;
        return SourceStart::NoThread;
    }
    return SourceStart::Started;
}

// The eventfd is closed only after the thread has stopped, since the thread polls it. fd_ stays
// open and subscribed until the destructor.
void ProcConnector::Stop() {
    if (!thread_.started()) return;
    thread_.Stop();
    close(stopFd_);
    stopFd_ = -1;
}

void ProcConnector::Run() {
    std::string why;
    while (Receive(why)) {
    }
    // Receive also returns false for a requested stop; running() tells that apart from a real
    // failure, so an ordinary stop does not call `failed`.
    if (thread_.running() && callbacks_.failed) callbacks_.failed("proc connector read failed: " + why);
}

bool ProcConnector::Receive(std::string& why) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) return true;
        why = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    // Checked before the socket, so a stop wins even when events are waiting. The socket's own
    // revents are not looked at: a pending overrun shows up as an error there, and recvfrom then
    // returns it as ENOBUFS. At most 64 datagrams are read before the next look at stopFd_.
    if (fds[1].revents & POLLIN) return false;
    // Under a burst, take what waits before polling again: one poll for
    // many events.
    for (int i = 0; i < kDatagramsPerPoll; ++i) {
        bool more = false;
        if (!ReceiveOne(why, more)) return false;
        if (!more) break;
    }
    return true;
}

bool ProcConnector::ReceiveOne(std::string& why, bool& more) {
    more = false;
    alignas(nlmsghdr) std::uint8_t buf[16384];
    sockaddr_nl from{};
    socklen_t fromLen = sizeof(from);
    // Does not block, because the loop in Receive calls again until nothing is left; EAGAIN then
    // leaves `more` false and leads back to the poll.
    const ssize_t len = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (len < 0) {
        if (errno == ENOBUFS) {
            // The kernel dropped events while we fell behind: count it and
            // look at /proc, so what started meanwhile is still reported.
            overruns_.fetch_add(1);
            if (callbacks_.overrun) callbacks_.overrun();
            table_.Scan(callbacks_.event);
            return true;
        }
        if (errno == EINTR || errno == EAGAIN) return true;
        why = std::strerror(errno);
        return false;
    }
    if (len == 0) {
        why = "end of stream";
        return false;
    }
    more = true;
    if (from.nl_pid != 0) return true;  // only the kernel speaks here
    std::size_t left = static_cast<std::size_t>(len);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
        if (nh->nlmsg_type == NLMSG_ERROR || nh->nlmsg_type == NLMSG_NOOP) continue;
        // Ensures that the subtraction below cannot wrap: 36 bytes are the least that holds both
        // headers.
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
        const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nh));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        const std::size_t avail = nh->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
        // The copy is bounded by what arrived, what the header claims and what the target holds. A
        // message of 76 bytes leaves 40, so a claimed length of 60 still copies 40.
        Dispatch(cn->data, std::min<std::size_t>({avail, cn->len, sizeof(proc_event)}));
    }
    return true;
}

void ProcConnector::Dispatch(const void* data, std::size_t len) {
    // Kernels differ in the size of the event; what they leave out reads as 0.
    proc_event ev{};
    // Copied rather than cast, because the event sits at byte 36 of the buffer, which need not
    // suit its 8-byte timestamp.
    std::memcpy(&ev, data, len);
    switch (ev.what) {
        case proc_event::PROC_EVENT_FORK: {
            const auto& f = ev.event_data.fork;
            if (f.child_pid != f.child_tgid) break;  // a new thread
            forks_.Forked(f.child_tgid, f.parent_tgid);
            break;
        }
        // Take forgets the fork, so a second exec finds its parent in the table. If 400 forks 500,
        // the first exec gets 400 from forks_ and Execed stores it; the next gets 400 from
        // ParentOf.
        case proc_event::PROC_EVENT_EXEC: {
            const auto& e = ev.event_data.exec;
            if (e.process_pid != e.process_tgid) break;
            // Who forked it, as the kernel told at the fork: the process may
            // be gone from /proc by now.
            const pid_t parent = forks_.Take(e.process_tgid).value_or(table_.ParentOf(e.process_tgid));
            callbacks_.event(static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(e.process_tgid), true);
            table_.Execed(e.process_tgid, parent);  // after the record: not on its path
            break;
        }
        // Also clears the fork entry of a process that ended without an exec. The parent comes
        // from the table if known there, then from the fork, then from the event itself.
        case proc_event::PROC_EVENT_EXIT: {
            const auto& x = ev.event_data.exit;
            if (x.process_pid != x.process_tgid) break;  // a thread ended
            const auto forked = forks_.Take(x.process_tgid);
            const pid_t parent = table_.Exited(x.process_tgid, forked.value_or(x.parent_tgid));
            callbacks_.event(static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(x.process_tgid), false);
            break;
        }
        default:
            break;
    }
}

}  // namespace spawnmon
