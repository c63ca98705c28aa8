// The proc connector's socket filter, run by the kernel on datagrams shaped
// like the connector's: which event kinds reach the daemon at all.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "driver/proc_connector.h"

namespace spawnmon {
namespace {

struct Datagram {
    std::vector<std::uint8_t> bytes;
};

// A connector datagram of one event; `seq` names the case.
Datagram Event(std::uint32_t seq, decltype(proc_event::what) what, std::uint32_t idx = CN_IDX_PROC) {
    Datagram d;
    d.bytes.assign(NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)), 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(d.bytes.data());
    nh->nlmsg_len = static_cast<std::uint32_t>(d.bytes.size());
    nh->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
    cn->id.idx = idx;
    cn->id.val = CN_VAL_PROC;
    cn->seq = seq;
    cn->len = sizeof(proc_event);
    proc_event ev{};
    ev.what = what;
    std::memcpy(cn->data, &ev, sizeof ev);
    return d;
}

// Refers into the datagram's own bytes, so writes change what is sent; resizing the vector can
// leave the reference dangling.
proc_event& EventOf(Datagram& d) {
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(d.bytes.data())));
    return *reinterpret_cast<proc_event*>(cn->data);
}

// The cases go in at one end of a socket pair and the filter sits on the other; the seq numbers
// that come out show which passed.
TEST(ProcEventFilter, OnlyForksExecsAndExitsOfThreadGroupLeadersPass) {
    struct Case {
        const char* what;
        Datagram datagram;
        bool passes;
    };
    std::vector<Case> cases;
    // A leader's pid equals its tgid: 4242 in 4242 is a process, 4243 in 4242 a thread of it.
    auto exec = [](std::uint32_t seq, int pid, int tgid) {
        Datagram d = Event(seq, proc_event::PROC_EVENT_EXEC);
        EventOf(d).event_data.exec.process_pid = pid;
        EventOf(d).event_data.exec.process_tgid = tgid;
        return d;
    };
    auto exit = [](std::uint32_t seq, int pid, int tgid) {
        Datagram d = Event(seq, proc_event::PROC_EVENT_EXIT);
        EventOf(d).event_data.exit.process_pid = pid;
        EventOf(d).event_data.exit.process_tgid = tgid;
        EventOf(d).event_data.exit.parent_pid = 1;
        EventOf(d).event_data.exit.parent_tgid = 1;
        return d;
    };
    // The child's ids decide, not the parent's: parent pid 7 with tgid 1 is a forking thread, yet
    // child 4246 in 4246 passes and child 4247 in 4242 does not.
    auto fork = [](std::uint32_t seq, int childPid, int childTgid, int parentPid = 1) {
        Datagram d = Event(seq, proc_event::PROC_EVENT_FORK);
        EventOf(d).event_data.fork.parent_pid = parentPid;
        EventOf(d).event_data.fork.parent_tgid = 1;
        EventOf(d).event_data.fork.child_pid = childPid;
        EventOf(d).event_data.fork.child_tgid = childTgid;
        return d;
    };
    // Apart from idx this is an exec that would pass, so idx alone can be what stops it.
    Datagram otherIdx = exec(8, 4242, 4242);
    reinterpret_cast<cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(otherIdx.bytes.data())))->id.idx = CN_IDX_PROC + 1;
    Datagram shortened = exec(9, 4242, 4242);
    // Both headers and 8 bytes of the event remain: its kind is there, the pids are not, while the
    // length fields still claim the whole event.
    shortened.bytes.resize(NLMSG_LENGTH(sizeof(cn_msg)) + 8);
    // The seq given to each case must be its place in this list counted from 1, since the last
    // loop looks for i + 1.
    cases.push_back({"exec of a process", exec(1, 4242, 4242), true});
    cases.push_back({"exec in a thread", exec(2, 4243, 4242), false});
    cases.push_back({"exit of a process", exit(3, 4242, 4242), true});
    cases.push_back({"exit of a thread", exit(4, 4243, 4242), false});
    // A fork names the parent of the creation its exec makes.
    cases.push_back({"fork of a process", fork(5, 4244, 4244), true});
    cases.push_back({"new thread", fork(6, 4245, 4242), false});
    cases.push_back({"name change", Event(7, proc_event::PROC_EVENT_COMM), false});
    cases.push_back({"another connector", std::move(otherIdx), false});
    cases.push_back({"cut short", std::move(shortened), false});
    cases.push_back({"the subscription's answer", Event(10, proc_event::PROC_EVENT_NONE), false});
    cases.push_back({"fork of a process by a thread", fork(11, 4246, 4246, 7), true});
    cases.push_back({"new thread started by a thread", fork(12, 4247, 4242, 7), false});

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    // Attached before the first send, because the filter runs as a datagram is queued, not when it
    // is read.
    ASSERT_TRUE(AttachProcEventFilter(pair[1]));
    // send reports the full length even for a datagram the filter drops, so this proves only that
    // it was sent. Nothing reads until all are sent: those that pass must fit the socket's queue,
    // or send would block.
    for (const Case& c : cases)
        ASSERT_EQ(::send(pair[0], c.datagram.bytes.data(), c.datagram.bytes.size(), 0),
                  static_cast<ssize_t>(c.datagram.bytes.size()))
            << c.what;
    std::set<std::uint32_t> arrived;
    std::uint8_t buf[4096];
    for (;;) {
        // Everything is queued by now, so an empty queue ends the loop instead of blocking.
        const ssize_t n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        ASSERT_GE(static_cast<std::size_t>(n), NLMSG_LENGTH(sizeof(cn_msg)));
        arrived.insert(static_cast<cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(buf)))->seq);
    }
    for (std::uint32_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(arrived.count(i + 1) == 1, cases[i].passes) << cases[i].what;
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace spawnmon
