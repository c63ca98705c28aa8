// Authorized updaters: the updaters file, the process rules of the monitor
// and real updater processes.
#include "clients/dorvzezizavazorov_consumer/updaters.h"

#include <filesystem>
#include <string>
#include <vector>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "sentry_fixture.h"

namespace fs = std::filesystem;
using kelvara_test::WriteFile;

namespace {

// Fixture for the updater tests: each writes an updaters file, has ctx->updaters load it, then
// checks the loaded list or what a monitor makes of process lists.
class Updaters : public sentry_test::SentryInProcess {
protected:
    void WriteUpdaters(const std::string& text) { WriteFile(config.autoUpdaterConfigPath, text); }
    std::vector<AutoUpdatersBase> Loaded() {
        std::vector<AutoUpdatersBase> out;
        // List() can hold entries with an empty f_pathName, so only the filled ones are kept, in
        // list order; the size checks below count real updaters.
        for (const auto& e : ctx->updaters.List())
            if (!e.f_pathName.empty()) out.push_back(e);
        return out;
    }
    // Grows with every notice until a test clears it, so a test that never clears it sees the
    // whole sequence.
    std::vector<std::string> notices;
    // The callback captures the fixture and appends without a lock, so it suits monitors whose
    // Scan is called directly on the test's own thread.
    AutoUpdaterMonitor::Notify Record() {
        return [this](const std::string& m) { notices.push_back(m); };
    }
};

plat::ProcessEntry Proc(pid_t pid, pid_t parent, const std::string& path) {
    // The name is what follows the last slash: "/opt/Tools/up" gives "up". With no slash, rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole string.
    return {pid, parent, path, path.substr(path.rfind('/') + 1)};
}

}  // namespace

TEST_F(Updaters, FileLinesBecomeExactExecutablePaths) {
    const std::string linked = tmp / "linked";
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", linked);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> paths;  // f_pathName of the entries, in order
    } cases[] = {
        {"folder with and without a final slash", "App|up|/opt/Tools\r\nB|up2|/opt/Tools/\n",
         {"/opt/Tools/up", "/opt/Tools/up2"}},
        {"lines with a missing field use no entry", "App|up\r\n|x|\r\nC|c|/c\r\n", {"/c/c"}},
        {"encoded bytes in a name", "App|a%7Cb%25|/x\r\n", {"/x/a|b%"}},
        {"a symlinked folder resolved", "App|up|" + linked + "\r\n", {tmp / "real/up"}},
    };
    for (const Case& c : cases) {
        WriteUpdaters(c.text);
        // Load returns 1 even when some lines are unusable, and it replaces the list of the case
        // before, or the paths would pile up from case to case.
        ASSERT_EQ(ctx->updaters.Load(config), 1) << c.name;
        std::vector<std::string> got;
        for (const auto& e : Loaded()) got.push_back(e.f_pathName);
        EXPECT_EQ(got, c.paths) << c.name;
    }
    // The list still holds the last case, the symlinked folder, whose only entry is named App.
    EXPECT_EQ(Loaded().front().applicationName, "App");

    // The short first line must not use up a place. The 31 valid lines run from up0 to up30; the
    // last one kept is up29, so 30 entries fit and up30 is dropped. Had the short line counted,
    // the list would end at up28.
    std::string many = "two|fields\r\n";
    for (int i = 0; i < 31; ++i) many += "App" + std::to_string(i) + "|up" + std::to_string(i) + "|/t\r\n";
    WriteUpdaters(many);
    ASSERT_EQ(ctx->updaters.Load(config), 1);
    const auto loaded = Loaded();
    ASSERT_EQ(loaded.size(), kMaxAutoUpdaters);
    EXPECT_EQ(loaded.back().f_pathName, "/t/up29");

    // A missing file leaves the list as it is.
    fs::remove(config.autoUpdaterConfigPath);
    EXPECT_EQ(ctx->updaters.Load(config), 1);
    EXPECT_EQ(Loaded().size(), kMaxAutoUpdaters);
}

