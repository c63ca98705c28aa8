// brandel against real peer processes playing the agent, the desktop program
// and the Malware Blocker, each test on its own machine root.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brandel_fixture.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

TEST_F(Brandel, SecondInstanceExitsAtOnceWithCodeZero) {
    auto first = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(first->child()));
    auto second = StartBrandel();
    ASSERT_EQ(second->child().Wait(10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(second->child().exitCode(), 0);
    EXPECT_EQ(first->child().Wait(300), plat::WAIT_TIMEOUT);  // the first goes on
    StopAndExpectZero(first->child(), SIGINT);
    // Once it is gone, a new one starts normally.
    auto third = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(third->child()));
    StopAndExpectZero(third->child());
}

TEST_F(Brandel, AgentLinkIsMadeAtStartLostAndMadeAgainWithTheHandshake) {
    const std::string pidFile = root / "expected_pid";
    auto agent = StartPeer({"agent", pidFile});
    ASSERT_TRUE(agent->WaitLine("READY"));
    auto sentry = StartBrandel();
    PidFile(sentry->child());
    // First attach at start-up: announced without the echo check.
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));

    // The agent dies: the sentry goes stand-alone and attaches to the next
    // agent, this time checking the echo of its process id.
    Kill(*agent);
    ASSERT_TRUE(WaitObjectGone("Global\\KVASMMS"));
    // The list copy watch, asleep on the agent's copy mutex, lets it go too.
    ASSERT_TRUE(WaitObjectGone("Global\\KVMSWLC"));
    auto second = StartPeer({"agent", pidFile});
    ASSERT_TRUE(second->WaitLine("READY"));
    EXPECT_TRUE(second->WaitLine("VERIFIED"));
    StopAndExpectZero(sentry->child());
}

TEST_F(Brandel, AgentThatNeverAnswersDoesNotFreezeTheLoop) {
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    // An agent that links without the handshake takes the echo semaphore's
    // turn; the next one that never answers must cost bounded waits only.
    auto silent = StartPeer({"agent-silent"});
    ASSERT_TRUE(silent->WaitLine("READY"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Kill(*silent);
    ASSERT_TRUE(WaitObjectGone("Global\\KVASMMS"));
    auto hung = StartPeer({"agent-silent"});
    ASSERT_TRUE(hung->WaitLine("READY"));
    // The loop still serves the desktop program and obeys a stop request.
    auto desktop = StartPeer({"desktop"});
    EXPECT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
    StopAndExpectZero(sentry->child());
}

// An agent that links only after the sentry started stand-alone still has
// its list replacement seen: the sentry closes its list while the agent
// holds the copy mutex and decides nothing until the new list is loaded.
TEST_F(Brandel, AgentLinkedAfterAStandAloneStartHasItsListCopySeen) {
    const NewFile listed = Prepare("listed", kElf), unlisted = Prepare("unlisted", kElf);
    WriteLists({listed}, {});
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    WaitDeciding();
    auto agent = StartPeer({"agent", root / "expected_pid"});
    ASSERT_TRUE(agent->WaitLine("READY"));
    PidFile(sentry->child());
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));

    WriteFile(install + "/AGENT_LIST_COPY", "");
    ASSERT_TRUE(agent->WaitLine("COPY HELD"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the watch looks every 100 ms
    Place(unlisted);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(fs::exists(unlisted.path)) << "decided while the agent replaced the list";

    fs::remove(install + "/AGENT_LIST_COPY");
    ASSERT_TRUE(agent->WaitLine("COPY FREE"));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(unlisted.path); }, 20000));
    StopAndExpectZero(sentry->child());
}

