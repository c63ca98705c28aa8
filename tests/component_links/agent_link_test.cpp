// The programs' shared agent link and list-copy watch against the agent's
// objects made here the way the agent makes them; agent threads and a killed
// child process hold what the agent or an earlier run would hold.
#include "component_links/agent_link.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component_links/list_copy_watch.h"
#include "lists/list_files.h"
#include "lists/list_set.h"
#include "support/ItQPX_Logging.h"
#include "test_env.h"

using namespace kelvara;

namespace {

constexpr plat::DWORD kQuickPause = 1;  // ms between opens: the order matters here, not the pause
constexpr int kEventWaitMs = 20000;

// The agent's objects for one program, all but `skip` (an object's name).
class AgentSide {
public:
    AgentSide(const AgentLinkNames& n, const std::string& skip = "") {
        for (const char* name : {n.agentPresence, n.listCopy, n.listClosed, n.agentBusy, n.controlFileLock}) {
            if (!name || skip == name) continue;
            auto m = std::make_unique<ChannelMutex>();
            EXPECT_EQ(m->Create(name), 1) << name;
            mutexes_[name] = std::move(m);
        }
        if (skip != n.commands.writer) {
            EXPECT_EQ(commands_.Create(n.commands), 1);
        }
    }
    ChannelMutex& mutex(const char* name) { return *mutexes_.at(name); }
    SlotChannel& commands() { return commands_; }

private:
    std::map<std::string, std::unique_ptr<ChannelMutex>> mutexes_;
    SlotChannel commands_;
};

// An agent thread holding one of the agent's mutexes until let go.
class AgentHolds {
public:
    explicit AgentHolds(const char* name)
        : thread_([this, name] {
              ChannelMutex m;
              const bool ok = m.Open(name) == 1 && m.Take(0);
              std::unique_lock lock(mu_);
              taken_ = ok;
              ready_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return release_; });
              if (ok) m.Release();
          }) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ready_; });
    }
    ~AgentHolds() {
        Release();
        thread_.join();
    }
    bool taken() const { return taken_; }
    void Release() {
        std::lock_guard lock(mu_);
        release_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false, taken_ = false, release_ = false;
    std::thread thread_;
};

// The link's own object of that name.
bool LinkHolds(AgentLink& link, const AgentLinkNames& n, const std::string& name) {
    if (name == n.commands.writer) return link.commands().IsSet();
    if (name == n.agentPresence) return link.agentPresence().IsSet();
    if (name == n.listCopy) return link.listCopy().IsSet();
    if (name == n.listClosed) return link.listClosed().IsSet();
    if (name == n.agentBusy) return link.agentBusy().IsSet();
    if (n.controlFileLock && name == n.controlFileLock) return link.controlFileLock().IsSet();
    ADD_FAILURE() << "no such object " << name;
    return false;
}

struct OrderCase {
    const char* program;
    const AgentLinkNames* names;
    std::vector<const char*> order;  // every object the program opens, the commands last
};

void PrintTo(const OrderCase& k, std::ostream* os) { *os << k.program; }

class AgentLinkOrderTest : public ::testing::TestWithParam<OrderCase> {};

