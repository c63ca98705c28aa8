// The agent's links to the protection programs against real processes: copies
// of channel_peer named brandel, brandelgate and brandelusb in a temporary
// installation directory play the programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "clients/dorvagent_nonservice_consumer/server/server_handlers.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "support/ItQPX_Logging.h"
#include "test_env.h"

using namespace kelvara;
using kelvara::agent::Dispatcher;
using kelvara::agent::RegisterCoreHandlers;
namespace fs = std::filesystem;

namespace kelvara {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Component. Without it a failed comparison would show raw bytes instead of the program's name.
void PrintTo(Component c, std::ostream* os) { *os << ComponentImageName(c); }
}  // namespace kelvara

namespace {

// An upper limit in milliseconds. Waits end as soon as their condition holds, so the full 20
// seconds are spent only when the condition does not come true.
constexpr int kEventWaitMs = 20000;

class ComponentLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the change below, because TearDown has to return to it.
        oldCwd_ = fs::current_path();
        fs::current_path(install_.path());
        for (Component c : kAllComponents) {
            const fs::path target = fs::path(install_.path()) / ComponentImageName(c);
            // A copy, not a link: the programs are known by /proc/PID/exe.
            fs::copy_file(kelvara_test::TestBinPath("channel_peer"), target);
            // The owner needs execute permission to spawn the copy, whatever mode the built binary
            // had.
            fs::permissions(target, fs::perms::owner_all);
        }
        // The waits for a command slot and for the process id stay at ten seconds, so a slow
        // machine does not turn into a false failure. The plain pauses shrink to 10 to 50 ms,
        // apart from the one second after a start. Tests that expect a wait to run out shorten
        // that one value through SetTiming.
        ComponentTimings t;
        t.commandSlotWaitMs = 10000;
        t.pidReaderWaitMs = 10000;
        t.startPauseMs = 1000;
        t.startUpSpacingMs = 10;
        t.handshakePauseMs = 50;
        t.readerThreadPauseMs = 10;
        t.requestPauseMs = 10;
        t.shutdownNoticePauseMs = 10;
        t.unlinkPauseMs = 10;
        SetComponentTimings(t);
    }

    void TearDown() override {
        // The agent's link state lives for the process: leave none of it (no
        // handle on this test's machine root, no service bound to its locals,
        // no stand-in option) to the next test of the binary.
        SetComponentLinkServices({});
        for (Component c : kAllComponents) CloseComponentObjects(c);
        CloseComponentInterfaces();
        for (Component c : kAllComponents) {
            // Killing by image path reaches the programs the agent started as well as those a test
            // spawned itself, including ones left over when an assertion ended the test early.
            plat::KillProcessesByImagePath(ComponentImagePath(c), SIGKILL);
            // A fresh object makes valid() false again, which later tests rely on to tell that the
            // agent started nothing.
            StartedProcess(c) = plat::ChildProcess{};
            unsetenv(("KELVARA_STANDIN_" + std::string(ComponentImageName(c))).c_str());
            ComponentLinkState& st = LinkState(c);
            // These are the values the tests take as their starting point: enabled is 1 before the
            // first attach, as the NotRunning case shows, and callInit is 1 while the first link
            // is still to be made.
            st.enabled = 1;
            st.fail = 0;
            st.startupFail = 0;
            st.initialized = 0;
            st.attached = 0;
            st.callInit = 1;
            st.pid = 0;
        }
        // Leaves the temporary directory before the members are destroyed, so the process does not
        // stand in a directory whose TempDir object is going away.
        fs::current_path(oldCwd_);
    }

    // Reads the current set, lets the caller change it and stores it back, so the other values
    // keep what SetUp chose. Call it before the step whose wait is to change.
    void SetTiming(const std::function<void(ComponentTimings&)>& change) {
        ComponentTimings t = GetComponentTimings();
        change(t);
        SetComponentTimings(t);
    }

    std::string EventsPath(Component c) const { return install_ / (std::string(ComponentImageName(c)) + ".events"); }

    // Reads the file afresh on each call. A file that does not exist yet gives an empty list
    // rather than an error, so callers can poll before the program has written anything.
    std::vector<std::string> Events(Component c) const {
        std::vector<std::string> lines;
        std::ifstream in(EventsPath(c));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Lines beginning with `prefix`, in order.
    std::vector<std::string> EventsWith(Component c, const std::string& prefix) const {
        // The prefix has to match at position 0; the same words later in a line do not count.
        std::vector<std::string> out;
        for (const auto& l : Events(c))
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    // Waits until the program recorded `count` lines beginning with `prefix`.
    bool WaitForEvents(Component c, const std::string& prefix, std::size_t count = 1) const {
        // Looks every 20 ms. The count covers the whole file, not just lines added since the call,
        // and more lines than asked for also pass. Tests that need an exact number therefore
        // compare the list afterwards.
        for (int waited = 0; waited < kEventWaitMs; waited += 20) {
            if (EventsWith(c, prefix).size() >= count) return true;
            plat::Sleep(20);
        }
        return false;
    }

    // Starts the stand-in the way someone other than the agent would and
    // waits until its objects exist.
    plat::ChildProcess StartProgram(Component c) {
        // The events file outlives a single run of the program. When a Blocker is started a second
        // time, one "started" line is already there, so the wait has to be for the second; waiting
        // for one would return before the new process is ready.
        const std::size_t before = EventsWith(c, "started").size();
        plat::ChildProcess child = plat::Spawn({ComponentImagePath(c)});
        EXPECT_TRUE(child.valid());
        EXPECT_TRUE(WaitForEvents(c, "started", before + 1));
        return child;
    }

    // The lines keep their "command " prefix, so expected values have to include it.
    std::vector<std::string> Commands(Component c) const { return EventsWith(c, "command "); }

    // Members are destroyed after TearDown and in reverse order, so the machine root and the
    // installation directory still exist while TearDown closes handles and kills programs.
    kelvara_test::ScopedSysroot sysroot_;
    kelvara_test::TempDir install_{"kvinst"};
    fs::path oldCwd_;
};

// Takes the content as raw bytes, because cmdline ends each argument with a zero byte. If the
// process is gone the result is an empty string.
std::string ReadProcFile(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The Blocker is started beforehand and the other two are not, so one call has to take both paths.
// The process id shows that the running Blocker was kept and not replaced.
TEST_F(ComponentLinksTest, StartUpStartsOnlyTheProgramsThatDoNotRun) {
    plat::ChildProcess blocker = StartProgram(Component::MalwareBlocker);
    EXPECT_EQ(CheckMSProcessRunning("brandelgate"), 1);
    EXPECT_EQ(CheckMSProcessRunning("brandel"), 0);

    StartProtectionProgramsOnInit();

    for (Component c : kAllComponents) {
        SCOPED_TRACE(ComponentImageName(c));
        const std::vector<pid_t> pids = plat::FindProcessesByImagePath(ComponentImagePath(c));
        // Exactly one match also rules out a second copy started beside a running one. The
        // assertion is fatal because pids[0] is read below.
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_EQ(CheckMSProcessRunning(ComponentImageName(c)), 1);
        if (c == Component::MalwareBlocker) {
            EXPECT_EQ(pids[0], blocker.pid());
            continue;
        }
        // No arguments, and the agent's own current directory.
        EXPECT_EQ(ReadProcFile(pids[0], "cmdline"), ComponentImagePath(c) + std::string(1, '\0'));
        // The kernel reports the resolved path, so the expected side is made canonical too; a
        // temporary directory reached through a link would otherwise compare unequal.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd"), fs::canonical(install_.path()));
    }
    // A program of the same name elsewhere is not ours.
    EXPECT_EQ(CheckMSProcessRunning("channel_peer"), 0);
}

TEST_F(ComponentLinksTest, AttachedProgramsReceiveEveryCommandInOrder) {
    // The order has to follow the numeric values of Component, since the loop below picks each
    // program's process id by that value.
    plat::ChildProcess programs[] = {StartProgram(Component::ZezizavAzorov), StartProgram(Component::MalwareBlocker),
                                     StartProgram(Component::DeviceWatch)};
    EXPECT_EQ(ConnectToRunningMSInstance(), 1);
    EXPECT_EQ(ConnectToRunningMBInstance(), 1);
    EXPECT_EQ(ConnectToRunningMSDWInstance(), 1);
    for (Component c : kAllComponents) {
        const ComponentLinkState& st = LinkState(c);
        EXPECT_EQ(st.initialized.load(), 1);
        EXPECT_EQ(st.enabled.load(), 1);
        EXPECT_EQ(st.attached.load(), 1);
        EXPECT_EQ(st.startupFail.load(), 0);
        EXPECT_EQ(st.pid.load(), static_cast<long>(programs[static_cast<int>(c)].pid()));
        EXPECT_TRUE(WaitForEvents(c, "linked"));
    }

    // These two values come back as the "1" and "-1" at the end of the block-default commands in
    // the table, so they have to be set before the sends run.
    g_ZezizavAzorovBlockDefault = 1;
    g_ExeBlockerDefault = -1;
    // The server's ignore paths (113, 115) as the dispatcher hands them on:
    // with a count of 1 or more, every non-empty field after it, whatever the
    // count, each with a "|"; a count of 0 or less clears the list, even with
    // path fields after it; a malformed message sends nothing.
    Dispatcher server;
    RegisterCoreHandlers(server, {});
    // Wraps a server message as a send that runs in its turn in the table. It returns 0 whatever
    // the dispatcher did, so a refused message shows only by its absence from the program's
    // events. The text is copied into the inner function because that function is called after
    // fromServer has returned.
    const auto fromServer = [&server](std::string text) {
        return [&server, text] {
            server.ProcessTheMessage(text);
            return 0;
        };
    };
    // An empty text means that no command may reach the program.
    struct Case {
        Component target;
        std::function<int()> send;
        std::string text;
    };
    // The order within one program matters, because the received list is compared as a whole. In
    // "113|1|2|1|/a||/b|/c" the count is 1, yet all three paths go out and only the empty field is
    // dropped. "113|1|2|x|/refused" has a count that is not a number and "113|1|2" has none, so
    // neither sends anything.
    const Case cases[] = {
        {Component::ZezizavAzorov, SendWhiteListLoadCommandToZezizavAzorov, "LOAD_WHITE_LIST|"},
        {Component::ZezizavAzorov, SendWhiteListCopySetCommandToZezizavAzorov, "SET_WHITELIST_COPY|"},
        {Component::ZezizavAzorov, SendWhiteListCopyResetCommandToZezizavAzorov, "RESET_WHITELIST_COPY|"},
        {Component::ZezizavAzorov, SendZezizavAzorovBlockDefaultToZezizavAzorov, "SET_MALWARE_SENTRY_BLOCK_DEFAULT|1"},
        {Component::ZezizavAzorov, [] { return SendPathsToIgnoreToZezizavAzorov(""); },
         "SET_MALWARE_SENTRY_IGNORE_PATH|"},
        {Component::ZezizavAzorov, [] { return SendPathsToIgnoreToZezizavAzorov("/opt/a|/srv/b c|"); },
         "SET_MALWARE_SENTRY_IGNORE_PATH|/opt/a|/srv/b c|"},
        {Component::ZezizavAzorov, fromServer("113|1|2|2|/opt/a|/srv/b c"),
         "SET_MALWARE_SENTRY_IGNORE_PATH|/opt/a|/srv/b c|"},
        {Component::ZezizavAzorov, fromServer("113|1|2|x|/refused"), ""},
        {Component::ZezizavAzorov, fromServer("113|1|2"), ""},
        {Component::ZezizavAzorov, fromServer("113|1|2|1|/a||/b|/c"), "SET_MALWARE_SENTRY_IGNORE_PATH|/a|/b|/c|"},
        {Component::ZezizavAzorov, fromServer("113|1|2|0|/opt/a"), "SET_MALWARE_SENTRY_IGNORE_PATH|"},
        {Component::ZezizavAzorov, [] { return SendAutoUpdateWhitelistToZezizavAzorov(2); },
         "SET_MALWARE_SENTRY_AUTO_UPDATE_WHITELIST|2"},
        {Component::ZezizavAzorov, [] { return SendCommandToZezizavAzorov("WHITELIST_SERVER_CHECKSUM|ab12|"); },
         "WHITELIST_SERVER_CHECKSUM|ab12|"},
        {Component::ZezizavAzorov, SendNodeShutdownCommandToZezizavAzorov, "NODE_SHUT_DOWN|"},
        {Component::MalwareBlocker, SendWhiteListLoadCommandToMalwareBlocker, "LOAD_WHITE_LIST|"},
        {Component::MalwareBlocker, SendWhiteListCopySetCommandToMalwareBlocker, "SET_WHITELIST_COPY|"},
        {Component::MalwareBlocker, SendWhiteListCopyResetCommandToMalwareBlocker, "RESET_WHITELIST_COPY|"},
        {Component::MalwareBlocker, SendMalwareBlockerDefaultToMalwareBlocker, "SET_MALWARE_BLOCKER_DEFAULT|-1"},
        {Component::MalwareBlocker, [] { return SendPathsToIgnoreToMalwareBlocker(""); },
         "SET_MALWARE_BLOCKER_IGNORE_PATH|"},
        {Component::MalwareBlocker, fromServer("115|1|2|3|/x"), "SET_MALWARE_BLOCKER_IGNORE_PATH|/x|"},
        {Component::MalwareBlocker, fromServer("115|1|y|1|/refused"), ""},
        {Component::MalwareBlocker, fromServer("115|1|2|-1|/x"), "SET_MALWARE_BLOCKER_IGNORE_PATH|"},
        {Component::MalwareBlocker, fromServer("115|1|2|0|/x|/y"), "SET_MALWARE_BLOCKER_IGNORE_PATH|"},
        {Component::MalwareBlocker, [] { return SendAutoUpdateWhitelistToMalwareBlocker(1); },
         "SET_MALWARE_BLOCKER_AUTO_UPDATE_WHITELIST|1"},
        {Component::MalwareBlocker, [] { return SendCommandToMalwareBlocker("WHITELIST_LOCAL_CHECKSUM|cd34|"); },
         "WHITELIST_LOCAL_CHECKSUM|cd34|"},
        {Component::DeviceWatch, SendWhiteListLoadCommandToZezizavAzorovDeviceWatch, "LOAD_WHITE_LIST|"},
        {Component::DeviceWatch, SendWhiteListCopySetCommandToZezizavAzorovDeviceWatch, "SET_WHITELIST_COPY|"},
        {Component::DeviceWatch, SendWhiteListCopyResetCommandToZezizavAzorovDeviceWatch, "RESET_WHITELIST_COPY|"},
    };
    // One list per program, indexed by the value of Component. Commands to different programs have
    // no order between them that could be checked.
    std::vector<std::string> expected[kComponentCount];
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(k.send(), 0);
        if (!k.text.empty()) expected[static_cast<int>(k.target)].push_back("command " + k.text);
    }
    for (Component c : kAllComponents) {
        SCOPED_TRACE(ComponentImageName(c));
        const auto& want = expected[static_cast<int>(c)];
        // The wait only gives the last commands time to arrive; the comparison after it catches
        // extra, missing or reordered ones.
        EXPECT_TRUE(WaitForEvents(c, "command ", want.size()));
        EXPECT_EQ(Commands(c), want);
        EXPECT_EQ(LinkState(c).fail.load(), 0);
    }
}

// One way an attach can end without a link: what is running beforehand, followed by the flags,
// notice, map content and log text expected afterwards.
struct AttachCase {
    const char* name;
    Component component;
    int instances;         // stand-ins started before the attach
    const char* options;   // KELVARA_STANDIN_<name>
    bool serverReady;
    int result, enabled, fail, startupFail;
    bool disabledNotice;
    const char* mapAfter;  // what the process-id map holds afterwards, "" to skip
    const char* logLine = "";  // what the agent's log says, "" to skip
};

void PrintTo(const AttachCase& k, std::ostream* os) { *os << k.name; }

class AttachOutcomeTest : public ComponentLinksTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachOutcomeTest, FlagsAndHandshake) {
    const AttachCase& k = GetParam();
    const Component c = k.component;
    // A child process gets a copy of the environment when it is spawned, so the option has to be
    // set before the programs start.
    ASSERT_EQ(setenv(("KELVARA_STANDIN_" + std::string(ComponentImageName(c))).c_str(), k.options, 1), 0);
    // Only a program that never answers is waited for briefly.
    if (std::string(k.options) == "silent") SetTiming([](ComponentTimings& t) { t.pidReaderWaitMs = 500; });
    // Both functions below hold references to this test's locals, so the services have to be
    // replaced before another test could call them; TearDown does that first.
    std::vector<Component> notices;
    ComponentLinkServices services;
    services.serverReady = [&] { return k.serverReady; };
    services.sendDisabledNotice = [&](Component n) { notices.push_back(n); };
    SetComponentLinkServices(services);