TEST_F(Brandel, DesktopLinkIsMadeLostAndMadeAgain) {
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    const std::vector<std::string> state = {"CURRENT_ENABLED_WHITELIST|0|", "CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|0|",
                                            "CURRENT_AUTO_UPDATER_RUNNING|0|"};
    auto desktop = StartPeer({"desktop", "DISABLE_WHITELIST|"});
    for (const std::string& line : state) ASSERT_TRUE(desktop->WaitLine(line)) << line;
    // The sentry reads the desktop program's commands from its mailbox.
    EXPECT_TRUE(desktop->WaitLine("TAKEN"));

    // A link made again in the loop also carries the list checksums first.
    Kill(*desktop);
    ASSERT_TRUE(WaitObjectGone("Global\\KelvaraSMMS"));
    auto again = StartPeer({"desktop"});
    for (const char* line : {"WHITELIST_SERVER_CHECKSUM||", "WHITELIST_LOCAL_CHECKSUM||"})
        EXPECT_TRUE(again->WaitLine(line)) << line;
    for (const std::string& line : state) EXPECT_TRUE(again->WaitLine(line)) << line;
    StopAndExpectZero(sentry->child());
}

TEST_F(Brandel, QuarantineSettingSurvivesARestart) {
    struct Case {
        const char* settings;  // nullptr: no settings file
        const char* enabled;
    } cases[] = {
        {"QUARANTINE_DEFAULT=0\r\n", "CURRENT_ENABLED_WHITELIST|0|"},
        {"QUARANTINE_DEFAULT=1\r\n", "CURRENT_ENABLED_WHITELIST|1|"},
        {nullptr, "CURRENT_ENABLED_WHITELIST|1|"},  // a list without a setting quarantines
    };
    WriteFile(install + "/agent_whitelist.txt", ListLine(Prepare("listed", "#!/bin/sh\n")));
    const std::string ini = install + "/malware_sentry_config.ini";
    for (const Case& c : cases) {
        fs::remove(ini);
        if (c.settings) WriteFile(ini, c.settings);
        for (int run = 0; run < 2; ++run) {
            auto sentry = StartBrandel();
            ASSERT_TRUE(WaitSentryUp(sentry->child()));
            auto desktop = StartPeer({"desktop"});
            EXPECT_TRUE(desktop->WaitLine(c.enabled)) << (c.settings ? c.settings : "(none)") << " run " << run;
            StopAndExpectZero(sentry->child());
            Kill(*desktop);
            EXPECT_EQ(fs::exists(ini), c.settings != nullptr);
            if (c.settings) {
                EXPECT_EQ(ReadFile(ini), c.settings);
            }
        }
    }
}

TEST_F(Brandel, BlockerStartedAfterTheSentryIsLinked) {
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto blocker = StartPeer({"blocker", "slot", "1|/opt/x/a|DA39A3EE5E6B4B0D3255BFEF95601890AFD80709|2024-01-02 03:04:05.006"});
    EXPECT_TRUE(blocker->WaitLine("CONSUMED"));
    StopAndExpectZero(sentry->child());
}

TEST_F(Brandel, WithoutAFixedDriveItEndsAtOnce) {
    for (const char* type : {"removable", "remote", "cdrom"}) {
        ASSERT_EQ(::setenv("KELVARA_DRIVES", ("E=" + drive + ":" + type).c_str(), 1), 0);
        auto sentry = StartBrandel();
        ASSERT_EQ(sentry->child().Wait(10000), plat::WAIT_OBJECT_0) << type;
        EXPECT_EQ(sentry->child().exitCode(), 0) << type;
    }
    // It ended before making its own objects.
    EXPECT_FALSE(fs::exists(sysroot.path() + "/run/kelvara/root-obj/G.KVMSM"));
}

// A drive whose watch fails (here: its root goes away) ends the sentry, as
// it can no longer see new programs there; every drive is proved writable
// with a scratch file that is removed again.
TEST_F(Brandel, LosingTheWatchOfADriveEndsTheSentry) {
    const std::string second = root / "e/";
    fs::create_directories(second);
    ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed;E=" + second + ":fixed").c_str(), 1), 0);
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(drive + "kv_myfile.txt"));
    EXPECT_FALSE(fs::exists(second + "kv_myfile.txt"));
    EXPECT_EQ(sentry->child().Wait(0), plat::WAIT_TIMEOUT);
    fs::remove_all(second);
    ASSERT_EQ(sentry->child().Wait(15000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(sentry->child().termSignal(), 0);
    EXPECT_EQ(sentry->child().exitCode(), 0);
}
