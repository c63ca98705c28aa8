// spawnmon as a real daemon under a private machine root, driven through
// the platform layer's device calls and the named event.
#include <grp.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "root_processes.h"
#include "spawnmon_fixture.h"
#include "test_env.h"

namespace spawnmon_test {
namespace {

using namespace std::chrono_literals;
using spawnmon::IOCTL_ACTIVATE;
using spawnmon::IOCTL_READ_EVENT;

class SpawnmonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "spawnmon needs root (proc connector, root-only device); run as root";
    }

    // Starts the daemon and opens the device and the event like the blocker.
    void StartDaemon(const std::vector<std::string>& args = {}, const std::vector<std::string>& wrapper = {}) {
        ASSERT_TRUE(daemon_.Start(args, LogPath(), wrapper)) << kelvara_test::ReadFile(LogPath());
        dev_ = Open();
        ASSERT_NE(dev_, plat::INVALID_DEVICE_HANDLE_VALUE);
        event_ = plat::OpenEvent(plat::SYNCHRONIZE, plat::FALSE, spawnmon::kEventName);
        ASSERT_NE(event_, nullptr) << "event " << spawnmon::kEventName << " not found";
    }

    // Starts the daemon, waits until it reads the proc connector (not the
    // poll fallback) and turns reporting on.
    void StartReportingFromTheConnector() {
        StartDaemon();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(kelvara_test::WaitUntil(
            [&] { return Log().find("from the proc connector") != std::string::npos; }, 30000))
            << Log();
        ASSERT_TRUE(SetReporting(dev_, true));
    }

    void TearDown() override {
        if (dev_ != plat::INVALID_DEVICE_HANDLE_VALUE) plat::CloseHandle(dev_);
        if (event_) plat::CloseHandle(event_);
    }