    // The log is open only around the attach and is turned off before its content is searched.
    ItInitQPXLog("links_test", "main", "links.log", 1);
    std::vector<plat::ChildProcess> programs;
    for (int i = 0; i < k.instances; ++i) {
        programs.push_back(plat::Spawn({ComponentImagePath(c)}));
        // The wait falls between the two spawns, so in the two-instance case the first program has
        // its objects in place before the second one begins.
        if (i == 0) {
            EXPECT_TRUE(WaitForEvents(c, "started"));
        }
    }

    EXPECT_EQ(ConnectToRunningInstance(c), k.result);
    ItTurnOffQPXLog();
    if (*k.logLine) {
        EXPECT_NE(kelvara_test::ReadFile(install_ / "links.log").find(k.logLine), std::string::npos);
    }
    const ComponentLinkState& st = LinkState(c);
    EXPECT_EQ(st.enabled.load(), k.enabled);
    EXPECT_EQ(st.fail.load(), k.fail);
    EXPECT_EQ(st.startupFail.load(), k.startupFail);
    EXPECT_EQ(st.initialized.load(), 0);
    EXPECT_EQ(st.attached.load(), 0);
    EXPECT_EQ(notices.size(), k.disabledNotice ? 1u : 0u);
    // A refused or failed attach leaves no link behind.
    EXPECT_FALSE(LinkObjects(c).command.IsSet());
    EXPECT_FALSE(LinkObjects(c).programPresence.IsSet());
    EXPECT_FALSE(LinkObjects(c).pid.IsSet());