// For each object left out, the link opens exactly the ones before it; with
// everything there, it links. Where the names give a log source, each missing
// object but the first of the order is logged.
TEST_P(AgentLinkOrderTest, OpensInItsOrderAndStopsAtTheFirstMissingObject) {
    const OrderCase& k = GetParam();
    const AgentLinkNames& n = *k.names;
    kelvara_test::TempDir logDir("kvlinklog");
    // The product log is written in the working directory.
    const std::filesystem::path oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(logDir.path());
    for (std::size_t missing = 0; missing <= k.order.size(); ++missing) {
        const std::string skip = missing < k.order.size() ? k.order[missing] : "";
        SCOPED_TRACE("missing " + skip);
        kelvara_test::ScopedSysroot sysroot;
        const std::string logPath = "open" + std::to_string(missing) + ".log";
        ItInitQPXLog("agent_link_test", "main", logPath.c_str(), 1);
        AgentSide agent(n, skip);
        PidMap pid;
        ASSERT_EQ(pid.Create(names::kZezizavAzorovPid, ::getpid()), 1);
        AgentLink link(n, kQuickPause);
        EXPECT_EQ(link.OpenAgentInterface(pid, ::getpid(), false), skip.empty() ? 1 : 0);
        for (std::size_t i = 0; i < k.order.size(); ++i)
            EXPECT_EQ(LinkHolds(link, n, k.order[i]), i < missing) << k.order[i];
        if (!n.controlFileLock) {
            EXPECT_FALSE(link.controlFileLock().IsSet());
        }
        link.CloseAgentInterface();
        for (const char* name : k.order) EXPECT_FALSE(LinkHolds(link, n, name)) << name;
        ItTurnOffQPXLog();

        const std::string log = kelvara_test::ReadFile(logPath);
        const bool logged = log.find(skip + "==NULL") != std::string::npos;
        EXPECT_EQ(logged, n.logSource && missing > 0 && !skip.empty());
        if (!n.logSource) {
            EXPECT_EQ(log.find("OpenAgentInterface"), std::string::npos);
        }
    }
    std::filesystem::current_path(oldCwd);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, AgentLinkOrderTest,
    ::testing::Values(
        OrderCase{"Blocker", &kMalwareBlockerAgentLink,
                  {names::kAgentForMalwareBlocker, names::kListCopyMalwareBlocker, names::kListClosedMalwareBlocker,
                   names::kAgentBusyMalwareBlocker, names::kAgentToMalwareBlocker.writer}},
        OrderCase{"DeviceWatch", &kDeviceWatchAgentLink,
                  {names::kAgentForDeviceWatch, names::kListCopyDeviceWatch, names::kAgentBusyDeviceWatch,
                   names::kListClosedDeviceWatch, names::kAgentToDeviceWatch.writer}},
        OrderCase{"Sentry", &kZezizavAzorovAgentLink,
                  {names::kAgentBusyZezizavAzorov, names::kListCopyZezizavAzorov, names::kAgentForZezizavAzorov,
                   names::kControlFileLock, names::kListClosedZezizavAzorov, names::kAgentToZezizavAzorov.writer}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.program); });

// The presence test leaves the control-file lock out, as the sentry always did.
TEST(AgentLinkCheck, SentryPresenceTestLeavesTheControlFileLockOut) {
    kelvara_test::ScopedSysroot sysroot;
    AgentSide agent(kZezizavAzorovAgentLink);
    AgentHolds presence(names::kAgentForZezizavAzorov);
    ASSERT_TRUE(presence.taken());
    PidMap pid;
    ASSERT_EQ(pid.Create(names::kZezizavAzorovPid, ::getpid()), 1);
    AgentLink link(kZezizavAzorovAgentLink, kQuickPause);
    ASSERT_EQ(link.OpenAgentInterface(pid, ::getpid(), false), 1);
    ASSERT_TRUE(link.controlFileLock().IsSet());
    EXPECT_EQ(link.CheckAgentInterface(), 1);
    link.controlFileLock().Close();
    EXPECT_EQ(link.CheckAgentInterface(), 1);
    // The others are part of it.
    link.listClosed().Close();
    EXPECT_EQ(link.CheckAgentInterface(), 0);
}

enum class SlotLeft {
    WriterTakenByKilledRun,  // the agent wrote, an earlier run took the command and was killed
    CommandWaiting,          // the agent wrote, nobody took it yet
};

struct RecoveryCase {
    const char* name;
    const AgentLinkNames* names;
    SlotLeft left;
    bool writerFreeAfterOpen;  // the agent may write again
    bool commandStillWaits;
};

void PrintTo(const RecoveryCase& k, std::ostream* os) { *os << k.name; }