    static plat::DeviceHandle Open() {
        return plat::CreateFile(spawnmon::kDeviceName, plat::GENERIC_READ | plat::GENERIC_WRITE,
                                plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::string LogPath() const { return tmp_ / "spawnmon.log"; }
    std::string Log() const { return kelvara_test::ReadFile(LogPath()); }

    kelvara_test::TempDir tmp_{"spawnmon"};
    kelvara_test::ScopedSysroot sysroot_;
    Daemon daemon_;
    plat::DeviceHandle dev_ = plat::INVALID_DEVICE_HANDLE_VALUE;
    plat::Handle event_ = nullptr;
};

TEST_F(SpawnmonTest, ReportingOffGivesNoRecords) {
    StartDaemon();
    const pid_t child = SpawnChild(0);
    ASSERT_GT(child, 0);
    Reap(child);
    // Reads before any record, also repeated: success, 12 bytes, all zero.
    for (int i = 0; i < 2; ++i) {
        const IoOutcome r = Ioctl(dev_, IOCTL_READ_EVENT, {}, 12);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, 12u);
        EXPECT_EQ(r.out, std::vector<std::uint8_t>(12, 0));
    }
}

struct SourceCase {
    const char* name;
    std::vector<std::string> wrapper;
    std::vector<std::string> args;
    const char* logLine;  // the daemon says which source it uses
    const char* thread;   // the source's thread, by name
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SpawnmonSourceTest : public SpawnmonTest, public ::testing::WithParamInterface<SourceCase> {};

// Creation and termination of a program carry its pid, its parent and the
// create flag; a second handle (the blocker keeps two) reads what the first
// switched on. The daemon reports every program of the machine: records of
// others (a pid of ours used before or after by another process) are passed
// over, and the program runs until its creation is read, so events the kernel
// dropped under another test's flood are made good by the daemon's rescan.
TEST_P(SpawnmonSourceTest, ProgramCreationAndTerminationAreReported) {
    const SourceCase& c = GetParam();
    StartDaemon(c.args, c.wrapper);
    // The device may take connections a moment before the daemon says so.
    EXPECT_TRUE(kelvara_test::WaitUntil([&] { return Log().find("serving ") != std::string::npos; }, 30000))
        << "the daemon never said which source it serves from: " << Log();
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    plat::DeviceHandle reader = Open();
    ASSERT_NE(reader, plat::INVALID_DEVICE_HANDLE_VALUE);
    ASSERT_TRUE(SetReporting(dev_, true));
    // The thread names itself as it begins.
    EXPECT_TRUE(kelvara_test::WaitUntil([&] {
        const std::vector<std::string> threads = kelvara_test::ThreadNames(daemon_.Pid());
        return std::count(threads.begin(), threads.end(), c.thread) == 1;
    }, 30000)) << "no thread named " << c.thread;

    const pid_t child = SpawnChild(120000);
    ASSERT_GT(child, 0);
    const auto self = static_cast<std::uint32_t>(getpid());
    const auto pid = static_cast<std::uint32_t>(child);
    bool created = false, ended = false;
    std::thread reaper([&] { Reap(child); });
    ReadUntil(reader, event_, [&](const _ProcessCallbackInfo& r) {
        if (r.hProcessId != pid || r.hParentId != self) return false;
        if (r.bCreate) {
            EXPECT_FALSE(ended) << "termination reported before creation";
            created = true;
            kill(child, SIGKILL);
        } else {
            ended = true;
        }
        return created && ended;
    }, 60s);
    kill(child, SIGKILL);
    reaper.join();
    EXPECT_TRUE(created) << Log();
    EXPECT_TRUE(ended) << Log();
    EXPECT_TRUE(SetReporting(dev_, false));
    plat::CloseHandle(reader);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SpawnmonSourceTest,
    ::testing::Values(SourceCase{"ProcConnector", {}, {}, "from the proc connector", "spawnmon-conn"},
                      SourceCase{"ProcPollForced", {}, {"--poll", "--poll-interval", "10"},
                                 "polling /proc as asked", "spawnmon-poll"},
                      // In a network namespace of its own the proc connector
                      // delivers nothing: the self-test sees that.
                      SourceCase{"ProcConnectorRefused", {"/usr/bin/unshare", "--net"}, {},
                                 "proc connector refused", "spawnmon-poll"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpawnmonTest, EventIsPulsedForRecordsAndLeftUnsignalled) {
    StartDaemon();
    ASSERT_TRUE(SetReporting(dev_, true));
    std::atomic<bool> waiting{false};
    std::atomic<plat::DWORD> result{plat::WAIT_FAILED};
    std::thread waiter([&] {
        waiting = true;
        result = plat::WaitForSingleObject(event_, 20000);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // let the waiter block
    const pid_t child = SpawnChild(0);
    waiter.join();
    Reap(child);
    EXPECT_EQ(result.load(), plat::WAIT_OBJECT_0);

    ASSERT_TRUE(SetReporting(dev_, false));
    // Drain, then nothing is pending: a probe finds the event reset.
    ReadUntil(dev_, event_, [](const _ProcessCallbackInfo&) { return false; }, 1s);
    EXPECT_EQ(plat::WaitForSingleObject(event_, 0), plat::WAIT_TIMEOUT);
}

// Requests that fail: status STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE to the
// caller), nothing returned and the caller's buffer untouched.
TEST_F(SpawnmonTest, RequestsFailOnShortBuffersUnknownCodesAndTheStateInForce) {
    StartDaemon();
    struct Step {
        const char* what;
        plat::DWORD code;
        std::vector<std::uint8_t> in;
        plat::DWORD outCapacity;
        bool ok;
    };
    const Step steps[] = {
        {"start without input", IOCTL_ACTIVATE, {}, 0, false},
        {"stop while off", IOCTL_ACTIVATE, {0}, 0, false},
        {"read into 11 bytes", IOCTL_READ_EVENT, {}, 11, false},
        {"read into no buffer", IOCTL_READ_EVENT, {}, 0, false},
        {"unknown code next to the read", 0x22E008, {}, 12, false},
        {"unknown code with another method", 0x22E001, {1}, 12, false},
        {"code 0", 0, {}, 0, false},
        {"start", IOCTL_ACTIVATE, {1}, 0, true},
        {"start while on", IOCTL_ACTIVATE, {1}, 0, false},
        {"start with another nonzero byte while on", IOCTL_ACTIVATE, {7}, 0, false},
        {"read into 12 bytes", IOCTL_READ_EVENT, {}, 12, true},
        {"read into a larger buffer", IOCTL_READ_EVENT, {}, 64, true},
        {"stop", IOCTL_ACTIVATE, {0, 1, 2}, 0, true},
        {"stop again", IOCTL_ACTIVATE, {0}, 0, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const IoOutcome r = Ioctl(dev_, s.code, s.in, s.outCapacity);
        EXPECT_EQ(r.ok, s.ok);
        if (s.ok) {
            // A buffer with room for it also gets the sequence number, and
            // as many records as fit while any is unread.
            const bool sized = s.code != IOCTL_READ_EVENT ? r.bytes == 0
                               : s.outCapacity < 20           ? r.bytes == 12
                                                              : r.bytes >= 20 && r.bytes <= s.outCapacity && r.bytes % 20 == 0;
            EXPECT_TRUE(sized) << r.bytes;
        } else {
            EXPECT_EQ(r.error, plat::ERROR_GEN_FAILURE);
            EXPECT_EQ(r.bytes, 0u);
            EXPECT_EQ(r.out, std::vector<std::uint8_t>(s.outCapacity, 0xAA));
        }
    }
}

// The wire form, written out by hand so a fault shared by both ends of the
// platform code still shows.
TEST_F(SpawnmonTest, WireMessagesHaveTheDocumentedLayout) {
    StartDaemon();
    const std::string path = sysroot_.path() + "/run/kelvara/dev/spawnmon";
    auto connectRaw = [&] {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return fd;
    };
    auto exchange = [](int fd, std::vector<std::uint8_t> req) {
        EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::vector<std::uint8_t> rep(256);
        const ssize_t n = recv(fd, rep.data(), rep.size(), 0);
        rep.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return rep;
    };
    using B = std::vector<std::uint8_t>;
    const int fd = connectRaw();
    // Read, capacity 16: status 0, information 12, twelve zero bytes.
    B want(20, 0);
    want[4] = 12;
    EXPECT_EQ(exchange(fd, {0x04, 0xE0, 0x22, 0, 0, 0, 0, 0, 16, 0, 0, 0}), want);
    // Start with one input byte: status 0, information 0.
    EXPECT_EQ(exchange(fd, {0x00, 0xE0, 0x22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), B(8, 0));
    // Start again: STATUS_UNSUCCESSFUL 0xC0000001, information 0.
    EXPECT_EQ(exchange(fd, {0x00, 0xE0, 0x22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}),
              (B{0x01, 0, 0, 0xC0, 0, 0, 0, 0}));
    // A header that lies about its input length ends the connection...
    EXPECT_EQ(exchange(fd, {0x04, 0xE0, 0x22, 0, 9, 0, 0, 0, 12, 0, 0, 0}), B{});
    close(fd);
    // ...and the device goes on serving others.
    const int again = connectRaw();
    EXPECT_EQ(exchange(again, {0x00, 0xE0, 0x22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), B(8, 0));
    close(again);
}

// The whole burst happens before the reader reads anything: every creation
// must still be there, each once.
TEST_F(SpawnmonTest, BurstOfAThousandProgramsLosesNoCreation) {
    StartDaemon();
    ASSERT_TRUE(SetReporting(dev_, true));
    constexpr std::size_t kPrograms = 1000;
    // Read while the burst runs, as the blocker does: the queue is shared
    // with every other program the machine starts meanwhile.
    const auto self = static_cast<std::uint32_t>(getpid());
    std::vector<std::uint32_t> created;
    std::thread reader([&] {
        ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
            if (r.bCreate && r.hParentId == self) created.push_back(r.hProcessId);
            return created.size() == kPrograms;
        }, 120s);
    });
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < kPrograms; ++i) {
        const pid_t c = SpawnChild(0);
        EXPECT_GT(c, 0);
        if (c > 0) children.push_back(c);
    }
    for (pid_t c : children) Reap(c);
    reader.join();
    std::vector<std::uint32_t> spawned(children.begin(), children.end());
    // Programs started back to back may finish their exec in either order.
    std::sort(created.begin(), created.end());
    std::sort(spawned.begin(), spawned.end());
    EXPECT_EQ(created, spawned) << created.size() << " of " << spawned.size() << " read; log:\n" << Log();
    EXPECT_EQ(Log().find("queue full"), std::string::npos) << Log();
}

// Many programs that end at once start while the daemon is held still, as
// on a loaded machine where its reader falls behind: each is gone, and
// reaped, before the daemon reads its exec. Its creation still names the
// test as its parent.
TEST_F(SpawnmonTest, ShortProgramsStartedAtOnceCarryTheirParentWhenReadLate) {
    StartReportingFromTheConnector();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kill(daemon_.Pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(daemon_.Pid(), &status, WUNTRACED), daemon_.Pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    constexpr int kThreads = 4, kEach = 50;
    std::vector<pid_t> started[kThreads];
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t)
        starters.emplace_back([&started, t] {
            for (int i = 0; i < kEach; ++i) {
                const pid_t c = SpawnChild(0);
                if (c <= 0) continue;
                Reap(c);
                started[t].push_back(c);
            }
        });
    for (auto& s : starters) s.join();
    ASSERT_EQ(kill(daemon_.Pid(), SIGCONT), 0);

    // Other programs of the machine may hold these pids before or after
    // ours; each of ours has its creation, then its end, in that order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> parents;  // pid -> parents of its creations
    std::set<std::uint32_t> waiting, ended;
    for (const auto& list : started) waiting.insert(list.begin(), list.end());
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kThreads * kEach)) << "a pid came twice or a start failed";
    const std::size_t ours = waiting.size();
    ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
        if (!waiting.count(r.hProcessId)) return false;
        if (r.bCreate) {
            parents[r.hProcessId].push_back(r.hParentId);
        } else if (parents.count(r.hProcessId)) {
            waiting.erase(r.hProcessId);
            ended.insert(r.hProcessId);
        }
        return waiting.empty();
    }, 120s);
    EXPECT_EQ(ended.size(), ours) << "programs whose creation and end were not both read";
    const auto self = static_cast<std::uint32_t>(getpid());
    std::size_t withoutParent = 0;
    for (const auto& [pid, list] : parents)
        if (std::find(list.begin(), list.end(), self) == list.end()) ++withoutParent;
    EXPECT_EQ(withoutParent, 0u) << "of " << ours << " programs, creations not naming the test as parent";
}

using kelvara_test::kNoThreads;

// A source whose thread the system refuses leaves the daemon nothing to
// report from: it says so and ends with a failure, at start-up (the
// connector's check) or when reporting goes on (polling).
TEST_F(SpawnmonTest, ADaemonRefusedAThreadSaysSoAndEndsWithAFailure) {
    const int status = RunDaemonToExit({}, LogPath(), kNoThreads);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << Log();
    EXPECT_NE(Log().find("the system refused a thread for the proc connector"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("serving "), std::string::npos) << "a daemon that cannot report never serves: " << Log();

    StartDaemon({"--poll"}, kNoThreads);
    EXPECT_FALSE(SetReporting(dev_, true));
    const int polled = daemon_.Wait();
    EXPECT_TRUE(WIFEXITED(polled) && WEXITSTATUS(polled) == 1) << polled << "\n" << Log();
    EXPECT_NE(Log().find("the system refused a thread for the /proc poll"), std::string::npos) << Log();
}

// Runs fn in a child that has dropped to "nobody"; returns its exit code.
int AsNobody(const std::function<int()>& fn) {
    const passwd* pw = getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
        _exit(fn());
    }
    const int status = Reap(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(SpawnmonTest, NonRootPeersAreRefused) {
    StartDaemon();
    // Let anyone reach the device folder; the socket itself stays 0600.
    for (const char* rel : {"", "/run", "/run/kelvara", "/run/kelvara/dev"})
        ASSERT_EQ(chmod((sysroot_.path() + rel).c_str(), 0755), 0);
    const std::string sock = sysroot_.path() + "/run/kelvara/dev/spawnmon";
    struct stat st{};
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(AsNobody([] {
        const plat::DeviceHandle h = Open();
        return h == plat::INVALID_DEVICE_HANDLE_VALUE && plat::GetLastError() == plat::ERROR_ACCESS_DENIED ? 0 : 1;
    }), 0);

    // With the file opened up, the daemon's own peer check still refuses.
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    EXPECT_EQ(AsNobody([] {
        const plat::DeviceHandle h = Open();
        if (h == plat::INVALID_DEVICE_HANDLE_VALUE) return 2;
        const bool served = SetReporting(h, true);
        plat::CloseHandle(h);
        return served ? 3 : 0;
    }), 0);
    // The refused request changed nothing: reporting is still off.
    EXPECT_FALSE(SetReporting(dev_, false));
    EXPECT_NE(Log().find("refused peer"), std::string::npos) << Log();
}

// The daemon's proc-connector socket as /proc/net/netlink shows it, found
// through the socket inodes it holds: its port id (0 when none is found) and
// the datagrams the kernel dropped for it.
struct ConnectorSocket {
    std::uint32_t port = 0;
    std::uint64_t drops = 0;
};

ConnectorSocket DaemonConnectorSocket(pid_t daemon) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(daemon) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
        char link[128] = {};
        const ssize_t n = readlink(e.path().c_str(), link, sizeof(link) - 1);
        const std::string l(link, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (l.rfind("socket:[", 0) == 0) inodes.push_back(l.substr(8, l.size() - 9));
    }
    std::istringstream table(kelvara_test::ReadFile("/proc/net/netlink"));
    std::string line;
    std::getline(table, line);  // heading: sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sk, groups, rmem, wmem, dump, locks, inode;
        int protocol = -1;
        ConnectorSocket row;
        f >> sk >> protocol >> row.port >> groups >> rmem >> wmem >> dump >> locks >> row.drops >> inode;
        if (f && protocol == NETLINK_CONNECTOR && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            return row;
    }
    return {};
}

std::uint32_t ConnectorPort(pid_t daemon) { return DaemonConnectorSocket(daemon).port; }

// A process can address the daemon's netlink socket directly; what it says
// there is not the kernel speaking. Its forged exec of a live process
// (the test itself, long since started) must never become a record.
TEST_F(SpawnmonTest, ProcessEventsSentByAUserProcessAreIgnored) {
    StartReportingFromTheConnector();
    if (HasFatalFailure()) return;
    const std::uint32_t port = ConnectorPort(daemon_.Pid());
    ASSERT_NE(port, 0u) << "no proc-connector socket found for the daemon";
    const auto self = static_cast<std::uint32_t>(getpid());

    // Only a privileged process may address another's connector socket;
    // the test (root) is such a process, with a port id of its own.
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    alignas(nlmsghdr) std::uint8_t buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event))] = {};
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event));
    nh->nlmsg_type = NLMSG_DONE;
    nh->nlmsg_pid = 0;  // what the kernel puts there
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_event);
    proc_event ev{};
    ev.what = proc_event::PROC_EVENT_EXEC;
    ev.event_data.exec.process_pid = static_cast<__kernel_pid_t>(self);
    ev.event_data.exec.process_tgid = static_cast<__kernel_pid_t>(self);
    std::memcpy(cn->data, &ev, sizeof(ev));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    const ssize_t sent = sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    const int sendErr = errno;
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(nh->nlmsg_len)) << std::strerror(sendErr);

    // Datagrams are taken in order: once a real program's creation that
    // started after the forgery is read, the forgery was dealt with.
    const pid_t child = SpawnChild(0);
    ASSERT_GT(child, 0);
    bool forged = false;
    ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
        if (r.bCreate && r.hProcessId == self) forged = true;
        return r.bCreate && r.hProcessId == static_cast<std::uint32_t>(child);
    }, 30s);
    Reap(child);
    EXPECT_FALSE(forged) << "a forged exec of the test process was reported";
}