    if (*k.mapAfter) {
        // Indexed by the value of Component, so the names have to stay in that order.
        static const PidMapNames kPidNames[] = {names::kZezizavAzorovPid, names::kMalwareBlockerPid,
                                                names::kDeviceWatchPid};
        PidMap map;
        ASSERT_EQ(map.Open(kPidNames[static_cast<int>(c)]), 1);
        // Starts at a value that no case expects, so a read that left it untouched could not pass
        // for the "0" of the wrong-id case.
        long value = -1;
        ASSERT_TRUE(map.ReadPid(&value));
        EXPECT_EQ(std::to_string(value), k.mapAfter);
    }
    // The program goes on running on its own.
    for (auto& p : programs) EXPECT_EQ(p.Wait(0), static_cast<plat::DWORD>(plat::WAIT_TIMEOUT));
}

// After the options come serverReady, the result, enabled, fail, startupFail and the notice. The
// two silent cases end with the same flags, 0, 0, 1, 1, and differ in the notice: it is sent when
// the server is ready and left out when it is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachOutcomeTest,
    ::testing::Values(
        // Nothing runs: no change, the re-attach tries again later.
        AttachCase{"NotRunning", Component::ZezizavAzorov, 0, "", true, 0, 1, 0, 0, false, ""},
        // Two of one program: no attach to either.
        AttachCase{"TwoInstances", Component::MalwareBlocker, 2, "", true, 0, 0, 0, 1, false, "",
                   "Multiple Malware Blocker instances running!"},
        // The program published another id than the process found: "0" goes back.
        AttachCase{"WrongProcessId", Component::DeviceWatch, 1, "wrong-pid", true, 0, 0, 0, 1, false, "0"},
        AttachCase{"NoAnswerWhileRegistered", Component::MalwareBlocker, 1, "silent", true, 0, 0, 1, 1, true, ""},
        AttachCase{"NoAnswerBeforeRegistration", Component::ZezizavAzorov, 1, "silent", false, 0, 0, 1, 1, false,
                   ""}),
    [](const ::testing::TestParamInfo<AttachCase>& info) { return std::string(info.param.name); });