// A child that opens the program's side of the command slot, takes the
// waiting command and is killed before it gives the writer back.
void TakeCommandAndDie(const SlotNames& slot) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SlotChannel program;
        if (program.Open(slot) == 1 && program.TryTakeReader(0)) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child found no command to take";
}

class AgentLinkCommandSlotTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(AgentLinkCommandSlotTest, FirstOpenFreesAWriterLeftTakenWhenTheNamesAskForIt) {
    const RecoveryCase& k = GetParam();
    const AgentLinkNames& n = *k.names;
    kelvara_test::ScopedSysroot sysroot;
    AgentSide agent(n);
    ASSERT_EQ(agent.commands().Write("LOAD_WHITE_LIST|", 0), ChannelResult::Done);
    if (k.left == SlotLeft::WriterTakenByKilledRun) TakeCommandAndDie(n.commands);

    PidMap pid;
    ASSERT_EQ(pid.Create(names::kZezizavAzorovPid, ::getpid()), 1);
    AgentLink link(n, kQuickPause);
    ASSERT_EQ(link.OpenAgentInterface(pid, ::getpid(), false), 1);
    // Free only when nothing is left for the program to read: the agent
    // never writes over a command that waits.
    const bool writerFree = agent.commands().AcquireWriter(0);
    EXPECT_EQ(writerFree, k.writerFreeAfterOpen);
    if (writerFree) agent.commands().ReleaseWriter();
    // The program's loop reads a waiting command through its own side.
    EXPECT_EQ(link.commands().TryTakeReader(0), k.commandStillWaits);
    if (k.commandStillWaits) {
        EXPECT_EQ(link.commands().TakeText(), "LOAD_WHITE_LIST|");
        EXPECT_TRUE(link.commands().ReleaseWriter());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentLinkCommandSlotTest,
    ::testing::Values(
        RecoveryCase{"SentryFreesTheKilledRunsWriter", &kZezizavAzorovAgentLink, SlotLeft::WriterTakenByKilledRun,
                     true, false},
        RecoveryCase{"BlockerLeavesItTaken", &kMalwareBlockerAgentLink, SlotLeft::WriterTakenByKilledRun, false,
                     false},
        RecoveryCase{"DeviceWatchLeavesItTaken", &kDeviceWatchAgentLink, SlotLeft::WriterTakenByKilledRun, false,
                     false},
        // Taken by the agent's own write: the command is the loop's to read.
        RecoveryCase{"SentryLeavesAWaitingCommand", &kZezizavAzorovAgentLink, SlotLeft::CommandWaiting, false, true}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// Once per link: a slot left taken after the first open is not the link's to free.
TEST(AgentLinkRecovery, OnlyTheFirstOpenOfTheCommandSlotLooks) {
    const AgentLinkNames& n = kZezizavAzorovAgentLink;
    kelvara_test::ScopedSysroot sysroot;
    AgentSide agent(n);
    PidMap pid;
    ASSERT_EQ(pid.Create(names::kZezizavAzorovPid, ::getpid()), 1);
    AgentLink link(n, kQuickPause);
    ASSERT_EQ(link.OpenAgentInterface(pid, ::getpid(), false), 1);
    link.CloseAgentInterface();

    ASSERT_EQ(agent.commands().Write("LOAD_WHITE_LIST|", 0), ChannelResult::Done);
    TakeCommandAndDie(n.commands);
    ASSERT_EQ(link.OpenAgentInterface(pid, ::getpid(), false), 1);
    EXPECT_FALSE(agent.commands().AcquireWriter(0));
}

const std::string kSum = "A9993E364706816ABA3E25717850C26C9CD0D89D";

// A program's lists with one white-list entry loaded, linked to the agent.
class ListCopyWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        kelvara_test::WriteFile(dir_ / "agent_whitelist.txt",
                                lists::FormatListLine("/opt/a", kSum, 10, "2024-01-02 03:04:05.006") + "\r\n");
        ASSERT_TRUE(presence_.taken());
        ASSERT_TRUE(lists_.CreateListMutexes());
        ASSERT_EQ(lists_.LoadWhitelistIndex(), 1);
        ASSERT_EQ(lists_.ChecksumFoundInWhitelist(kSum), 1);
        ASSERT_EQ(pid_.Create(names::kZezizavAzorovPid, ::getpid()), 1);
        ASSERT_EQ(link_.OpenAgentInterface(pid_, ::getpid(), false), 1);
    }

    // What the hook sees: the lists already closed, and the list closed mutex
    // held (an agent thread cannot have it).
    void Hook() {
        ++hookRuns_;
        listsClosedInHook_ = lists_.ChecksumFoundInWhitelist(kSum) == 0;
        std::async(std::launch::async, [this] {
            listClosedHeldInHook_ = agent_.mutex(names::kListClosedZezizavAzorov).HeldElsewhere();
        }).wait();
    }

    kelvara_test::TempDir dir_{"kvwatch"};
    kelvara_test::ScopedSysroot sysroot_;
    lists::ListSet lists_{lists::ZezizavAzorovListConfig(dir_.path() + "/")};
    AgentSide agent_{kZezizavAzorovAgentLink};
    AgentHolds presence_{names::kAgentForZezizavAzorov};  // the agent runs
    PidMap pid_;
    AgentLink link_{kZezizavAzorovAgentLink, kQuickPause};
    std::atomic<int> hookRuns_{0};
    std::atomic<bool> listsClosedInHook_{false}, listClosedHeldInHook_{false};
};

// The main thread's own turn closes the lists once per copy and runs the
// hook inside the hold; the mark clears when the agent lets the copy go.
TEST_F(ListCopyWatchTest, OneTurnOnTheCallersThreadClosesTheListsAndRunsTheHook) {
    ListCopyWatch watch(link_, lists_, "list_copy_watch", [this] { Hook(); });
    watch.Turn();
    EXPECT_FALSE(watch.copyInProgress());
    EXPECT_EQ(hookRuns_.load(), 0);
    {
        AgentHolds copy(names::kListCopyZezizavAzorov);
        ASSERT_TRUE(copy.taken());
        watch.Turn();
        EXPECT_TRUE(watch.copyInProgress());
        EXPECT_EQ(hookRuns_.load(), 1);
        EXPECT_TRUE(listsClosedInHook_.load());
        EXPECT_TRUE(listClosedHeldInHook_.load());
        watch.Turn();  // the same copy: nothing more to close
        EXPECT_EQ(hookRuns_.load(), 1);
    }
    watch.Turn();
    EXPECT_FALSE(watch.copyInProgress());
    EXPECT_EQ(hookRuns_.load(), 1);
}

// While the watch thread waits for the list closed mutex, a turn on the main
// thread returns only after the thread's close is done.
TEST_F(ListCopyWatchTest, TurnWaitsForTheThreadsCloseInProgress) {
    ListCopyWatch watch(link_, lists_, "list_copy_watch", [this] { Hook(); });
    auto closed = std::make_unique<AgentHolds>(names::kListClosedZezizavAzorov);
    ASSERT_TRUE(closed->taken());
    AgentHolds copy(names::kListCopyZezizavAzorov);
    ASSERT_TRUE(copy.taken());
    ASSERT_TRUE(watch.Start());
    ASSERT_TRUE(kelvara_test::WaitUntil([&] { return watch.copyInProgress(); }, kEventWaitMs, 5));
    EXPECT_EQ(hookRuns_.load(), 0);

    std::atomic<bool> calling{false};
    auto turn = std::async(std::launch::async, [&] {
        calling = true;
        watch.Turn();
        return hookRuns_.load();
    });
    ASSERT_TRUE(kelvara_test::WaitUntil([&] { return calling.load(); }, kEventWaitMs, 1));
    closed.reset();  // the agent lets the list closed mutex go
    EXPECT_EQ(turn.get(), 1);
    watch.Stop();
}

}  // namespace