TEST_F(SpawnmonTest, SigtermStopsInOrderAndASecondInstanceIsRefused) {
    StartDaemon();
    const int second = RunDaemonToExit({}, tmp_ / "second.log");
    EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 1) << second;
    EXPECT_NE(kelvara_test::ReadFile(tmp_ / "second.log").find("already running"), std::string::npos);

    const int status = daemon_.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(Log().find("stopped"), std::string::npos) << Log();
    struct stat st{};
    EXPECT_NE(stat((sysroot_.path() + "/run/kelvara/dev/spawnmon").c_str(), &st), 0);
    // The handle still open sees the device gone.
    EXPECT_FALSE(Ioctl(dev_, IOCTL_READ_EVENT, {}, 12).ok);
}


std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// CPU ticks (user + system) the process has used so far.
long CpuTicks(pid_t pid) {
    const std::string stat = kelvara_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Records of an earlier session name pids that may belong to other
// processes by now: switching on again starts from an empty queue.
TEST_F(SpawnmonTest, SwitchingOnAgainStartsWithoutTheEarlierSessionsRecords) {
    StartDaemon();
    ASSERT_TRUE(SetReporting(dev_, true));
    std::vector<std::uint32_t> earlier;
    for (int i = 0; i < 2; ++i) {
        const pid_t c = SpawnChild(0);
        Reap(c);
        earlier.push_back(static_cast<std::uint32_t>(c));
    }
    std::this_thread::sleep_for(200ms);  // the records arrive, unread
    ASSERT_TRUE(SetReporting(dev_, false));
    ASSERT_TRUE(SetReporting(dev_, true));
    // Other programs of the machine may show up; ours of before may not.
    _ProcessCallbackInfo last{};
    for (int i = 0; i < 20; ++i) {
        const IoOutcome r = Ioctl(dev_, IOCTL_READ_EVENT, {}, 12);
        ASSERT_TRUE(r.ok);
        const _ProcessCallbackInfo rec = spawnmon::DecodeCallbackInfo(r.out.data());
        if (i > 0 && rec == last) break;  // nothing unread
        last = rec;
        EXPECT_EQ(std::count(earlier.begin(), earlier.end(), rec.hProcessId), 0)
            << "read " << i << " returned a record of the earlier session: pid " << rec.hProcessId;
    }
    // The new session reports what happens in it.
    const pid_t child = SpawnChild(0);
    bool seen = false;
    ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
        return seen = r.bCreate && r.hProcessId == static_cast<std::uint32_t>(child);
    }, 30s);
    Reap(child);
    EXPECT_TRUE(seen);
}

