// The real agent, ostrel, against the stand-in management server: start-up
// failures, stop and shutdown through the service host's control file, the
// desktop program's commands (the test plays the desktop program), list
// creation, and the real brandel's reports reaching the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "channels/local_channels.h"
#include "lists/list_files.h"
#include "platform/process.h"
#include "platform/services.h"
#include "support/Shautil.h"

using namespace agent_test;
using namespace kelvara;
namespace fs = std::filesystem;
using kelvara_test::WaitUntil;

namespace {

constexpr int kExitWaitMs = 20000;
const std::string kNodeAnswer = "1|5|0|10.0.0.1|42|user|0A0B|0";  // node id 42

// An agent registered as node 42 whose server completed the connection and
// holds no usable list for it, which settles the list question: the agent
// links the protection programs.
void Register(AgentRun& run) {
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    run.Send(kNodeAnswer);
    run.Send("59|4|42");
    run.Send("62|1|42|1|0");
}

std::vector<std::string> TextsStartingWith(AgentRun& run, const std::string& prefix) {
    std::vector<std::string> out;
    for (const Published& p : run.Messages())
        if (p.text.rfind(prefix, 0) == 0) out.push_back(p.text);
    return out;
}

// A start-up failure: how it is prepared, and the one line it gives.
struct StartFailure {
    const char* name;
    std::function<void(AgentRun&)> prepare;
    bool withInstallDir;
    std::function<std::string(const std::string& install)> line;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// Each ends with exit code 1 and one line that names the folder or file.
TEST(OstrelTest, StartUpFailuresEndWithExitCodeOneAndAClearLine) {
    const StartFailure cases[] = {
        {"no installation directory", [](AgentRun&) {}, false,
         [](const std::string&) { return "no installation directory: give it with -I <installation directory>."; }},
        {"installation directory missing", [](AgentRun& r) { fs::remove_all(r.install().path()); }, true,
         [](const std::string& install) {
             return "cannot change to the installation directory " + install + "/: No such file or directory.";
         }},
        {"no settings file", [](AgentRun& r) { fs::remove(r.install() / "Orvane_QPX.ini"); }, true,
         [](const std::string& install) { return "cannot open the settings file " + install + "/Orvane_QPX.ini."; }},
        {"no key file", [](AgentRun& r) { fs::remove(r.install() / "field_cipher.key"); }, true,
         [](const std::string& install) { return "Key file " + install + "/field_cipher.key is missing."; }},
        {"key file a link",
         [](AgentRun& r) {
             fs::rename(r.install() / "field_cipher.key", r.install() / "real.key");
             fs::create_symlink(r.install() / "real.key", r.install() / "field_cipher.key");
         },
         true,
         [](const std::string& install) {
             return "Key file " + install + "/field_cipher.key is a link; a link is not followed.";
         }},
    };
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun run;
        c.prepare(run);
        run.StartOstrel({}, c.withInstallDir);
        EXPECT_EQ(run.WaitExit(kExitWaitMs), 1);
        EXPECT_EQ(run.Stderr(), "ostrel: " + c.line(run.install().path()) + "\n");
        EXPECT_EQ(run.server().Command("count 3"), "ok 0");  // never connected
        KillInstalledPrograms(run);
    }
}

// Without a usable MAC address (an ipconfig that cannot be run, or one that
// prints none) the agent does not run: it says so in one line, never
// connects and waits for a stop request (40 s, then it asks the service host
// for a restart), so a stop meanwhile ends it with exit code 0.
TEST(OstrelTest, WithoutAnAddressItNeverConnectsAndWaitsForAStop) {
    const std::pair<const char*, std::function<void(AgentRun&)>> cases[] = {
        // A name that leads nowhere (the fixture writes a missing one).
        {"no ipconfig",
         [](AgentRun& r) {
             ASSERT_EQ(::symlink((r.install() / "gone/ipconfig").c_str(), (r.install() / "ipconfig").c_str()), 0);
         }},
        {"ipconfig cannot be run",
         [](AgentRun& r) {
             r.WriteIpconfig(kMac);
             ::chmod((r.install() / "ipconfig").c_str(), 0644);
         }},
        {"ipconfig prints no address", [](AgentRun& r) { r.WriteIpconfig(""); }},
    };
    const std::string line =
        "ostrel: No network address: no usable MAC address was found; waiting 40 s for a stop, then asking the service "
        "host for a restart.\n";
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        AgentRun run;
        prepare(run);
        run.StartOstrel();
        ASSERT_TRUE(WaitUntil([&] { return run.Stderr() == line; }, kExitWaitMs)) << run.Stderr();
        EXPECT_EQ(run.WaitExit(0), -1) << "it ended at once";
        kelvara_test::WriteFile(run.install() / "ostrelsvc_ctrl", "s\n");
        EXPECT_EQ(run.WaitExit(kExitWaitMs), 0);
        EXPECT_EQ(run.Stderr(), line);
        EXPECT_EQ(run.server().Command("count 3"), "ok 0");  // never connected
        KillInstalledPrograms(run);
    }
}