// Updaters already running count as idle; a further instance or a process
// started by a queued updater starts a run, which ends with its end time
// once they are gone. Only the exact executable path makes an updater.
TEST_F(Updaters, MonitorRulesOverASequenceOfScans) {
    WriteUpdaters("App|up|/opt/Tools\r\n");
    ASSERT_EQ(ctx->updaters.Load(config), 1);
    const auto idle = Proc(10, 1, "/opt/Tools/up");
    const auto alike = Proc(11, 1, "/opt/Other/up");
    const auto second = Proc(12, 1, "/opt/Tools/up");
    const auto child = Proc(13, 12, "/usr/bin/helper");
    // Pid 9 comes before its parent 13, and 13 joins only because 12 is queued. One pass in list
    // order would miss 9, so the expected queue is 10, 12, 13, 9.
    const auto grandchild = Proc(9, 13, "/usr/bin/unpack");  // listed before its parent
    const auto upcase = Proc(16, 1, "/opt/tools/UP");
    struct Step {
        const char* name;
        std::vector<plat::ProcessEntry> processes;
        std::vector<pid_t> queued;
        // Differs from whether the queue is empty: at the baseline pid 10 is queued, yet this
        // stays 0.
        int running;
        std::vector<std::string> notices;
    } steps[] = {
        {"already running at load: the baseline", {idle}, {10}, 0, {}},
        {"same name, other folder; other case", {idle, alike, upcase}, {10}, 0, {}},
        {"a second instance", {idle, alike, second}, {10, 12}, 1, {"CURRENT_AUTO_UPDATER_RUNNING|1|"}},
        {"its child and grandchild", {grandchild, idle, second, child}, {10, 12, 13, 9}, 1, {}},
        {"the later ones gone", {idle}, {10}, 0, {"CURRENT_AUTO_UPDATER_RUNNING|0|"}},
        {"the idle one gone too", {}, {}, 0, {}},
        {"a new one", {Proc(15, 1, "/opt/Tools/up")}, {15}, 1, {"CURRENT_AUTO_UPDATER_RUNNING|1|"}},
    };
    // One monitor serves all steps, so each step depends on the queue and run state left by those
    // before it; reordering them changes the expected results.
    AutoUpdaterMonitor monitor(ctx->updaters, Record());
    for (const Step& s : steps) {
        // Cleared before each scan, so a step sees only its own notices. A run that merely goes
        // on, as when the child and grandchild join, must give none.
        notices.clear();
        monitor.Scan(s.processes);
        std::vector<pid_t> queued;
        for (const auto& r : monitor.queue()) queued.push_back(static_cast<pid_t>(r.processID));
        EXPECT_EQ(queued, s.queued) << s.name;
        EXPECT_EQ(ctx->updaters.running.load(), s.running) << s.name;
        EXPECT_EQ(notices, s.notices) << s.name;
        if (s.running) {
            // The last step starts a run after an earlier one has ended, so this also checks that
            // a new run clears the old end time.
            EXPECT_EQ(ctx->updaters.EndTime(), "") << s.name;
        } else if (std::string(s.name) == "the later ones gone") {
            EXPECT_TRUE(IsStringTimestamp(ctx->updaters.EndTime().c_str())) << ctx->updaters.EndTime();
        }
    }
    // The decision's view of it.
    kelvara::lists::InstallWindowState window;
    // The last step left pid 15 running, so the window must show a run in progress with no end
    // time.
    ctx->updaters.FillWindow(window);
    EXPECT_TRUE(window.autoUpdaterRunning);
    EXPECT_EQ(window.autoUpdaterEndTime, "");
}