// The daemon is held still while programs start until the kernel drops
// their events; a program that started last and still runs must be
// reported all the same, and the loss counted.
TEST_F(SpawnmonTest, ProgramWhoseEventTheKernelDroppedIsStillReported) {
    StartReportingFromTheConnector();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kill(daemon_.Pid(), SIGSTOP), 0);
    // The kernel passes the daemon only forks, execs and exits of
    // processes; a process that starts (sharing our memory) and ends at once
    // is the cheapest source of them: each is two more datagrams for the stopped
    // daemon's socket, until the kernel drops them (seen in its count of
    // drops, whatever the machine's load made of the socket's room).
    ASSERT_NE(ConnectorPort(daemon_.Pid()), 0u) << "no proc-connector socket found for the daemon";
    bool dropped = false;
    for (int i = 0; i < 2000000 && !dropped; ++i) {
        const pid_t child = vfork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(0);
        Reap(child);
        if (i % 1000 == 999) dropped = DaemonConnectorSocket(daemon_.Pid()).drops > 0;
    }
    ASSERT_TRUE(dropped) << "the kernel never dropped an event for the stopped daemon";
    const pid_t survivor = SpawnChild(20000);
    ASSERT_GT(survivor, 0);
    ASSERT_EQ(kill(daemon_.Pid(), SIGCONT), 0);

    bool seen = false;
    ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
        return seen = r.bCreate && r.hProcessId == static_cast<std::uint32_t>(survivor);
    }, 60s);
    kill(survivor, SIGKILL);
    Reap(survivor);
    kelvara_test::WaitUntil([&] { return Log().find("the kernel dropped process events") != std::string::npos; },
                            60000);
    EXPECT_TRUE(seen) << Log();
    EXPECT_NE(Log().find("the kernel dropped process events"), std::string::npos) << Log();
}