class StartTest : public ComponentLinksTest, public ::testing::WithParamInterface<Component> {};

// Here the agent is the parent of the program, so attached stays 0 although the link is
// initialized and enabled. That difference also shows at the end: the started program is killed
// with SIGKILL and reaped, while attached ones in other tests exit by themselves after a stop
// request.
TEST_P(StartTest, StartedProgramIsLinkedWithoutHandshakeAndTerminatedOnStop) {
    const Component c = GetParam();
    InitializeComponent(c);
    const ComponentLinkState& st = LinkState(c);
    EXPECT_EQ(st.initialized.load(), 1);
    EXPECT_EQ(st.enabled.load(), 1);
    EXPECT_EQ(st.startupFail.load(), 0);
    EXPECT_EQ(st.attached.load(), 0);
    plat::ChildProcess& started = StartedProcess(c);
    ASSERT_TRUE(started.valid());
    EXPECT_EQ(plat::ProcessImagePath(started.pid()), ComponentImagePath(c));
    EXPECT_TRUE(WaitForEvents(c, "linked"));

    EXPECT_EQ(SendComponentCommand(c, "LOAD_WHITE_LIST|"), 0);
    EXPECT_TRUE(WaitForEvents(c, "command "));
    EXPECT_EQ(Commands(c), std::vector<std::string>{"command LOAD_WHITE_LIST|"});

    TurnOffComponent(c);
    EXPECT_TRUE(started.reaped());
    EXPECT_EQ(started.termSignal(), SIGKILL);
    EXPECT_EQ(st.enabled.load(), 0);
    // Turning the program off and releasing the link's objects are separate steps; the command
    // slot is checked only after this second one.
    CloseComponentObjects(c);
    EXPECT_FALSE(LinkObjects(c).command.IsSet());
}