TEST(OstrelTest, ANameRegistryHostThatCannotBeReachedIsNamedOnceInTheLog) {
    AgentRun run;
    const int closed = kelvara_test::UnusedLoopbackPort();
    ASSERT_GT(closed, 0);
    // No server host: the agent asks the registry, which listens nowhere.
    plat::ChildProcess agent = run.SpawnOstrel({"-H", "", "-N", "127.0.0.1"}, true, "ostrel.err",
                                               {"QMBNRSPORT=" + std::to_string(closed), "KELVARA_LOG_DEBUG=1"});
    ASSERT_TRUE(agent.valid());
    // ostrel opens its log in the folder it was started in.
    auto log = [&] { return kelvara_test::ReadFile(run.root() / "Orvane_KV_Agent.log"); };
    ASSERT_TRUE(WaitUntil([&] { return log().find("Try connecting to the QMB server") != std::string::npos; },
                          kExitWaitMs))
        << log();
    const std::string said = "the name registry host 127.0.0.1 cannot be reached";
    EXPECT_EQ(CountOf(log(), said), 1u) << log();
    EXPECT_NE(run.Stderr().find(said), std::string::npos) << run.Stderr();
    // A line of its own, without the messaging client's routine name.
    EXPECT_EQ(CountOf(run.Stderr(), "ostrel: NRS encountered an error: " + said + ".\n"), 1u) << run.Stderr();
    agent.Kill(SIGKILL);
    agent.Wait(plat::INFINITE);
    KillInstalledPrograms(run);
}

TEST(OstrelTest, ASecondAgentEndsAtOnce) {
    AgentRun run;
    run.StartOstrel();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    plat::ChildProcess second = run.SpawnOstrel({}, true, "second.err");
    ASSERT_EQ(second.Wait(kExitWaitMs), static_cast<plat::DWORD>(plat::WAIT_OBJECT_0));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_NE(run.Stderr("second.err").find("Another agent is already running."), std::string::npos);
    EXPECT_EQ(run.server().Command("count 3"), "ok 1");  // only the first one connected
    EXPECT_EQ(run.WaitExit(0), -1);                      // and runs on
}

struct StopCase {
    const char* word;  // nullptr: SIGTERM
    const char* status;
    int exitCode;
};

TEST(OstrelTest, StopShutdownAndSignalReportTheirStatusAndEnd) {
    const StopCase cases[] = {{"s", "-1|1|42|2|", 0}, {"t", "-1|1|42|3|", 0}, {nullptr, "-1|1|42|2|", 1}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.word ? c.word : "SIGTERM");
        AgentRun run;
        run.StartOstrel();
        Register(run);
        ASSERT_TRUE(run.WaitMessage("60|42|"));  // the first link ran
        const std::string control = run.install() / "ostrelsvc_ctrl";
        if (c.word) {
            // An empty control file is left alone.
            kelvara_test::WriteFile(control, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_EQ(run.WaitExit(0), -1);
            EXPECT_TRUE(fs::exists(control));
            kelvara_test::WriteFile(control, std::string(c.word) + "\n");
        } else {
            ASSERT_TRUE(run.agent().Kill(SIGTERM));
        }
        EXPECT_EQ(run.WaitExit(kExitWaitMs), c.exitCode);
        const std::vector<std::string> status = TextsStartingWith(run, "-1|1|42|");
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].rfind(c.status, 0), 0u) << status[0];
        EXPECT_FALSE(fs::exists(control));
        KillInstalledPrograms(run);
    }
}