// Polling sees a program that replaces itself with another (exec) in the
// same pid, whether it does so at once or after a while: the shell execs once
// its first record was read, at once or past the first 2 s in which new
// processes are checked at every scan.
TEST_F(SpawnmonTest, PollingReportsAnExecInsideAKnownProcess) {
    StartDaemon({"--poll", "--poll-interval", "10"});
    ASSERT_TRUE(SetReporting(dev_, true));
    const std::string child = kelvara_test::TestBinPath("spawnmon_child");
    const std::string image = std::filesystem::canonical(child).string();
    for (const auto delay : {0ms, 2500ms}) {
        SCOPED_TRACE(delay.count());
        const std::string go = tmp_ / ("go-" + std::to_string(delay.count()));
        const pid_t shell = SpawnProgram(
            {"/bin/sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.05; done; exec " + child + " 5000"});
        ASSERT_GT(shell, 0);
        const auto pid = static_cast<std::uint32_t>(shell);
        int creations = 0;
        std::string imageAtRecord;
        ReadUntil(dev_, event_, [&](const _ProcessCallbackInfo& r) {
            if (!r.bCreate || r.hProcessId != pid) return false;
            imageAtRecord = plat::ProcessImagePath(shell);
            if (++creations == 1) {
                std::this_thread::sleep_for(delay);
                kelvara_test::WriteFile(go, "");
            }
            return imageAtRecord == image;
        }, 60s);
        kill(shell, SIGKILL);
        Reap(shell);
        EXPECT_GE(creations, 2) << "the shell and then the program it exec'd";
        EXPECT_EQ(imageAtRecord, image) << "no record for the exec within 60 s";
    }
}

