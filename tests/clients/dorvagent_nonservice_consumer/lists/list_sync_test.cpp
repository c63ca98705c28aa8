// The node's list kept in step with the stand-in management server, with
// agent_link_peer as the agent, the real brandel and stand-ins for the
// Malware Blocker and the Device Watch: download and replacement, bad
// downloads, upload, merge, and the agent killed at each replacement step.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"
#include "support/Shautil.h"

using namespace agent_test;
using kelvara_test::ReadFile;
using kelvara_test::WaitUntil;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

std::string Sha(const std::string& bytes) {
    kelvara_test::TempDir d{"sha"};
    WriteFile(d / "f", bytes);
    return FileChecksumText((d / "f").c_str());
}

// A list of n lines naming made-up executables, plus the given lines.
std::string ListOf(int n, const std::string& tag, const std::string& extra = {}) {
    std::string out = extra;
    char sum[41];
    for (int i = 0; i < n; ++i) {
        std::snprintf(sum, sizeof sum, "%08X%032X", static_cast<unsigned>(std::hash<std::string>{}(tag)),
                      static_cast<unsigned>(i));
        out += "/opt/" + tag + "/prog" + std::to_string(i) + "|" + sum + "|100|2024-01-01 00:00:00.000\r\n";
    }
    return out;
}

// The server's files, set up before the server starts (its hooks read the
// environment once).
struct ServerSide {
    kelvara_test::TempDir dir{"listsrv"};
    ServerSide() {
        ::setenv("KV_LIST_KEY", kKey, 1);
        ::setenv("KV_LIST_NODE", kNode, 1);
        ::setenv("KV_LIST_DIR", dir.path().c_str(), 1);
    }
};

class ListRun : public ServerSide, public AgentRun {
public:
    ListRun()
        : AgentRun({"--cycle-interval", "0", "--hooks", kelvara_test::SourcePath("tests/peers/list_server_hooks.py")}) {
        drive_ = root() / "c/";
        fs::create_directories(drive_);
        ::setenv("KELVARA_DRIVES", ("C=" + drive_ + ":fixed").c_str(), 1);
    }
    ~ListRun() {
        StopAgent();
        for (auto& p : programs_) {
            p.Kill(SIGTERM);
            if (p.Wait(10000) != plat::WAIT_OBJECT_0) p.Kill(SIGKILL);
        }
    }

    std::string Live() { return ReadFile(install() / "agent_whitelist.txt"); }
    void SetServerList(const std::string& bytes) { WriteFile(dir / "server_list", bytes); }
    void SetServer(const std::string& file, const std::string& text) { WriteFile(dir / file, text); }
    std::string Server(const std::string& file) { return ReadFile(dir / file); }

    // The real brandel and the two stand-ins, running before the agent so
    // that it attaches to them.
    void StartPrograms() {
        fs::copy_file(kelvara_test::BinPath("brandel"), install() / "brandel");
        for (const char* name : {"brandelgate", "brandelusb"})
            fs::copy_file(kelvara_test::TestBinPath("channel_peer"), install() / name);
        for (const char* name : {"brandel", "brandelgate", "brandelusb"}) {
            plat::SpawnOptions o;
            o.workingDirectory = install().path();
            programs_.push_back(plat::Spawn({install() / name}, o));
            ASSERT_TRUE(programs_.back().valid());
        }
    }

    // Kills one of the programs StartPrograms started, and starts it again.
    void KillProgram(const std::string& name) {
        for (auto& p : programs_)
            if (!p.reaped() && plat::ProcessImagePath(p.pid()) == fs::canonical(install() / name).string()) {
                p.Kill(SIGKILL);
                EXPECT_EQ(p.Wait(10000), plat::WAIT_OBJECT_0) << name;
            }
    }
    void RestartProgram(const std::string& name) {
        plat::SpawnOptions o;
        o.workingDirectory = install().path();
        programs_.push_back(plat::Spawn({install() / name}, o));
        ASSERT_TRUE(programs_.back().valid());
    }