INSTANTIATE_TEST_SUITE_P(Programs, StartTest,
                         ::testing::Values(Component::ZezizavAzorov, Component::MalwareBlocker,
                                           Component::DeviceWatch),
                         [](const ::testing::TestParamInfo<Component>& info) {
                             // The text becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(ComponentImageName(info.param));
                         });

// With the program file gone the start has to fail, and the agent must give back what it had built
// for the link, its own presence object included. startupFail records the failure, while
// initialized and enabled are both 0.
TEST_F(ComponentLinksTest, StartWithoutProgramFileLeavesNothingLinked) {
    // No program will come up, so there is nothing to pause for.
    SetTiming([](ComponentTimings& t) { t.startPauseMs = 0; });
    fs::remove(install_ / "brandelgate");
    InitializeMalwareBlocker();
    EXPECT_EQ(LinkState(Component::MalwareBlocker).initialized.load(), 0);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).enabled.load(), 0);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).startupFail.load(), 1);
    EXPECT_FALSE(StartedProcess(Component::MalwareBlocker).valid());
    EXPECT_FALSE(LinkObjects(Component::MalwareBlocker).command.IsSet());
    EXPECT_FALSE(LinkObjects(Component::MalwareBlocker).agentPresence.IsSet());
}

// Here the program is fine and the agent's own side fails. The attach then has to undo itself and
// also end the program it had found.
TEST_F(ComponentLinksTest, AgentSideThatCannotBeBuiltStopsTheAttachedProgram) {
    plat::ChildProcess program = StartProgram(Component::MalwareBlocker);
    // A semaphore under the busy mutex's name: the agent cannot create the mutex.
    plat::Handle squatter = plat::CreateSemaphore(nullptr, 0, 1, names::kAgentBusyMalwareBlocker);
    // If the name could not be taken, the attach would succeed and the checks below would fail for
    // an unrelated reason.
    ASSERT_NE(squatter, nullptr);

    EXPECT_EQ(ConnectToRunningMBInstance(), 0);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).enabled.load(), 0);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).startupFail.load(), 1);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).attached.load(), 0);
    // Stopped by its process id, and it ended the way it ends on a stop request.
    EXPECT_EQ(program.Wait(kEventWaitMs), static_cast<plat::DWORD>(plat::WAIT_OBJECT_0));
    // A SIGKILL would leave neither a normal exit code nor a "stopped" line, so the two checks
    // together show that the program handled the request itself.
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(EventsWith(Component::MalwareBlocker, "stopped").size(), 1u);
    EXPECT_FALSE(LinkObjects(Component::MalwareBlocker).agentPresence.IsSet());
    // Held until here because a named object lasts only as long as some handle to it is open;
    // closing it earlier would free the name for the agent's mutex.
    plat::CloseHandle(squatter);
}