// Losses are logged at most once a second, however fast records are lost.
TEST_F(SpawnmonTest, QueueLossesAreLoggedAtMostOnceASecond) {
    StartDaemon({"--queue", "1"});
    ASSERT_TRUE(SetReporting(dev_, true));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) Reap(SpawnChild(0));
    std::this_thread::sleep_for(1200ms);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t lines = CountOf(Log(), "queue full:");
    EXPECT_GE(lines, 1u) << Log();
    EXPECT_LE(static_cast<double>(lines), secs + 1) << Log();
}

// Reporting is for a client that reads it: when the last handle closes,
// collecting stops and the queue empties; the next client finds it off.
TEST_F(SpawnmonTest, ReportingStopsWhenNoClientHasTheDeviceOpen) {
    StartDaemon();
    ASSERT_TRUE(SetReporting(dev_, true));
    Reap(SpawnChild(0));
    plat::CloseHandle(dev_);
    dev_ = plat::INVALID_DEVICE_HANDLE_VALUE;
    kelvara_test::WaitUntil([&] { return Log().find("reporting off") != std::string::npos; }, 10000, 20);
    EXPECT_NE(Log().find("no client has the device open any more: reporting off"), std::string::npos) << Log();
    dev_ = Open();
    ASSERT_NE(dev_, plat::INVALID_DEVICE_HANDLE_VALUE);
    const IoOutcome r = Ioctl(dev_, IOCTL_READ_EVENT, {}, 12);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, std::vector<std::uint8_t>(12, 0));
    EXPECT_FALSE(SetReporting(dev_, false)) << "reporting was still on";
}