    void StartAgent(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "--list-sync");
        server().Command("clear");
        Start(extra);
        ASSERT_EQ(server().Command("wait 12 2 20"), "ok 2");
        Send("1|5|0|10.0.0.1|42|user|0A0B|0");
        Send("59|4|42");
    }
    void StopAgent() {
        if (agent().valid() && !agent().reaped()) {
            agent().Kill(SIGTERM);
            if (agent().Wait(10000) != plat::WAIT_OBJECT_0) agent().Kill(SIGKILL);
            agent().Wait(5000);
        }
    }

    void Desktop(const std::string& command) {
        kelvara_test::DropFile(install() / "desktop.cmd", command + "\n");
    }
    bool DesktopGot(const std::string& text, int ms = 30000) {
        return WaitUntil([&] { return ReadFile(install() / "desktop.events").find(text + "\n") != std::string::npos; },
                         ms);
    }
    std::string Events(const std::string& program) { return ReadFile(install() / (program + ".events")); }
    bool StandInLoaded(const std::string& program, const std::string& sha, std::size_t from = 0) {
        return WaitUntil([&] { return Events(program).find("list loaded " + sha, from) != std::string::npos; },
                         30000);
    }
    bool StandInsLinked() {
        return WaitUntil([&] {
            return Events("brandelgate").find("linked") != std::string::npos &&
                   Events("brandelusb").find("linked") != std::string::npos;
        }, 30000);
    }

    // An executable for the drive: its bytes and its list line.
    struct Exe {
        std::string name, bytes, line;
    };
    Exe MakeExe(const std::string& name) {
        const std::string bytes = std::string("\x7f" "ELF", 4) + "body of " + name + "\n";
        return {name, bytes,
                drive_ + name + "|" + Sha(bytes) + "|" + std::to_string(bytes.size()) + "|2024-01-01 00:00:00.000\r\n"};
    }
    // brandel keeps the listed file and quarantines the other one.
    void ExpectDecidedBy(const Exe& listed, const Exe& unlisted) {
        WriteFile(drive_ + listed.name, listed.bytes);
        WriteFile(drive_ + unlisted.name, unlisted.bytes);
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(drive_ + unlisted.name); }, 30000))
            << unlisted.name << " stayed";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(fs::exists(drive_ + listed.name)) << listed.name << " was quarantined";
        fs::remove(drive_ + listed.name);
    }

    // An old list in step with the server, every program linked and loaded,
    // and the new list waiting on the server.
    struct TwoLists {
        Exe oldExe, newExe;
        std::string oldList, newList;
    };
    TwoLists InStepWithPrograms(int newLines, std::vector<std::string> agentArgs = {}) {
        TwoLists t{MakeExe("old-tool"), MakeExe("new-tool"), {}, {}};
        t.oldList = ListOf(20, "old", t.oldExe.line);
        t.newList = ListOf(newLines, "new", t.newExe.line);
        WriteFile(install() / "agent_whitelist.txt", t.oldList);
        SetServerList(t.oldList);
        StartPrograms();
        StartAgent(agentArgs);
        EXPECT_TRUE(StandInsLinked());
        EXPECT_TRUE(StandInLoaded("brandelgate", Sha(t.oldList)));
        SetServerList(t.newList);
        return t;
    }

    int CountSent(const std::string& prefix) {
        int n = 0;
        for (const Published& p : Messages()) n += p.text.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::string drive_;
    std::vector<plat::ChildProcess> programs_;
};

TEST(ListSyncTest, DownloadReplacesTheListAndEveryProgramDecidesByIt) {
    ListRun run;
    run.SetServer("chunk", "65536");
    const auto [oldExe, newExe, oldList, newList] = run.InStepWithPrograms(3000);
    ASSERT_FALSE(HasFailure());
    run.ExpectDecidedBy(oldExe, newExe);

    const std::size_t gateMark = run.Events("brandelgate").size(), usbMark = run.Events("brandelusb").size();
    run.Desktop("DOWNLOAD_WHITELIST");
    ASSERT_TRUE(run.DesktopGot("DOWNLOAD_WHITELIST_STARTED|0|"));
    ASSERT_TRUE(run.DesktopGot("DOWNLOAD_WHITELIST_COMPLETED|0|"));
    EXPECT_EQ(run.Live(), newList);
    EXPECT_FALSE(fs::exists(run.install() / "agent_whitelist_new.txt"));
    EXPECT_TRUE(fs::exists(run.install() / "agent_alt_whitelist.orv"));
    // One acknowledgement per piece.
    EXPECT_EQ(run.CountSent("64|"), static_cast<int>((newList.size() + 65535) / 65536));
    // Each stand-in closed its list under the handshake, then loaded the new one.
    for (auto [name, mark] : {std::pair{"brandelgate", gateMark}, std::pair{"brandelusb", usbMark}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run.StandInLoaded(name, Sha(newList), mark));
        const std::string ev = run.Events(name).substr(mark);
        EXPECT_NE(ev.find("command SET_WHITELIST_COPY|"), std::string::npos);
        EXPECT_LT(ev.find("list closed"), ev.find("list loaded"));
        EXPECT_LT(ev.find("list loaded"), ev.find("command RESET_WHITELIST_COPY|"));
    }
    EXPECT_TRUE(run.DesktopGot("WHITELIST_LOCAL_CHECKSUM|" + Sha(newList) + "|"));
    run.ExpectDecidedBy(newExe, oldExe);
}