// The first link pauses for seconds between its steps (the Blocker's
// requests come several seconds after brandel's): a stop the service host
// asks for meanwhile ends the agent there, not once the link is through.
TEST(OstrelTest, AStopDuringTheFirstLinkIsActedOnThere) {
    AgentRun run;
    InstallStandIns(run);
    run.StartOstrel();
    Register(run);
    ASSERT_TRUE(run.WaitMessage("112|42|"));  // brandel linked; the Blocker is next
    kelvara_test::WriteFile(run.install() / "ostrelsvc_ctrl", "s\n");
    EXPECT_EQ(run.WaitExit(kExitWaitMs), 0);
    EXPECT_EQ(TextsStartingWith(run, "-1|1|42|2|").size(), 1u);
    EXPECT_TRUE(TextsStartingWith(run, "114|").empty()) << "the Blocker was still linked before the stop";
    KillInstalledPrograms(run);
}

// A server that sends traffic every 20 ms never lets the agent's 0.25 s wait
// for it run out; a protection program's report reaches the server all the
// same, as soon as the agent's reader has it.
TEST(OstrelTest, AReportReachesTheServerWhileServerTrafficNeverPauses) {
    AgentRun run({"--cycle-interval", "0.02"});
    InstallStandIns(run);
    run.StartOstrel();
    Register(run);
    kelvara_test::DropFile(run.install() / "brandel.send",
                           "2026-12-17 06:59:59.123|/reports/busy.bin|2026-12-01  10:00:00|2026-11-30  09:00:00|5|" +
                               std::string(40, 'C') + "|NOT_QUARANTINED|NONE|0|END_MSG|");
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const std::string& text : TextsStartingWith(run, "-5|42|"))
                if (text.find("|busy.bin|") != std::string::npos) return true;
            return false;
        },
        60000));
    KillInstalledPrograms(run);
}

// The report readers run under their names, as ps and /proc show them.
TEST(OstrelTest, TheReportReadersRunUnderTheirNames) {
    AgentRun run;
    InstallStandIns(run);
    run.StartOstrel();
    Register(run);
    const fs::path tasks = "/proc/" + std::to_string(run.agent().pid()) + "/task";
    std::set<std::string> seen;
    const bool named = WaitUntil(
        [&] {
            seen.clear();
            std::error_code ec;
            for (const auto& task : fs::directory_iterator(tasks, ec)) {
                std::string name = kelvara_test::ReadFile(task.path() / "comm");
                while (!name.empty() && name.back() == '\n') name.pop_back();
                seen.insert(name);
            }
            return seen.count("agent-reports-s") && seen.count("agent-reports-b") && seen.count("agent-reports-d");
        },
        60000);
    std::string all;
    for (const std::string& name : seen) all += name + " ";
    EXPECT_TRUE(named) << all;
    KillInstalledPrograms(run);
}

TEST(OstrelTest, AControlFileLeftFromAnEarlierRunIsDeletedUnread) {
    AgentRun run;
    kelvara_test::WriteFile(run.install() / "ostrelsvc_ctrl", "s\n");
    run.StartOstrel();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    EXPECT_FALSE(fs::exists(run.install() / "ostrelsvc_ctrl"));
    EXPECT_EQ(run.WaitExit(0), -1);
}