// Polling costs nothing while reporting is off.
TEST_F(SpawnmonTest, PollingScansOnlyWhileReportingIsOn) {
    StartDaemon({"--poll", "--poll-interval", "1"});
    const auto idle = [&] {
        const long before = CpuTicks(daemon_.Pid());
        std::this_thread::sleep_for(1500ms);
        return CpuTicks(daemon_.Pid()) - before;
    };
    EXPECT_LE(idle(), 2) << "ticks used while reporting is off";
    ASSERT_TRUE(SetReporting(dev_, true));
    EXPECT_GT(idle(), 2) << "a 1 ms poll that costs nothing is not polling";
}

// One process may hold only a few connections; others still get theirs.
TEST_F(SpawnmonTest, OneClientCannotTakeEveryConnection) {
    StartDaemon();
    std::vector<plat::DeviceHandle> mine;
    int served = 1;  // dev_
    for (int i = 0; i < 70; ++i) {
        const plat::DeviceHandle h = Open();
        if (h == plat::INVALID_DEVICE_HANDLE_VALUE) continue;
        mine.push_back(h);
        if (Ioctl(h, IOCTL_READ_EVENT, {}, 12).ok) ++served;
    }
    EXPECT_EQ(served, 8);
    const pid_t other = fork();
    if (other == 0) {
        const plat::DeviceHandle h = Open();
        _exit(h != plat::INVALID_DEVICE_HANDLE_VALUE && SetReporting(h, true) ? 0 : 1);
    }
    const int status = Reap(other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
    for (plat::DeviceHandle h : mine) plat::CloseHandle(h);
}

}  // namespace
}  // namespace spawnmon_test