struct DeathCase {
    const char* name;
    int signal;
    // A killed program leaves its presence mutex abandoned, which the first
    // probe counts as running; a program that closed it is gone at once.
    int firstResult;
};

void PrintTo(const DeathCase& k, std::ostream* os) { *os << k.name; }

class DeadProgramTest : public ComponentLinksTest, public ::testing::WithParamInterface<DeathCase> {};

// Links to a program, ends it and sends twice. After SIGKILL the results are 0 and then 1; after
// SIGTERM they are 1 and 1. Either way the link is marked failed by the second send.
TEST_P(DeadProgramTest, SendsMarkItFailed) {
    const DeathCase& k = GetParam();
    plat::ChildProcess program = StartProgram(Component::MalwareBlocker);
    ASSERT_EQ(ConnectToRunningMBInstance(), 1);
    ASSERT_TRUE(program.Kill(k.signal));
    // The process has to be gone before the first send, otherwise the result would depend on which
    // of the two was faster.
    ASSERT_EQ(program.Wait(kEventWaitMs), static_cast<plat::DWORD>(plat::WAIT_OBJECT_0));

    EXPECT_EQ(SendWhiteListLoadCommandToMalwareBlocker(), k.firstResult);
    EXPECT_EQ(SendWhiteListLoadCommandToMalwareBlocker(), 1);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).fail.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadProgramTest,
                         ::testing::Values(DeathCase{"Killed", SIGKILL, 0}, DeathCase{"Stopped", SIGTERM, 1}),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// The first command finds the slot empty and succeeds, although the program does not read it. The
// second waits for the slot to be taken, gives up after 300 ms and marks the link failed without
// overwriting the first.
TEST_F(ComponentLinksTest, ProgramThatDoesNotTakeItsCommandsIsMarkedFailed) {
    ASSERT_EQ(setenv("KELVARA_STANDIN_brandelusb", "deaf", 1), 0);
    // The second send uses up this wait in full, so it is cut from ten seconds.
    SetTiming([](ComponentTimings& t) { t.commandSlotWaitMs = 300; });
    plat::ChildProcess program = StartProgram(Component::DeviceWatch);
    ASSERT_EQ(ConnectToRunningMSDWInstance(), 1);

    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorovDeviceWatch(), 0);
    EXPECT_EQ(LinkState(Component::DeviceWatch).fail.load(), 0);
    EXPECT_EQ(SendWhiteListCopySetCommandToZezizavAzorovDeviceWatch(), 1);
    EXPECT_EQ(LinkState(Component::DeviceWatch).fail.load(), 1);
    // The unread command is still the first one.
    EXPECT_EQ(LinkObjects(Component::DeviceWatch).command.memory().Text(), "LOAD_WHITE_LIST|");
}

// Two failures with different effects: a send without a link sets the fail flag, while a text that
// does not fit is refused and leaves the flag alone. The normal send at the end shows that the
// link still works after the refusal.
TEST_F(ComponentLinksTest, SendWithoutLinkFailsAndDropsOversizedText) {
    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorov(), 1);
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).fail.load(), 1);

    plat::ChildProcess program = StartProgram(Component::ZezizavAzorov);
    ASSERT_EQ(ConnectToRunningMSInstance(), 1);
    // Too large for the slot: nothing is written, the link stays.
    EXPECT_EQ(SendPathsToIgnoreToZezizavAzorov(std::string(kChannelMemorySize, 'p')), 1);
    // The send before the attach had set this flag to 1, so the 0 also shows that attaching
    // cleared it.
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).fail.load(), 0);
    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorov(), 0);
    EXPECT_TRUE(WaitForEvents(Component::ZezizavAzorov, "command "));
    EXPECT_EQ(Commands(Component::ZezizavAzorov), std::vector<std::string>{"command LOAD_WHITE_LIST|"});
}