// The real service host under the service manager, running a copy of the
// real agent in the installation directory against the server at `port`;
// whatever a test did, the host and its agents end and the service goes with
// the test.
class AgentService {
public:
    AgentService(AgentRun& run, int port) : agent_(run.install() / "ostrel") {
        fs::copy_file(kelvara_test::BinPath("ostrel"), agent_);
        run.WriteIpconfig(kMac);
        scm_ = plat::OpenSCManager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(scm_, nullptr);
        if (!scm_) return;
        const std::string image = kelvara_test::BinPath("ostrelsvc") + " -I " + run.install().path() +
                                  " -H 127.0.0.1 -P " + std::to_string(port);
        svc_ = plat::CreateService(scm_, "ostrelsvc", "Agent service", plat::SERVICE_ALL_ACCESS,
                                   plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START,
                                   plat::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
        EXPECT_NE(svc_, nullptr) << plat::GetLastError();
    }
    ~AgentService() {
        if (svc_) {
            plat::SERVICE_STATUS st{};
            plat::ControlService(svc_, plat::SERVICE_CONTROL_STOP, &st);
            if (const int pid = plat::ServiceProcessId(svc_)) ::kill(pid, SIGKILL);
            plat::KillProcessesByImagePath(agent_, SIGKILL);
            plat::DeleteService(svc_);
            plat::CloseServiceHandle(svc_);
        }
        if (scm_) plat::CloseServiceHandle(scm_);
    }
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    plat::SC_HANDLE handle() const { return svc_; }
    std::vector<pid_t> Agents() const { return plat::FindProcessesByImagePath(agent_); }

private:
    std::string agent_;
    plat::SC_HANDLE scm_ = nullptr;
    plat::SC_HANDLE svc_ = nullptr;
};

// The real service host runs the real agent: a restart request from the
// server goes through control 140 and brings a new agent; a service stop
// reaches the agent through "ostrelsvc_ctrl" and ends it with status 2.
TEST(OstrelTest, RestartAndStopThroughTheServiceHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "services are root's: run as root";
    AgentRun run;
    AgentService service(run, run.server().ServerPort());
    const plat::SC_HANDLE svc = service.handle();
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(plat::StartService(svc, 0, nullptr)) << plat::GetLastError();
    Register(run);
    ASSERT_TRUE(run.WaitMessage("60|42|"));

    run.Send("46|5|42");  // RESTART_AGENT
    ASSERT_EQ(run.server().Command("wait_connections 2 1 60"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return TextsStartingWith(run, "1|").size() >= 4; }, 30000));
    // The first agent said it stopped (and again for the service host's stop
    // request that came meanwhile).
    const std::size_t stoppedBefore = TextsStartingWith(run, "-1|1|42|2|").size();
    EXPECT_GE(stoppedBefore, 1u);
    run.Send(kNodeAnswer);
    run.Send("59|4|42");
    run.Send("62|1|42|1|0");
    ASSERT_TRUE(WaitUntil([&] { return TextsStartingWith(run, "60|42|").size() >= 2; }, 20000));

    plat::SERVICE_STATUS st{};
    EXPECT_TRUE(plat::ControlService(svc, plat::SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(WaitUntil([&] { return service.Agents().empty(); }, 20000));
    EXPECT_EQ(TextsStartingWith(run, "-1|1|42|2|").size(), stoppedBefore + 1);
}

// A port where nothing listens yet: the agent waits once, then asks the
// service host for a restart (an agent that crashed or ended otherwise is
// not started again), and the agent started anew links once a server
// listens there.
TEST(OstrelTest, WithoutAServerAtStartTheAgentIsStartedAnewUntilItLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "services are root's: run as root";
    AgentRun run;
    const int port = kelvara_test::UnusedLoopbackPort();
    ASSERT_GT(port, 0);
    AgentService service(run, port);
    ASSERT_NE(service.handle(), nullptr);
    ASSERT_TRUE(plat::StartService(service.handle(), 0, nullptr)) << plat::GetLastError();
    std::vector<pid_t> first;
    ASSERT_TRUE(WaitUntil([&] { return (first = service.Agents()).size() == 1; }, 20000)) << "the first agent";
    // One 5 s wait and the 20 s of StopTheAgent, then a new agent.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto now = service.Agents();
            return now.size() == 1 && now[0] != first[0];
        },
        120000))
        << "an agent started anew after the first found no server";
    EXPECT_TRUE(fs::exists(run.install() / "ostrel"));

    kelvara_test::MessageServerPeer late({"--port", std::to_string(port), "--cycle-interval", "0"});
    ASSERT_EQ(late.ServerPort(), port);
    // The agent running now, or the next one, connects and registers.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const Published& p : PublishedTo(late))
                if (p.text.rfind("1|", 0) == 0) return true;
            return false;
        },
        120000))
        << "the agent's registration once the server listens";
    plat::SERVICE_STATUS st{};
    EXPECT_TRUE(plat::QueryServiceStatus(service.handle(), &st));
    EXPECT_EQ(st.dwCurrentState, plat::SERVICE_RUNNING);
}