TEST(ListSyncTest, BadDownloadsLeaveTheOldListLive) {
    struct Case {
        const char* mode;
        const char* desktopAnswer;
    };
    const Case cases[] = {
        {"truncate", "DOWNLOAD_WHITELIST_COMPLETED|1|"},
        {"corrupt", "DOWNLOAD_WHITELIST_COMPLETED|1|"},
        {"refuse", "DOWNLOAD_WHITELIST_STARTED|1|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ListRun run;
        const std::string oldList = ListOf(10, "old");
        WriteFile(run.install() / "agent_whitelist.txt", oldList);
        run.SetServerList(ListOf(2000, "new"));
        run.SetServer("chunk", "40000");
        run.SetServer("mode", c.mode);
        run.StartAgent();
        run.Desktop("DOWNLOAD_WHITELIST");
        ASSERT_TRUE(run.DesktopGot(c.desktopAnswer));
        EXPECT_EQ(run.Live(), oldList);
        EXPECT_FALSE(fs::exists(run.install() / "agent_whitelist_new.txt"));
        // The hold ended: the agent still answers the server.
        run.Send("9|77|42");
        EXPECT_TRUE(run.WaitMessage("9|77|0|42"));
    }
}

TEST(ListSyncTest, UploadSendsTheListsBytesAndChecksumAndRefusesWideBytes) {
    ListRun run;
    run.SetServerList("");
    run.StartAgent();
    // Only bytes below 0x80 go to the server, up to the last one.
    struct Case {
        char byte;
        bool sent;
    };
    const Case cases[] = {{'\x80', false}, {'\xe9', false}, {'\xff', false}, {'\x7f', true}};
    const auto refusals = [&] {
        const std::string log = run.Log();
        int n = 0;
        for (std::size_t at = 0; (at = log.find("outOfRangeCharFound is: [1]", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
        const std::string list = "C:/x|" + std::string(40, 'A') + "|1|t" + std::string(1, c.byte) + "t\r\n";
        WriteFile(run.install() / "agent_whitelist.txt", list);
        run.Desktop("UPLOAD_WHITELIST");
        if (c.sent) {
            ASSERT_TRUE(run.DesktopGot("UPLOAD_WHITELIST_COMPLETED|0|"));
            EXPECT_EQ(run.Server("uploaded_0"), list);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return refusals() > refused; }, 30000)) << "no refusal in the log";
            ++refused;
            EXPECT_EQ(run.CountSent("69|"), 0);
        }
    }

    // Over two chunks of 1,024,000 bytes.
    const std::string list = ListOf(24000, "up");
    ASSERT_GT(list.size(), 2u * 1024000);
    WriteFile(run.install() / "agent_whitelist.txt", list);
    std::remove((run.install() / "desktop.events").c_str());
    run.Desktop("UPLOAD_WHITELIST");
    ASSERT_TRUE(run.DesktopGot("UPLOAD_WHITELIST_COMPLETED|0|"));
    EXPECT_EQ(run.Server("uploaded_0"), list);
    EXPECT_TRUE(WaitUntil([&] {
        for (const Published& p : run.Messages())
            if (p.text.starts_with("69|") && p.text.find("|0|0|0|" + Sha(list) + "|agent_whitelist.txt") != std::string::npos)
                return true;
        return false;
    }, 20000)) << "no upload start with the list's checksum";
    EXPECT_EQ(run.server().Command("count 12").substr(0, 2), "ok");
    EXPECT_TRUE(run.DesktopGot("WHITELIST_SERVER_CHECKSUM|" + Sha(list) + "|"));
}

TEST(ListSyncTest, MergeAppendsTheTemporaryListOnlyWhenInStep) {
    ListRun run;
    const std::string live = ListOf(50, "base"), alt = ListOf(5, "temp") + ListOf(1, "base");
    WriteFile(run.install() / "agent_whitelist.txt", live);
    WriteFile(run.install() / "agent_alt_whitelist.orv", alt);
    run.SetServerList(live);
    run.StartAgent();
    run.Desktop("MERGE_WHITELIST");
    ASSERT_TRUE(run.DesktopGot("MERGE_WHITELIST_STARTED|0|"));
    ASSERT_TRUE(run.DesktopGot("UPLOAD_WHITELIST_ALT_COMPLETED|0|"));
    // Bytes appended unchanged, duplicates kept; the temporary list emptied.
    EXPECT_EQ(run.Live(), live + alt);
    EXPECT_EQ(run.Server("uploaded_1"), alt);
    EXPECT_EQ(ReadFile(run.install() / "agent_alt_whitelist.orv"), "");

    // Out of step with the server: nothing is uploaded or merged.
    WriteFile(run.install() / "agent_alt_whitelist.orv", alt);
    run.SetServerList(ListOf(3, "other"));
    std::remove((run.install() / "desktop.events").c_str());
    run.Desktop("MERGE_WHITELIST");
    ASSERT_TRUE(run.DesktopGot("MERGE_WHITELIST_STARTED|1|"));
    EXPECT_EQ(run.Live(), live + alt);
    EXPECT_EQ(ReadFile(run.install() / "agent_alt_whitelist.orv"), alt);
}

// The agent is killed with SIGKILL once it reached each step of the
// replacement; the live list is then whole (old or new), and after a new
// start the agent and the programs replace it again and decide by it.
TEST(ListSyncTest, KillAtEachReplacementStepLeavesAWholeListAndProgramsRecover) {
    const int steps[] = {1, 3, 5, 6, 7, 8};
    for (int step : steps) {
        SCOPED_TRACE("step " + std::to_string(step));
        ListRun run;
        const auto [oldExe, newExe, oldList, newList] =
            run.InStepWithPrograms(500, {"--stop-at-step", std::to_string(step)});
        ASSERT_FALSE(HasFailure());
        run.Desktop("DOWNLOAD_WHITELIST");
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(run.install() / "replacement.step"); }, 30000));
        run.agent().Kill(SIGKILL);
        run.agent().Wait(5000);
        const std::string live = run.Live();
        EXPECT_TRUE(live == oldList || live == newList) << live.size() << " bytes";
        EXPECT_EQ(live == newList, step >= 5);

        // A new start: the download runs through, every program takes part.
        fs::remove(run.install() / "replacement.step");
        const std::size_t gateMark = run.Events("brandelgate").size(), usbMark = run.Events("brandelusb").size();
        run.StartAgent();
        run.Desktop("DOWNLOAD_WHITELIST");
        ASSERT_TRUE(run.DesktopGot("DOWNLOAD_WHITELIST_COMPLETED|0|", 60000));
        EXPECT_EQ(run.Live(), newList);
        EXPECT_TRUE(run.StandInLoaded("brandelgate", Sha(newList), gateMark));
        EXPECT_TRUE(run.StandInLoaded("brandelusb", Sha(newList), usbMark));
        run.ExpectDecidedBy(newExe, oldExe);
    }
}