// Follows the links through a whole life: a first pass without the list, a second one that links
// all three programs, the loss and return of the Blocker, and the release at exit. Later steps
// rely on the state left by earlier ones, including the recorded requests and threads, so the
// order cannot be changed.
TEST_F(ComponentLinksTest, FirstLinkStartsMissingProgramAndReattachRelinksRestartedOne) {
    // Filled by the services below through references. They let the test see what the agent asks
    // for without a server.
    std::vector<int> requests;
    std::vector<Component> threads, notices;
    ComponentLinkServices services;
    services.serverReady = [] { return true; };
    services.listFileExists = [] { return true; };
    // Captured by reference, so changing it later alters what the agent is told without setting
    // the services again.
    bool listReady = false;
    services.whiteListReady = [&] { return listReady; };
    services.sendRequest = [&](int type) { requests.push_back(type); };
    services.sendDisabledNotice = [&](Component c) { notices.push_back(c); };
    // Only records the request and reports success. No reader runs, which is why the test later
    // does the unlinking itself.
    services.startReaderThread = [&](Component c) {
        threads.push_back(c);
        return true;
    };
    SetComponentLinkServices(services);

    plat::ChildProcess sentry = StartProgram(Component::ZezizavAzorov);
    plat::ChildProcess blocker = StartProgram(Component::MalwareBlocker);

    // Until the list is ready the first link only attaches and asks for the checksum.
    RunFirstComponentLink();
    EXPECT_EQ(requests, std::vector<int>{kRequestWhiteListChecksum});
    // Still 1, so the first link counts as not yet made and the next call tries again.
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).callInit.load(), 1);
    EXPECT_FALSE(StartedProcess(Component::DeviceWatch).valid());

    listReady = true;
    RunFirstComponentLink();
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).callInit.load(), 0);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).callInit.load(), 0);
    EXPECT_EQ(LinkState(Component::DeviceWatch).callInit.load(), 0);
    // Only the Device Watch, whose attach failed, was started.
    EXPECT_FALSE(StartedProcess(Component::ZezizavAzorov).valid());
    EXPECT_FALSE(StartedProcess(Component::MalwareBlocker).valid());
    ASSERT_TRUE(StartedProcess(Component::DeviceWatch).valid());
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).attached.load(), 1);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).attached.load(), 1);
    // A program the agent started counts as linked but not as attached, so the loop below still
    // expects initialized and enabled to be 1 for it.
    EXPECT_EQ(LinkState(Component::DeviceWatch).attached.load(), 0);
    for (Component c : kAllComponents) {
        EXPECT_EQ(LinkState(c).initialized.load(), 1);
        EXPECT_EQ(LinkState(c).enabled.load(), 1);
        EXPECT_TRUE(LinkObjects(c).runLock.IsSet());
    }
    // The first entry comes from the pass before the list was ready. The second pass adds four
    // more and does not ask for the checksum again.
    EXPECT_EQ(requests, (std::vector<int>{kRequestWhiteListChecksum, kRequestSentryIgnorePaths,
                                          kRequestQuarantineDefault, kRequestMalwareBlockerDefault,
                                          kRequestBlockerIgnorePaths}));
    EXPECT_EQ(threads, (std::vector<Component>{Component::ZezizavAzorov, Component::MalwareBlocker,
                                               Component::DeviceWatch}));
    EXPECT_TRUE(notices.empty());

    // The Blocker dies; a send finds it gone and the collect turn unlinks it.
    ASSERT_TRUE(blocker.Kill(SIGTERM));
    ASSERT_EQ(blocker.Wait(kEventWaitMs), static_cast<plat::DWORD>(plat::WAIT_OBJECT_0));
    EXPECT_EQ(SendWhiteListLoadCommandToMalwareBlocker(), 1);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).fail.load(), 1);
    // These two lines stand in for the collect turn of a reader thread. The reattach looks for
    // links that are not enabled, so the flag has to drop to 0 before it can pick this one up.
    CloseMalwareBlockerObjects();
    LinkState(Component::MalwareBlocker).enabled = 0;

    // Nothing to attach to yet; the turn leaves it for the next one.
    requests.clear();
    RunComponentReattach();
    EXPECT_EQ(LinkState(Component::MalwareBlocker).enabled.load(), 0);
    EXPECT_TRUE(requests.empty());

    plat::ChildProcess restarted = StartProgram(Component::MalwareBlocker);
    RunComponentReattach();
    EXPECT_EQ(LinkState(Component::MalwareBlocker).enabled.load(), 1);
    EXPECT_EQ(LinkState(Component::MalwareBlocker).initialized.load(), 1);
    // The new process id proves that the link is to the restarted program and not a leftover of
    // the old one.
    EXPECT_EQ(LinkState(Component::MalwareBlocker).pid.load(), static_cast<long>(restarted.pid()));
    EXPECT_EQ(requests, std::vector<int>{kRequestBlockerIgnorePaths});
    // The relinked Blocker is told to load its list; the ones that kept
    // their link were left alone.
    EXPECT_TRUE(WaitForEvents(Component::MalwareBlocker, "command "));
    // The old Blocker shares this events file but was already dead when the earlier command was
    // sent, so a single line is expected.
    EXPECT_EQ(Commands(Component::MalwareBlocker), std::vector<std::string>{"command LOAD_WHITE_LIST|"});
    // Three from the first link and one for the relinked Blocker.
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorov(), 0);
    EXPECT_TRUE(WaitForEvents(Component::ZezizavAzorov, "command "));

    // At exit every group is released; the programs notice the agent is gone
    // and keep running. A second pass has nothing left to do.
    for (Component c : kAllComponents) CloseComponentObjects(c);
    CloseComponentInterfaces();
    // Repeated on purpose: releasing interfaces that are already released must do no harm.
    CloseComponentInterfaces();
    for (Component c : kAllComponents) {
        SCOPED_TRACE(ComponentImageName(c));
        const ComponentObjects& o = LinkObjects(c);
        EXPECT_FALSE(o.agentPresence.IsSet() || o.busy.IsSet() || o.listCopy.IsSet() || o.listClosed.IsSet() ||
                     o.command.IsSet() || o.programPresence.IsSet() || o.runLock.IsSet());
        EXPECT_TRUE(WaitForEvents(c, "unlinked"));
    }
    // A wait of zero only asks for the state; a timeout means the process is still running.
    EXPECT_EQ(sentry.Wait(0), static_cast<plat::DWORD>(plat::WAIT_TIMEOUT));
    EXPECT_EQ(restarted.Wait(0), static_cast<plat::DWORD>(plat::WAIT_TIMEOUT));
}