// The test plays the desktop program: its presence mutex and its mailbox to
// the agent, and the agent's mailbox read as the desktop program reads it.
class Desktop {
public:
    Desktop() {
        EXPECT_EQ(presence_.CreatePresence(names::kDesktopForAgent), 1);
        EXPECT_EQ(toAgent_.Create(names::kDesktopToAgent), 1);
    }
    void Send(const std::string& text) { EXPECT_EQ(toAgent_.Append(text, 3000), ChannelResult::Done); }
    // Waits until the agent has sent `message`; everything received is kept.
    bool WaitFor(const std::string& message, int ms = 30000) {
        return WaitUntil(
            [&] {
                if (!fromAgent_.IsSet() && !fromAgent_.Open(names::kAgentToDesktop)) return false;
                std::string text;
                if (fromAgent_.Take(text, 100) == ChannelResult::Done) received_ += text;
                return received_.find(message) != std::string::npos;
            },
            ms);
    }
    // Every mailbox text received, in order.
    const std::string& Received() const { return received_; }

private:
    ChannelMutex presence_;
    Mailbox toAgent_;
    Mailbox fromAgent_;
    std::string received_;
};

struct DriveFile {
    std::string rel;
    std::string bytes;
};

TEST(OstrelTest, DesktopCommandsGetTheirAnswersAndListCreationWritesTheExecutables) {
    AgentRun run;
    const std::string drive = run.root() / "c";
    const DriveFile files[] = {
        {"b.sh", "#!/bin/sh\necho b\n"},
        {"A.bin", std::string("\x7f" "ELF", 4) + "payload A"},
        {"notes.txt", "not a program"},
        {"sub/inner", std::string("\x7f" "ELF", 4) + "inner"},
        {"pct%dir/p%x", "#!/bin/sh\n"},
        {"pct%dir/empty.exe", ""},
    };
    for (const DriveFile& f : files) {
        fs::create_directories(fs::path(drive + "/" + f.rel).parent_path());
        kelvara_test::WriteFile(drive + "/" + f.rel, f.bytes);
    }
    ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + drive + "/:fixed").c_str(), 1), 0);
    run.StartOstrel();
    Register(run);
    ASSERT_TRUE(run.WaitMessage("60|42|"));

    // Linked by the main loop: the two checksum lines come first.
    Desktop desktop;
    ASSERT_TRUE(desktop.WaitFor("WHITELIST_LOCAL_CHECKSUM|"));
    EXPECT_EQ(desktop.Received().rfind("WHITELIST_SERVER_CHECKSUM||\n|WHITELIST_LOCAL_CHECKSUM||", 0), 0u)
        << desktop.Received();

    // Several commands in one mailbox text, executed in order; an unknown
    // token is passed over.
    desktop.Send("MERGE_WHITELIST|");
    desktop.Send("DOWNLOAD_WHITELIST|NO_SUCH_COMMAND|ENABLE_MS_WHITELIST|DISABLE_MB_WHITELIST|UPLOAD_WHITELIST|");
    ASSERT_TRUE(desktop.WaitFor("UPLOAD_WHITELIST_STARTED|1|"));
    ASSERT_TRUE(run.WaitMessage("74|42|"));
    std::vector<std::string> sent;
    for (const Published& p : run.Messages())
        for (const char* type : {"104|", "61|", "73|", "74|"})
            if (p.text.rfind(type, 0) == 0) sent.push_back(p.text);
    ASSERT_EQ(sent.size(), 4u);
    const std::regex shape[] = {std::regex(R"(104\|42\|(\d+))"), std::regex(R"(61\|42\|(\d+))"),
                                std::regex(R"(73\|42\|(\d+)\|0\|1)"), std::regex(R"(74\|42\|(\d+)\|0\|0)")};
    long last = -1;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sent[i], m, shape[i])) << sent[i];
        EXPECT_GT(std::stol(m[1]), last);
        last = std::stol(m[1]);
    }

    // List creation: one line per executable, a subdirectory's lines before
    // its parent's, names in order without regard to case.
    // The new list is put in force.
    desktop.Send("CREATE_WHITELIST|");
    ASSERT_TRUE(desktop.WaitFor("CREATE_WHITELIST_COMPLETED|0|"));
    EXPECT_NE(desktop.Received().find("CREATE_WHITELIST_STARTED|"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.install() / "agent_whitelist_new.txt"));
    const std::string list = kelvara_test::ReadFile(run.install() / "agent_whitelist.txt");
    auto sum = [&](const std::string& rel) { return FileChecksumText((drive + "/" + rel).c_str()); };
    const std::vector<std::string> expected = {
        drive + "/pct\\%25dir/empty.exe|" + sum("pct%dir/empty.exe") + "|0|",
        drive + "/pct\\%25dir/p%25x|" + sum("pct%dir/p%x") + "|10|",
        drive + "/sub/inner|" + sum("sub/inner") + "|9|",
        drive + "/A.bin|" + sum("A.bin") + "|13|",
        drive + "/b.sh|" + sum("b.sh") + "|17|",
    };
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = list.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
        lines.push_back(list.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), expected.size()) << list;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
        EXPECT_TRUE(std::regex_match(lines[i].substr(expected[i].size()),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
            << lines[i];
    }

    // A staging copy that cannot be written: the creation fails and the
    // list creation mutex is free again.
    const std::string staging = run.install() / "agent_whitelist_new.txt";
    fs::remove(staging);
    fs::create_directory(staging);
    const std::size_t failures = CountOf(desktop.Received(), "CREATE_WHITELIST_COMPLETED|1|");
    desktop.Send("CREATE_WHITELIST|");
    ASSERT_TRUE(WaitUntil([&] {
        desktop.WaitFor("CREATE_WHITELIST_COMPLETED|", 100);
        return CountOf(desktop.Received(), "CREATE_WHITELIST_COMPLETED|1|") > failures;
    }, 20000));
    ChannelMutex creating;
    ASSERT_EQ(creating.Open(names::kAgentCreatingList), 1);
    EXPECT_FALSE(creating.HeldElsewhere());
    ::unsetenv("KELVARA_DRIVES");
    KillInstalledPrograms(run);
}