// A protection program killed while the agent replaces the list, holding
// its list closed mutex: the agent takes the abandoned mutex, finishes the
// replacement, lets go of the program's copy mutex and, once the program
// runs again, links it and has it load the new list; the new program never
// finds the copy still marked as in progress, and at the next replacement it
// gets the closed mutex the dead one left.
TEST(ListSyncTest, AProgramKilledDuringTheReplacementLinksAgainAndTakesTheNewList) {
    ListRun run;
    ::setenv("KELVARA_STANDIN_brandelgate", "keep-closed", 1);
    const auto [oldExe, newExe, oldList, newList] = run.InStepWithPrograms(500, {"--pause-at-step", "1"});
    ::unsetenv("KELVARA_STANDIN_brandelgate");
    ASSERT_FALSE(HasFailure());
    run.Desktop("DOWNLOAD_WHITELIST");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(run.install() / "replacement.step"); }, 30000))
        << "the agent holding every copy mutex";
    ASSERT_TRUE(WaitUntil([&] { return run.Events("brandelgate").find("list closed") != std::string::npos; }, 30000))
        << "the Blocker's stand-in holding its closed mutex";
    run.KillProgram("brandelgate");
    kelvara_test::WriteFile(run.install() / "replacement.go", "");

    ASSERT_TRUE(run.DesktopGot("DOWNLOAD_WHITELIST_COMPLETED|0|", 60000));
    EXPECT_EQ(run.Live(), newList);
    EXPECT_TRUE(run.StandInLoaded("brandelusb", Sha(newList)));

    const std::size_t mark = run.Events("brandelgate").size();
    run.RestartProgram("brandelgate");
    EXPECT_TRUE(run.StandInLoaded("brandelgate", Sha(newList), mark)) << run.Events("brandelgate").substr(mark);
    const std::string after = run.Events("brandelgate").substr(mark);
    EXPECT_NE(after.find("linked"), std::string::npos) << after;
    EXPECT_EQ(after.find("list closed"), std::string::npos) << "the copy mutex was never let go: " << after;
    run.ExpectDecidedBy(newExe, oldExe);

    // The next replacement: the new program closes its list under the mutex
    // the killed one left behind.
    const std::string third = ListOf(30, "third", newExe.line);
    run.SetServerList(third);
    const std::size_t before = run.Events("brandelgate").size();
    std::remove((run.install() / "desktop.events").c_str());
    run.Desktop("DOWNLOAD_WHITELIST");
    ASSERT_TRUE(run.DesktopGot("DOWNLOAD_WHITELIST_COMPLETED|0|", 60000));
    EXPECT_TRUE(run.StandInLoaded("brandelgate", Sha(third), before));
    EXPECT_NE(run.Events("brandelgate").find("list closed", before), std::string::npos)
        << run.Events("brandelgate").substr(before);
}

}  // namespace