// Real processes: a copy of a program under the updater's exact path is
// recognised; the same program under another folder is not.
TEST_F(Updaters, RunningUpdaterProcessIsRecognised) {
    fs::create_directories(tmp / "Tools");
    fs::create_directories(tmp / "Other");
    const std::string updater = tmp / "Tools/up";
    const std::string other = tmp / "Other/up";
    // Copies are used so that each process runs from its own path under tmp; both files are named
    // "up" and differ only in folder.
    fs::copy_file("/bin/sleep", updater);
    fs::copy_file("/bin/sleep", other);
    // The / binds tighter than the +, so the folder path is built before the text around it is
    // joined.
    WriteUpdaters("Tool|up|" + tmp / "Tools" + "\r\n");
    ASSERT_EQ(ctx->updaters.Load(config), 1);

    AutoUpdaterMonitor monitor(ctx->updaters, Record());
    // Sets the baseline while no updater runs. Without this scan, the updater spawned below would
    // be met by the first scan and count as idle.
    monitor.Scan(plat::ListProcesses());
    auto notUpdater = plat::Spawn({other, "30"});
    ASSERT_TRUE(notUpdater.valid());
    monitor.Scan(plat::ListProcesses());
    EXPECT_EQ(ctx->updaters.running.load(), 0);
    EXPECT_TRUE(monitor.queue().empty());

    auto up = plat::Spawn({updater, "30"});
    ASSERT_TRUE(up.valid());
    monitor.Scan(plat::ListProcesses());
    EXPECT_EQ(ctx->updaters.running.load(), 1);
    ASSERT_EQ(monitor.queue().size(), 1u);
    EXPECT_EQ(monitor.queue()[0].processID, static_cast<std::uint32_t>(up.pid()));
    EXPECT_EQ(monitor.queue()[0].f_pathName, updater);

    up.Kill();
    // Waiting for the child's end keeps the next scan from racing its exit and still finding it in
    // the process list.
    up.Wait(10000);
    monitor.Scan(plat::ListProcesses());
    EXPECT_EQ(ctx->updaters.running.load(), 0);
    EXPECT_FALSE(ctx->updaters.EndTime().empty());
    // The notices are not cleared in this test, so this also proves that the baseline and the
    // process in the other folder gave none.
    EXPECT_EQ(notices, (std::vector<std::string>{"CURRENT_AUTO_UPDATER_RUNNING|1|", "CURRENT_AUTO_UPDATER_RUNNING|0|"}));
}

// The monitor thread scans on request: its first scan sets the baseline, a
// later request sees an updater that started since, and it stops when asked.
TEST_F(Updaters, MonitorThreadScansOnRequest) {
    fs::create_directories(tmp / "Tools");
    const std::string updater = tmp / "Tools/up";
    fs::copy_file("/bin/sleep", updater);
    WriteUpdaters("Tool|up|" + tmp / "Tools" + "\r\n");
    ASSERT_EQ(ctx->updaters.Load(config), 1);
    // Here the notices come from the monitor's thread, so they go out through SendFromThread and
    // not into the fixture's unlocked vector.
    ASSERT_TRUE(ctx->updaters.StartMonitor([this](const std::string& m) { ctx->gui.SendFromThread(m); }));
    // The updater must start only after the baseline scan; if that scan found it already running,
    // it would count as idle and running would stay 0.
    ASSERT_TRUE(ctx->updaters.WaitForFirstScan());
    EXPECT_EQ(ctx->updaters.running.load(), 0);

    auto up = plat::Spawn({updater, "30"});
    ASSERT_TRUE(up.valid());
    // The scan happens on another thread, so the result is waited for, with RequestScan handed in
    // to ask for scans, instead of being checked once.
    EXPECT_TRUE(WaitFor([&] { return ctx->updaters.running == 1; }, [&] { ctx->updaters.RequestScan(); }));
    up.Kill();
    up.Wait(10000);
    EXPECT_TRUE(WaitFor([&] { return ctx->updaters.running == 0; }, [&] { ctx->updaters.RequestScan(); }));
    // The callback reaches ctx through the fixture, so the monitor is stopped while the fixture
    // still exists.
    ctx->updaters.StopMonitor();
}