// The agent with the real brandel and stand-ins for the Malware Blocker and
// the Device Watch, all in the installation directory, on a private drive.
class OstrelWithProtection : public ::testing::Test {
protected:
    AgentRun run;
    std::string drive;

    void SetUp() override {
        drive = InstallProtection(run);
        ASSERT_FALSE(drive.empty()) << "KELVARA_DRIVES could not be set";
    }
    void TearDown() override {
        ::unsetenv("KELVARA_DRIVES");
        KillInstalledPrograms(run);
    }

    // Writes an executable onto the drive, whole, and waits until brandel has
    // taken it away into quarantine.
    bool Quarantined(const std::string& name) {
        const std::string staged = run.root() / ("stage-" + name);
        kelvara_test::WriteFile(staged, std::string("\x7f" "ELF", 4) + "payload of " + name);
        fs::rename(staged, drive + "/" + name);
        return WaitUntil([&] { return !fs::exists(drive + "/" + name); }, 8000);
    }
    // Brandel decides once a probe is quarantined.
    void WaitDeciding() {
        for (int n = 0; n < 10; ++n)
            if (Quarantined("probe-" + std::to_string(n))) return;
        FAIL() << "brandel never quarantined a probe";
    }
    void SendFromBlocker(const std::string& file) {
        const std::string path = run.install() / "brandelgate.send";
        kelvara_test::DropFile(path, "2|NO_PATH|3|T1|/blocked/" + file + "|CK|T2|");
    }
    // How many messages of a type name the file (-5: field 9; 60: field 12).
    int Reported(const std::string& type, const std::string& file) {
        const std::size_t field = type == "-5" ? 9 : 12;
        int n = 0;
        for (const std::string& text : TextsStartingWith(run, type + "|42|")) {
            const std::vector<std::string_view> f = lists::SplitFields(text);
            if (f.size() > field && f[field] == file) ++n;
        }
        return n;
    }
    bool WaitReported(const std::string& type, const std::string& file) {
        return WaitUntil([&] { return Reported(type, file) > 0; }, 30000);
    }
    void StartRegistered(std::size_t registrationsBefore) {
        const std::size_t checksumRequestsBefore = TextsStartingWith(run, "104|").size();
        run.StartOstrel();
        ASSERT_TRUE(WaitUntil([&] { return TextsStartingWith(run, "1|").size() >= registrationsBefore + 2; }, 20000));
        run.Send(kNodeAnswer);
        run.Send("59|4|42");
        // The server's list is the live one: the protection programs may link.
        ASSERT_TRUE(WaitUntil([&] { return TextsStartingWith(run, "104|").size() > checksumRequestsBefore; }, 20000));
        run.Send("106|1|42|" + FileChecksumText((run.install() / "agent_whitelist.txt").c_str()));
    }
};