// A program on the shared link classes with the sentry's names, against the
// agent's side: started by the agent (it announces itself) or attached to
// (the agent checks its echo), it takes commands, closes its lists while the
// agent copies the list, and notices the agent's end.
class SharedAgentLinkTest : public ComponentLinksTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses who starts the program: true for the agent, false for the test. After the
// link is made both ways go through the same steps and have to give the same events.
TEST_P(SharedAgentLinkTest, LinksTakesCommandsClosesItsListsAndUnlinks) {
    const bool startedByAgent = GetParam();
    const Component c = Component::ZezizavAzorov;
    const fs::path sentryPath = install_ / "brandel";
    fs::remove(sentryPath);
    fs::copy_file(kelvara_test::TestBinPath("sentry_link_peer"), sentryPath);
    ChannelMutex controlFileLock;
    // Has to exist before the program starts, in both branches below.
    ASSERT_EQ(controlFileLock.Create(names::kControlFileLock), 1);

    // Declared outside the branch so that the process object lasts to the end of the test.
    plat::ChildProcess attached;
    if (startedByAgent) {
        InitializeComponent(c);
        ASSERT_EQ(LinkState(c).initialized.load(), 1);
    } else {
        attached = StartProgram(c);
        ASSERT_EQ(ConnectToRunningMSInstance(), 1);
        EXPECT_EQ(LinkState(c).pid.load(), static_cast<long>(attached.pid()));
    }
    ASSERT_TRUE(WaitForEvents(c, "linked"));
    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorov(), 0);
    EXPECT_TRUE(WaitForEvents(c, "command "));
    EXPECT_EQ(Commands(c), std::vector<std::string>{"command LOAD_WHITE_LIST|"});

    // Holding this mutex is the sign to the program that the list is being copied. Nobody else
    // should own it at this point, so it is taken without waiting, and it is held until the
    // program reports its lists closed.
    ASSERT_TRUE(LinkObjects(c).listCopy.Take(0));
    EXPECT_TRUE(WaitForEvents(c, "list closed"));
    LinkObjects(c).listCopy.Release();

    CloseComponentObjects(c);
    CloseComponentInterfaces();
    EXPECT_TRUE(WaitForEvents(c, "unlinked"));
    // Checked after "unlinked", when no more lines about the list are expected. A single line
    // shows that the program closed its lists once and did not repeat it while the mutex stayed
    // held.
    EXPECT_EQ(EventsWith(c, "list closed").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SharedAgentLinkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StartedByTheAgent" : "AttachedTo");
                         });

TEST_F(ComponentLinksTest, RealSentryPassesTheHandshakeAndEndsOnStop) {
    const fs::path sentryPath = install_ / "brandel";
    fs::remove(sentryPath);
    fs::copy_file(kelvara_test::BinPath("brandel"), sentryPath);
    // The control-file lock is made at the agent's start-up; the sentry links only with it.
    ChannelMutex controlFileLock;
    ASSERT_EQ(controlFileLock.Create(names::kControlFileLock), 1);

    // Spawned directly, since StartProgram would wait for a "started" line.
    plat::ChildProcess sentry = plat::Spawn({ComponentImagePath(Component::ZezizavAzorov)});
    ASSERT_TRUE(sentry.valid());
    bool up = false;
    for (int waited = 0; waited < kEventWaitMs && !up; waited += 25) {
        // A new object each round, so that no handle from one attempt is carried into the next.
        ChannelMutex presence;
        up = presence.Open(names::kZezizavAzorovForAgent) == 1;
        if (!up) plat::Sleep(25);
    }
    ASSERT_TRUE(up);

    ASSERT_EQ(ConnectToRunningMSInstance(), 1);
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).pid.load(), static_cast<long>(sentry.pid()));
    EXPECT_EQ(SendWhiteListLoadCommandToZezizavAzorov(), 0);

    // The sentry was attached, not started by the agent, so it is expected to end by itself: no
    // terminating signal and exit code 0, unlike the SIGKILL a started program gets.
    TurnOffZezizavAzorov();
    EXPECT_EQ(LinkState(Component::ZezizavAzorov).attached.load(), 0);
    ASSERT_EQ(sentry.Wait(kEventWaitMs), static_cast<plat::DWORD>(plat::WAIT_OBJECT_0));
    EXPECT_EQ(sentry.termSignal(), 0);
    EXPECT_EQ(sentry.exitCode(), 0);
}

}  // namespace