TEST_F(OstrelWithProtection, ReportsReachTheServerOnceAlsoAfterTheAgentWasAway) {
    // Away: brandel runs alone and keeps its record; the Blocker's text waits.
    plat::SpawnOptions o;
    o.workingDirectory = run.install().path();
    plat::ChildProcess sentry = plat::Spawn({run.install() / "brandel"}, o);
    WaitDeciding();
    ASSERT_TRUE(Quarantined("away.bin"));
    SendFromBlocker("blocked-away");

    // The agent arrives: attaches to brandel, starts the stand-ins, and the
    // kept records reach the server.
    StartRegistered(0);
    EXPECT_TRUE(WaitReported("-5", "away.bin"));
    EXPECT_TRUE(WaitReported("60", "blocked-away"));

    // Linked.
    ASSERT_TRUE(Quarantined("linked.bin"));
    SendFromBlocker("blocked-linked");
    EXPECT_TRUE(WaitReported("-5", "linked.bin"));
    EXPECT_TRUE(WaitReported("60", "blocked-linked"));

    // The agent stops; brandel goes on alone and keeps what it decides.
    kelvara_test::WriteFile(run.install() / "ostrelsvc_ctrl", "s\n");
    ASSERT_EQ(run.WaitExit(kExitWaitMs), 0);
    ASSERT_TRUE(Quarantined("between.bin"));
    EXPECT_EQ(sentry.Wait(0), static_cast<plat::DWORD>(plat::WAIT_TIMEOUT));
    StartRegistered(2);
    EXPECT_TRUE(WaitReported("-5", "between.bin"));

    // Nothing twice: give a duplicate the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const char* file : {"away.bin", "linked.bin", "between.bin"}) EXPECT_EQ(Reported("-5", file), 1) << file;
    for (const char* file : {"blocked-away", "blocked-linked"}) EXPECT_EQ(Reported("60", file), 1) << file;
}

// A list the server sends in two pieces replaces the live list; brandel
// then keeps what the new list names and quarantines the rest.
TEST_F(OstrelWithProtection, ADownloadedListIsPutInForce) {
    StartRegistered(0);
    const std::string stage = run.root() / "stage-kept.bin";
    kelvara_test::WriteFile(stage, std::string("\x7f" "ELF", 4) + "payload of kept.bin");
    const std::string kept = kelvara_test::ReadFile(stage);
    const std::string newList = "/elsewhere/listed|" + std::string(40, 'B') + "|1|2024-01-01 00:00:00.000\r\n" +
                                drive + "/kept.bin|" + FileChecksumText(stage.c_str()) + "|" +
                                std::to_string(kept.size()) + "|2024-01-01 00:00:00.000\r\n";
    kelvara_test::WriteFile(run.root() / "new-list", newList);
    const std::string sum = FileChecksumText((run.root() / "new-list").c_str());
    WaitDeciding();

    run.Send("62|1|42|0|0");
    ASSERT_TRUE(WaitUntil([&] { return !TextsStartingWith(run, "63|").empty(); }, 20000));
    run.Send("63|1|42|0|0|" + sum);
    const std::string topic = std::string(kNode) + "dorvWhitelist ";
    run.server().Command("publish " + topic + kelvara_test::ToHex(newList.substr(0, 40)));
    run.server().Command("publish " + topic + kelvara_test::ToHex(newList.substr(40)));
    ASSERT_TRUE(WaitUntil([&] { return TextsStartingWith(run, "64|").size() == 2; }, 20000));
    run.Send("63|1|42|0|1");
    ASSERT_TRUE(
        WaitUntil([&] { return kelvara_test::ReadFile(run.install() / "agent_whitelist.txt") == newList; }, 20000));

    // brandel loads the new list some time after the rename: until it does,
    // it quarantines kept.bin, which is put back for another try.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool keptStays = false;
    for (int n = 0; !keptStays && std::chrono::steady_clock::now() < end; ++n) {
        fs::copy_file(stage, stage + ".try", fs::copy_options::overwrite_existing);
        fs::rename(stage + ".try", drive + "/kept.bin");
        ASSERT_TRUE(Quarantined("unlisted-" + std::to_string(n) + ".bin"));
        keptStays = fs::exists(drive + "/kept.bin");
    }
    EXPECT_TRUE(keptStays) << "kept.bin, on the new list, was still quarantined 60 s after the list was in place";
}

}  // namespace
