// The desktop program's channel and file work against the real sentry
// (brandel) and stand-ins for the agent and the Malware Blocker, each test
// on its own machine root and installation directory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quarantine/quarantine.h"
#include "gui/core/kelvara_comm.h"
#include "gui/core/list_edit.h"
#include "gui/core/quarantine_items.h"
#include "gui/core/status_rows.h"
#include "gui/core/updaters_file.h"
#include "support/Shautil.h"
#include "test_env.h"
#include "tests/clients/dorvzezizavazorov_consumer/peer_process.h"

namespace fs = std::filesystem;
using namespace kelvara::gui;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;
using sentry_test::PeerProcess;

namespace {

// Polls fn every 20 ms until it returns true. Only the sleeps are counted, so a slow fn makes the
// real wait longer than timeoutMs. fn may have side effects, such as draining a queue, because
// polling stops at the first true.
template <class Fn>
bool WaitUntil(Fn fn, int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the final sleep, so a condition that came true during it still counts.
    // With a timeout of zero this is the sole call.
    return fn();
}

std::string PeerBin() {
    return (fs::path(kelvara_test::BinPath("brandel")).parent_path().parent_path() / "tests" / "gui_peer").string();
}

// Fixture that owns one KelvaraComm, its pop-up queue and the processes it talks to. The queue is
// not started here, so a test takes records from it directly with TakeOldest unless it starts the
// queue itself. Members are destroyed in reverse order: popups is declared before comm and thus
// outlives it, and sysroot goes last.
class DesktopChannel : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir root{"kvgui"};
    std::string install;
    std::string quarantineDir;
    std::string drive;
    PopupQueue popups;
    std::unique_ptr<KelvaraComm> comm;
    std::vector<std::unique_ptr<PeerProcess>> peers;
    std::unique_ptr<PeerProcess> blocker;
    std::unique_ptr<PeerProcess> agent;

    void SetUp() override {
        // The quarantine and drive paths end in a slash because the tests append bare file names
        // to them, as in drive + "a". The installation path has none, so names are appended to it
        // with a leading slash.
        install = root / "Orvane/TallowmereAgent";
        quarantineDir = root / "Orvane/KVMSB/";
        drive = root / "c/";
        fs::create_directories(install);
        fs::create_directories(quarantineDir);
        fs::create_directories(drive);
        // Maps drive letter C to this test's private folder. It is set before the configuration is
        // made and before a peer is started, so both come after it in the environment.
        ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed").c_str(), 1), 0);
        GuiConfig c = MakeGuiConfig(install);
        // A short poll keeps the tests quick, and the fixed pauses in them count on it: a sleep of
        // 400 ms spans about four cycles of 100 ms.
        c.pollInterval = std::chrono::milliseconds(100);
        c.openPause = std::chrono::milliseconds(5);
        c.sentryRestoreWait = std::chrono::milliseconds(20000);
        comm = std::make_unique<KelvaraComm>(c, popups);
        ASSERT_EQ(comm->OpenMainInterface(), 1);
    }
    void TearDown() override {
        // comm can be null here: some tests reset it, and a derived fixture may skip before it is
        // created, while GoogleTest still calls TearDown. The channel is stopped before the
        // processes, so their end is not handled as a lost link.
        if (comm) comm->Stop();
        for (auto* p : {&blocker, &agent})
            if (*p) (*p)->child().Kill(SIGTERM), (*p)->child().Wait(5000);
        for (auto& p : peers) p->child().Kill(SIGTERM), p->child().Wait(10000);
    }
    void StartBrandel() {
        // Does not wait for brandel to be ready. Callers find that out by waiting for the link
        // state or for something brandel does.
        peers.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{kelvara_test::BinPath("brandel")}, install));
    }
    std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args) {
        args.insert(args.begin(), PeerBin());
        auto p = std::make_unique<PeerProcess>(args, install);
        EXPECT_TRUE(p->WaitLine("READY"));
        return p;
    }
    // Brandel, a blocker and an agent stand-in, all linked.
    void StartAll(std::vector<std::string> blockerArgs = {}) {
        StartBrandel();
        blockerArgs.insert(blockerArgs.begin(), "blocker");
        blocker = StartPeer(blockerArgs);
        agent = StartPeer({"agent"});
        comm->Start();
        // Sending before the three links are up would take the path for programs that are not
        // running, with its own pop-ups, so tests of the full exchange start from here.
        ASSERT_TRUE(WaitUntil([&] {
            return comm->state().connectedMS.Get() && comm->state().connectedMB.Get() &&
                   comm->state().connectedAgent.Get();
        }));
    }
    // Pop-ups so far, oldest first, waiting until `last` arrived.
    std::vector<std::string> PopupsUntil(const std::string& last, int timeoutMs = 30000) {
        // Each poll drains the queue and then looks at the newest text only. On a timeout the
        // texts seen so far are returned without a failure being raised, so the caller's
        // comparison with the exact list reports a missing, extra or misordered pop-up.
        std::vector<std::string> seen;
        WaitUntil([&] {
            MessagePopupRecord r;
            while (popups.TakeOldest(r)) seen.push_back(r.message);
            return !seen.empty() && seen.back() == last;
        }, timeoutMs);
        return seen;
    }
    // Quarantines a new file with the sentry's own code.
    QuarantineItem Quarantine(const std::string& name, const std::string& bytes) {
        // Runs the quarantine code in the test process, so no brandel is needed, but comm must
        // exist for its lock. The item comes from the listing, matched by its former path, and
        // therefore carries the name, path and checksum that later restores use. If it is not
        // listed, a failure is recorded and an empty item returned.
        const std::string path = drive + name;
        WriteFile(path, bytes);
        kelvara::quarantine::QuarantineConfig qc;
        qc.quarantineDir = quarantineDir;
        qc.driveRoots = {drive};
        const auto r = kelvara::quarantine::KVQuarantineFile(qc, path, FileChecksumText(path.c_str()));
        EXPECT_EQ(r.quarantined, 1);
        EXPECT_FALSE(fs::exists(path));
        const auto listed = ListQuarantine(quarantineDir, comm->quarantineLock());
        for (const auto& q : *listed)
            if (q.formerPath == path) return q;
        ADD_FAILURE() << "not listed: " << path;
        return {};
    }
    // One well-formed list line: path, checksum, size and time joined by bars and ended by CR LF.
    // The size is a fixed text and need not match a real file.
    static std::string Line(const std::string& path, const std::string& sum) {
        return path + "|" + sum + "|12|2024-01-01 10:00:00.000\r\n";
    }
};

// Runs the same exchange for enabling and then disabling, on one set of programs. The order
// matters, since the second case has to turn off what the first turned on. Both programs answer,
// yet exactly one success pop-up may appear.
TEST_F(DesktopChannel, EnforcementOnAndOffReachesBothProgramsAndTheAgent) {
    StartAll();
    struct Case {
        void (KelvaraComm::*send)();
        const char* word;
        const char* success;
        bool enabled;
        const char* setting;
        const char* agentMS;
        const char* agentMB;
    } cases[] = {
        {&KelvaraComm::EnableWhitelist, "ENABLE_WHITELIST", "Enable Authorized Software List successfully completed.",
         true, "QUARANTINE_DEFAULT=1", "ENABLE_MS_WHITELIST", "ENABLE_MB_WHITELIST"},
        {&KelvaraComm::DisableWhitelist, "DISABLE_WHITELIST",
         "Disable Authorized Software List successfully completed.", false, "QUARANTINE_DEFAULT=0",
         "DISABLE_MS_WHITELIST", "DISABLE_MB_WHITELIST"},
    };
    for (const Case& c : cases) {
        ((*comm).*c.send)();
        const auto seen = PopupsUntil(c.success);
        EXPECT_EQ(seen, std::vector<std::string>{c.success}) << c.word;
        EXPECT_EQ(comm->state().whitelistEnabled.Get(), c.enabled) << c.word;
        EXPECT_TRUE(blocker->WaitLine(c.word));
        EXPECT_NE(ReadFile(install + "/malware_sentry_config.ini").find(c.setting), std::string::npos) << c.word;
        // Each program's confirmation is reported to the agent.
        const std::string prefix = std::string(c.agentMS).substr(0, std::string(c.agentMS).find("_MS") + 2);
        // The prefix is cut so that it fits both reports: in ENABLE_MS_WHITELIST the text _MS
        // starts at 6, so 6 + 2 = 8 characters give ENABLE_M, which also begins
        // ENABLE_MB_WHITELIST. Either program may confirm first, hence the set; the same report
        // twice would collapse to one element and fail.
        std::set<std::string> reported = {agent->WaitPrefix(prefix), agent->WaitPrefix(prefix)};
        EXPECT_EQ(reported, (std::set<std::string>{c.agentMS, c.agentMB})) << c.word;
    }
}

// Guards against counting the sentry's answer as the final one while the blocker's command is
// still waiting to be sent. If that happened, success would be shown and the state switched with
// only one program asked.
TEST_F(DesktopChannel, AnAnswerIsTheLastOnlyOnceBothCommandsAreOut) {
    StartAll();
    // Hold the mailbox to the blocker, so the pair is half sent while the
    // sentry answers.
    kelvara::ChannelMutex blockerBox;
    ASSERT_EQ(blockerBox.Open(kelvara::names::kDesktopToMalwareBlocker.mutex), 1);
    ASSERT_TRUE(blockerBox.Take(0));
    // The call needs its own thread because it waits while this test holds the blocker's mailbox.
    // Until the join below the checks are EXPECTs: an ASSERT would return with the thread still
    // joinable, and its destructor would then terminate the program.
    std::thread sender([&] { comm->EnableWhitelist(); });
    const std::string ini = install + "/malware_sentry_config.ini";
    // The setting in the sentry's file is the sign that its command arrived and was carried out,
    // although the sender has not finished. The file may not exist yet, so that is tested before
    // reading.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(ini) && ReadFile(ini).find("QUARANTINE_DEFAULT=1") != std::string::npos; },
                          2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a few poll cycles
    EXPECT_EQ(popups.size(), 0u);
    EXPECT_FALSE(comm->state().whitelistEnabled.Get());
    // Must come before the join, since the sender is waiting for this very mailbox.
    blockerBox.Release();
    sender.join();
    const char* success = "Enable Authorized Software List successfully completed.";
    EXPECT_EQ(PopupsUntil(success), std::vector<std::string>{success});
    EXPECT_TRUE(blocker->WaitLine("ENABLE_WHITELIST"));
    EXPECT_TRUE(comm->state().whitelistEnabled.Get());
}

// The two answers come in no fixed order, so the test accepts both and derives the expected state
// from the order it saw.
TEST_F(DesktopChannel, BlockerFailureIsShownAndLeavesEnforcementAsItWas) {
    StartAll({"--fail", "ENABLE_WHITELIST"});
    comm->EnableWhitelist();
    const std::string blockerFailed =
        "Enable Authorized Software List blocker failed to complete.\n\nASL temporarily enabled for blocker.";
    std::vector<std::string> seen;
    WaitUntil([&] {
        MessagePopupRecord r;
        while (popups.TakeOldest(r)) seen.push_back(r.message);
        // Done when neither program's answer is outstanding and at least one pop-up was taken. The
        // records are kept across polls because taking one removes it from the queue.
        return !comm->Awaiting(KelvaraComm::Family::Enforce, Peer::Sentry) &&
               !comm->Awaiting(KelvaraComm::Family::Enforce, Peer::Blocker) && !seen.empty();
    });
    // The end of the waiting and the queuing of the last pop-up are separate events, so this
    // leaves time for a late record before the final drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MessagePopupRecord r;
    while (popups.TakeOldest(r)) seen.push_back(r.message);
    // Whoever answers last decides; the blocker's failure is shown in either order.
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), blockerFailed), seen.end());
    const bool blockerLast = seen.back() == blockerFailed;
    // If the sentry's success came last, enforcement is shown as on; if the blocker's failure came
    // last, the state stays at its initial false.
    EXPECT_EQ(comm->state().whitelistEnabled.Get(), !blockerLast);
}

// The install window is announced by a pop-up that carries a flag. Nothing shows boxes in this
// test, so it reads the flag from the record and makes the call that closing the box stands for
// itself.
TEST_F(DesktopChannel, InstallWindowOpensAndClosesWithTheFlaggedBox) {
    StartAll();
    comm->EnableAutoUpdateWhitelist();
    const std::string opened = "Allow Software Installs Is Enabled.\n\nClick Ok or exit this application to disable.";
    MessagePopupRecord flagged;
    // TakeOldest removes a single record here and stops the polling, so the announcement must be
    // the first pop-up after the command.
    ASSERT_TRUE(WaitUntil([&] { return popups.TakeOldest(flagged); }));
    EXPECT_EQ(flagged.message, opened);
    EXPECT_TRUE(flagged.disableAutoUpdateOnClose);
    EXPECT_TRUE(comm->state().whitelistAutoUpdateEnabled.Get());
    // Closing the box ends the window in both programs.
    comm->DisableAutoUpdateWhitelist();
    EXPECT_EQ(PopupsUntil("Allow Software Installs Is Disabled."),
              std::vector<std::string>{"Allow Software Installs Is Disabled."});
    EXPECT_FALSE(comm->state().whitelistAutoUpdateEnabled.Get());
    EXPECT_TRUE(blocker->WaitLine("ENABLE_AUTO_UPDATE_WHITELIST"));
    EXPECT_TRUE(blocker->WaitLine("DISABLE_AUTO_UPDATE_WHITELIST"));
}

// Goes through a full edit for the main and then the temporary list: read the live file, write a
// copy without the first row, ask both programs to release the list, and see the copy take its
// place. The blocker must be told both to release the list and, afterwards, that it may load the
// new one. The second row starts with a fifth field to show what an edit does to it.
TEST_F(DesktopChannel, ListEditIsInstalledThroughBothProgramsByOneRename) {
    const std::string fifth = drive + "b|" + std::string(40, 'B') + "|12|2024-01-01 10:00:00.000|fifth\r\n";
    const std::string lines[3] = {Line(drive + "a", std::string(40, 'A')), fifth,
                                  Line(drive + "c", std::string(40, 'C'))};
    struct Case {
        bool alt;
        const char* release;
        const char* reload;
        const char* success;
    } cases[] = {
        {false, "DELETE_FROM_WHITELIST", "DELETE_FROM_WHITELIST_COMPLETED",
         "Delete from Authorized Software List completed successfully."},
        {true, "DELETE_FROM_WHITELIST_ALT", "DELETE_FROM_WHITELIST_ALT_COMPLETED",
         "Delete from Temporary Authorized Software List completed successfully."},
    };
    const GuiConfig& c = comm->config();
    WriteFile(c.whitelistPath, lines[0] + lines[1] + lines[2]);
    WriteFile(c.altWhitelistPath, lines[0] + lines[1] + lines[2]);
    StartAll();
    for (const Case& k : cases) {
        const std::string& list = k.alt ? c.altWhitelistPath : c.whitelistPath;
        const std::string& copy = k.alt ? c.altWhitelistNewPath : c.whitelistNewPath;
        const auto items = ReadListItems(list);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 3u);
        EXPECT_EQ((*items)[1].path, drive + "b");
        // Remove the first row; the others are written back byte for byte.
        ASSERT_TRUE(WriteEditCopy(copy, {&(*items)[1], &(*items)[2]}));
        k.alt ? comm->DeleteFromAltWhitelist() : comm->DeleteFromWhitelist();
        EXPECT_EQ(PopupsUntil(k.success), std::vector<std::string>{k.success}) << k.release;
        EXPECT_TRUE(blocker->WaitLine(k.release));
        EXPECT_TRUE(blocker->WaitLine(k.reload));
        // A copy that is gone while the live list has its content means it was moved into place
        // rather than left beside it.
        EXPECT_FALSE(fs::exists(copy));
        // The four texts go back as read; a fifth field is not kept.
        EXPECT_EQ(ReadFile(list), drive + "b|" + std::string(40, 'B') + "|12|2024-01-01 10:00:00.000\r\n" + lines[2]);
    }
    EXPECT_EQ(comm->state().localChecksum.Get(), FileChecksumText(c.whitelistPath.c_str()));
}

// With neither program linked there is no answer to wait for. The pop-ups and the file are checked
// right after the call without polling, so the replacement and both notices must be finished when
// it returns.
TEST_F(DesktopChannel, WithoutProtectionProgramsTheListIsReplacedAtOnce) {
    comm->Start();
    const GuiConfig& c = comm->config();
    WriteFile(c.whitelistPath, "old\r\n");
    WriteFile(c.whitelistNewPath, Line("/x", std::string(40, 'D')));
    comm->DeleteFromWhitelist();
    std::vector<std::string> seen;
    MessagePopupRecord r;
    while (popups.TakeOldest(r)) seen.push_back(r.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"Kelvara quarantine not running.", "Kelvara blocker not running."}));
    EXPECT_EQ(ReadFile(c.whitelistPath), Line("/x", std::string(40, 'D')));
    EXPECT_EQ(comm->state().localChecksum.Get(), FileChecksumText(c.whitelistPath.c_str()));
}

// Covers installs made by root itself, without brandel. Each of the three installable files is
// tried with each set of rights; no program is linked, so every install is complete when its call
// returns.
TEST_F(DesktopChannel, RootsOwnRenameKeepsTheLiveFilesOwnerGroupAndMode) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to hand files to other owners";
    constexpr gid_t kGroup = 4321;
    fs::create_directories(sysroot.path() + "/etc");
    // The group is looked up in the private machine's group file, so the test does not depend on a
    // group of that name on the real system.
    WriteFile(sysroot.path() + "/etc/group", "kelvara:x:" + std::to_string(kGroup) + ":\n");
    const GuiConfig& c = comm->config();
    struct Rights {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // In the first two cases the rights pass through unchanged. In the third, 0:0 with 0600
    // becomes group 4321 with 0640, which adds only the group's read bit. In the last, the owner
    // and mode belong to the link's target and must not be carried over to the new file.
    struct Case {
        Rights live, expected;
        bool link = false;  // the live name is a link to a file with `live`
    } cases[] = {
        {{1234, 2345, 0644}, {1234, 2345, 0644}},
        {{0, kGroup, 0640}, {0, kGroup, 0640}},
        // Others may not read it: the desktop group must.
        {{0, 0, 0600}, {0, kGroup, 0640}},
        // A link is no live file: the new list is root's own, as written.
        {{1234, 2345, 0666}, {0, 0, 0644}, true},
    };
    // The paths are references into comm's configuration, so comm must not be replaced while this
    // table is in use.
    struct Kind {
        const char* name;
        const std::string& live;
        const std::string& copy;
        std::function<void()> install;
    } kinds[] = {
        {"white", c.whitelistPath, c.whitelistNewPath, [&] { comm->DeleteFromWhitelist(); }},
        {"alt", c.altWhitelistPath, c.altWhitelistNewPath, [&] { comm->DeleteFromAltWhitelist(); }},
        {"updaters", c.updatersPath, c.updatersNewPath, [&] { comm->LoadSoftwareUpdaters(c.updatersNewPath); }},
    };
    for (const Kind& k : kinds) {
        for (const Case& t : cases) {
            SCOPED_TRACE(std::string(k.name) + " mode " + std::to_string(t.live.mode) + (t.link ? " by a link" : ""));
            const std::string target = t.link ? k.live + ".elsewhere" : k.live;
            WriteFile(target, "old\r\n");
            ASSERT_EQ(::chown(target.c_str(), t.live.uid, t.live.gid), 0);
            ASSERT_EQ(::chmod(target.c_str(), t.live.mode), 0);
            if (t.link) {
                // The previous case left a regular file under the live name, and symlink fails if
                // the name exists.
                fs::remove(k.live);
                ASSERT_EQ(::symlink(target.c_str(), k.live.c_str()), 0);
            }
            WriteFile(k.copy, "new|x|/opt\r\n");  // root's own 0644 or 0640 copy
            k.install();
            struct stat st {};
            // lstat, not stat: if the link had survived, stat would describe its target and the
            // check for a regular file would pass wrongly.
            ASSERT_EQ(::lstat(k.live.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(ReadFile(k.live), "new|x|/opt\r\n");
            EXPECT_EQ(st.st_uid, t.expected.uid);
            EXPECT_EQ(st.st_gid, t.expected.gid);
            EXPECT_EQ(st.st_mode & 07777, t.expected.mode);
            MessagePopupRecord r;
            // Empties the queue between cases; the pop-ups themselves are not under test here.
            while (popups.TakeOldest(r)) {
            }
        }
    }
}

// The sentry answers and the blocker stays silent, which holds the exchange open with the old list
// live. Killing the blocker must close it using the answer already received, rather than wait on
// or drop the edit.
TEST_F(DesktopChannel, ALostLinkEndsTheExchangeWithTheAnswersGiven) {
    const GuiConfig& c = comm->config();
    const std::string old = Line("/old", std::string(40, 'E'));
    const std::string edited = Line("/new", std::string(40, 'F'));
    WriteFile(c.whitelistPath, old);
    StartAll({"--silent"});
    WriteFile(c.whitelistNewPath, edited);
    comm->DeleteFromWhitelist();
    ASSERT_TRUE(blocker->WaitLine("DELETE_FROM_WHITELIST"));
    // The sentry has answered; the blocker never will, and is awaited.
    ASSERT_TRUE(WaitUntil([&] { return !comm->Awaiting(KelvaraComm::Family::Release, Peer::Sentry); }));
    EXPECT_TRUE(comm->Awaiting(KelvaraComm::Family::Release, Peer::Blocker));
    // The edited copy must not go live while one program may still be using the old list.
    EXPECT_EQ(ReadFile(c.whitelistPath), old);
    // Once the blocker is gone the sentry's answer is the last one.
    blocker->child().Kill(SIGKILL);
    blocker->child().Wait(5000);
    // Already killed and reaped, so the owner is emptied and TearDown passes over it.
    blocker.reset();
    EXPECT_EQ(PopupsUntil("Delete from Authorized Software List completed successfully."),
              (std::vector<std::string>{"Kelvara blocker not running.",
                                        "Delete from Authorized Software List completed successfully."}));
    EXPECT_FALSE(comm->Awaiting(KelvaraComm::Family::Release, Peer::Blocker));
    EXPECT_EQ(ReadFile(c.whitelistPath), edited);
}

// A desktop user in the group "kelvara" (a group of this run, in the private
// machine's group file) who is not root and may not write the installation
// directory: brandel installs the edits it leaves in the drop folder.
class GroupMember : public DesktopChannel {
protected:
    uid_t uid = 0;
    gid_t gid = 0;
    std::string dropDir;

    void SetUp() override {
        // Skips before the base SetUp has run, so comm is still null when TearDown is called.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: plays an unprivileged member of the desktop group";
        // Gives numbers from 60000 to 64999, so runs at the same time seldom share one: process
        // 12345 gets 60000 + 2345 = 62345.
        uid = static_cast<uid_t>(60000 + ::getpid() % 5000);
        gid = static_cast<gid_t>(60000 + ::getpid() % 5000);
        fs::create_directories(sysroot.path() + "/etc");
        // Written before the base SetUp, so the group already exists when the configuration is
        // made and when brandel starts.
        WriteFile(sysroot.path() + "/etc/group", "kelvara:x:" + std::to_string(gid) + ":\n");
        DesktopChannel::SetUp();
        // Temporary folders are normally closed to other users, and the member must be able to
        // pass through them to reach the installation and drop folders.
        for (const std::string& d : {sysroot.path(), root.path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
        // brandel creates this folder, not the fixture. The trailing slash makes system calls
        // resolve a link in its place, so the tests that deal with the link itself spell the name
        // without it.
        dropDir = install + "/gui_drop/";
    }
    // The drop file of a list, owned by the member.
    void Drop(const std::string& name, const std::string& bytes) {
        WriteFile(dropDir + name, bytes);
        ASSERT_EQ(::chown((dropDir + name).c_str(), uid, gid), 0);
    }
    // A missing path gives 0 instead of a failure, so waiting for Mode(dropDir) == 01770 covers
    // both the folder's creation and its final rights.
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

// Plays the whole path with a separate, unprivileged process: the member leaves its edits in the
// drop folder and brandel installs them as root. The cases share the files and run in order.
TEST_F(GroupMember, ListEditsAndUpdatersAreInstalledByBrandel) {
    // A copy, because comm is destroyed below while these paths are still needed.
    const GuiConfig c = comm->config();
    const std::string a = Line(drive + "a", std::string(40, 'A')), b = Line(drive + "b", std::string(40, 'B'));
    WriteFile(c.whitelistPath, a + b);
    WriteFile(c.altWhitelistPath, b + a);
    WriteFile(c.baseUpdatersPath, "Updater|upd|/opt/tools\r\nOther|other|/opt/x\r\n");
    // Has to come before comm is reset, since the helper uses its quarantine lock.
    const QuarantineItem q = Quarantine("tool", "#!/bin/sh\nexit 0\n");
    comm.reset();  // the member is the desktop program
    StartBrandel();
    blocker = StartPeer({"blocker"});
    agent = StartPeer({"agent"});
    // 01770 is full access for owner and group, none for others, plus the sticky bit, which keeps
    // one group member from removing or renaming another's drop file.
    ASSERT_TRUE(WaitUntil([&] { return Mode(dropDir) == 01770; }));
    struct stat st {};
    ASSERT_EQ(::stat(dropDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);

    // The first two cases drop the first row, so a + b becomes b and b + a becomes a. The restore
    // case relies on the temporary list being just a by then, and appends one line to it; its size
    // 17 is the length of the script: 10 bytes for the first line and 7 for the second.
    struct Case {
        const char* what;
        std::string live;
        std::string expected;
        std::string success;
        const char* blockerSaw;
    } cases[] = {
        {"white", c.whitelistPath, b, "Delete from Authorized Software List completed successfully.",
         "DELETE_FROM_WHITELIST_COMPLETED"},
        {"alt", c.altWhitelistPath, a, "Delete from Temporary Authorized Software List completed successfully.",
         "DELETE_FROM_WHITELIST_ALT_COMPLETED"},
        {"updaters", c.updatersPath, "Updater|upd|/opt/tools\r\n", "Save authorized updaters completed successfully.",
         nullptr},
        // Authorized on the temporary list first, then put back by brandel
        // into a folder the member cannot write.
        {"restore", c.altWhitelistPath, a + q.formerPath + "|" + q.checksum + "|17|2025-01-02 03:04:05.006\r\n",
         "Restore completed.", "GUI_RESTORE_QUARANTINED_FILE_COMPLETED"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The helper program switches to the given user and group and then runs the member
        // program, found beside the peer program, with the case's name as its task.
        PeerProcess member({kelvara_test::TestBinPath("kelvara_run_as"), std::to_string(uid), std::to_string(gid),
                            fs::path(PeerBin()).replace_filename("gui_member").string(), k.what},
                           install);
        EXPECT_TRUE(member.WaitLine(k.success, 40000));
        EXPECT_TRUE(member.WaitLine("DONE"));
        EXPECT_EQ(member.child().Wait(10000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(member.child().exitCode(), 0);
        // The updaters case has no word for the blocker, so nothing is awaited from it.
        if (k.blockerSaw) {
            EXPECT_TRUE(blocker->WaitLine(k.blockerSaw));
        }
        EXPECT_EQ(ReadFile(k.live), k.expected);
        // Written by root, readable by the group, writable by nobody else.
        ASSERT_EQ(::stat(k.live.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0022, 0u);
        EXPECT_NE(st.st_mode & 0044, 0u);
        // An installed edit must not stay behind, where it could be mistaken for the next one.
        EXPECT_TRUE(fs::is_empty(dropDir));
    }
    EXPECT_EQ(ReadFile(q.formerPath), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(q.quarantinePath));
    // The member never had write access to the installation directory.
    EXPECT_EQ(Mode(install) & 0022, 0u);
}

// brandel runs as root, so changing owner and mode through a link would hand a foreign folder to
// the desktop group. The two cases show the difference: a real folder is taken over and emptied,
// while a link and its target stay as they were.
TEST_F(GroupMember, AtStartBrandelFixesTheDropFolderButNeverFollowsALinkInItsPlace) {
    const std::string target = root / "elsewhere";
    fs::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    WriteFile(target + "/kept", "x");
    const GuiConfig config = comm->config();
    comm.reset();
    struct Case {
        const char* what;
        bool link;  // else a folder of the member's, open to all, with a leftover
    } cases[] = {{"a link to another folder", true}, {"the member's own open folder", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Without a trailing slash this removes the link itself and not what it points to, so the
        // target of the first case survives into the checks.
        fs::remove_all(install + "/gui_drop");
        if (k.link) {
            ASSERT_EQ(::symlink(target.c_str(), (install + "/gui_drop").c_str()), 0);
        } else {
            fs::create_directories(dropDir);
            WriteFile(dropDir + "agent_whitelist_new_GUI.txt", "left over");
            ASSERT_EQ(::chown(dropDir.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(dropDir.c_str(), 0777), 0);
        }
        // A desktop program of its own for each start, so the link it waits for is to this brandel.
        comm = std::make_unique<KelvaraComm>(config, popups);
        ASSERT_EQ(comm->OpenMainInterface(), 1);
        StartBrandel();
        comm->Start();
        // The link to brandel is taken as the sign that its work on the drop folder at start is
        // over.
        ASSERT_TRUE(WaitUntil([&] { return comm->state().connectedMS.Get(); }));
        struct stat st {};
        if (k.link) {
            // The link must still be there, and its target must keep owner, group, mode and
            // content.
            EXPECT_TRUE(fs::is_symlink(install + "/gui_drop"));
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::exists(target + "/kept"));
        } else {
            ASSERT_EQ(::lstat(dropDir.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, gid);
            EXPECT_EQ(st.st_mode & 07777, 01770u);
            EXPECT_TRUE(fs::is_empty(dropDir));
        }
        // The channel goes first, then brandel is stopped and taken off the list, so the next case
        // starts with a fresh pair and TearDown does not signal a process that has ended.
        comm.reset();
        peers.back()->child().Kill(SIGTERM);
        ASSERT_EQ(peers.back()->child().Wait(10000), plat::WAIT_OBJECT_0);
        peers.pop_back();
    }
}

// Each case puts one unacceptable entry in the drop folder and asks for an install. The answer has
// to be a failure from the sentry with the old list still live, and the entry must be gone so that
// it cannot block a later edit. A plain file at the end shows that the refusals did not disable
// the path.
TEST_F(GroupMember, BrandelRefusesADropFileThatIsNotAPlainWellFormedFileOfTheUser) {
    // The desktop program of this test writes to the drop folder as the member would.
    GuiConfig c = comm->config();
    // The test itself runs as root, so the configuration has to say that the installation
    // directory is not writable; that makes comm leave the install to brandel.
    c.installDirWritable = false;
    c.whitelistNewPath = dropDir + "agent_whitelist_new_GUI.txt";
    // Destroys the old object before the new one is built. Assigning straight away would create
    // the second while the first still holds its channel.
    comm.reset();
    comm = std::make_unique<KelvaraComm>(c, popups);
    ASSERT_EQ(comm->OpenMainInterface(), 1);
    const std::string old = Line(drive + "old", std::string(40, 'E'));
    const std::string edited = Line(drive + "new", std::string(40, 'F'));
    WriteFile(c.whitelistPath, old);
    const std::string elsewhere = root / "edited.txt";
    WriteFile(elsewhere, edited);
    // The file belongs to the member and has valid content, so in the two link cases only the link
    // can be the reason for the refusal.
    ASSERT_EQ(::chown(elsewhere.c_str(), uid, gid), 0);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Mode(dropDir) == 01770; }));
    const std::string name = "agent_whitelist_new_GUI.txt";
    const std::string drop = dropDir + name;

    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::function<void()> undo;
    } cases[] = {
        {"a link to the member's file", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), drop.c_str()), 0); }, {}},
        {"a second link of the member's file", [&] { ASSERT_EQ(::link(elsewhere.c_str(), drop.c_str()), 0); }, {}},
        {"larger than a list may be",
         [&] {
             Drop(name, edited);
             // 128 << 20 is 134217728, so the file is one byte over 128 MiB. truncate sets the
             // length without that many bytes having to be written.
             ASSERT_EQ(::truncate(drop.c_str(), (off_t{128} << 20) + 1), 0);
         },
         {}},
        {"lines without size and time", [&] { Drop(name, drive + "new|" + std::string(40, 'F') + "\r\n"); }, {}},
        {"a NUL byte", [&] { Drop(name, edited + std::string(1, '\0')); }, {}},
        {"root's own file", [&] { WriteFile(drop, edited); }, {}},
        {"a FIFO of the member's, with no writer",
         [&] {
             // An ordinary open for reading would block until a writer came. That an answer
             // arrives at all shows that brandel does not hang on it.
             ASSERT_EQ(::mkfifo(drop.c_str(), 0660), 0);
             ASSERT_EQ(::chown(drop.c_str(), uid, gid), 0);
         },
         {}},
        {"the drop folder swapped for a link",
         [&] {
             // The real folder is moved aside and a link put under its name, so the dropped file
             // is valid and only the way to it is wrong.
             ASSERT_EQ(::rename(dropDir.c_str(), (install + "/moved").c_str()), 0);
             ASSERT_EQ(::symlink((install + "/moved").c_str(), (install + "/gui_drop").c_str()), 0);
             Drop(name, edited);
         },
         [&] {
             ASSERT_EQ(::unlink((install + "/gui_drop").c_str()), 0);
             ASSERT_EQ(::rename((install + "/moved").c_str(), dropDir.c_str()), 0);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.prepare();
        comm->DeleteFromWhitelist();
        EXPECT_EQ(PopupsUntil("Delete from Authorized Software List failed to complete for quarantine."),
                  std::vector<std::string>{"Delete from Authorized Software List failed to complete for quarantine."});
        // The programs reload the old list, which stays live.
        EXPECT_TRUE(blocker->WaitLine("DELETE_FROM_WHITELIST_COMPLETED"));
        EXPECT_EQ(ReadFile(c.whitelistPath), old);
        if (k.undo) {
            k.undo();  // brandel did not look into a folder it reached through a link
        } else {
            // symlink_status looks at the entry itself; a plain exists would follow a link and
            // could report a remaining one by its target. The unlink below clears what is left,
            // such as the file in the folder that undo moved back.
            EXPECT_FALSE(fs::exists(fs::symlink_status(drop))) << "the drop entry stays";
        }
        ::unlink(drop.c_str());
    }
    // Two cases reached this file through a link, and neither the refusal nor the removal of the
    // entry may have changed it.
    EXPECT_EQ(ReadFile(elsewhere), edited);
    // A plain copy of the member's is installed.
    Drop(name, edited);
    comm->DeleteFromWhitelist();
    EXPECT_EQ(PopupsUntil("Delete from Authorized Software List completed successfully."),
              std::vector<std::string>{"Delete from Authorized Software List completed successfully."});
    EXPECT_EQ(ReadFile(c.whitelistPath), edited);
    EXPECT_EQ(comm->state().localChecksum.Get(), FileChecksumText(c.whitelistPath.c_str()));
}

using QuarantinedFiles = DesktopChannel;

// The sizes are those of the original bytes, so a quarantined empty file shows 0 although its
// stored form has a header. The third name contains the separator bar, and its content a NUL,
// which is why the length 6 is passed. Its literal is split because E would otherwise be read as a
// further hex digit.
TEST_F(QuarantinedFiles, ListedWithHeaderAndBodySize) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"tool", "#!/bin/sh\necho hi\n"}, {"empty", ""}, {"odd|name", std::string("\x7f" "ELF\0\1", 6)}};
    for (const auto& k : cases) {
        const QuarantineItem q = Quarantine(k.name, k.bytes);
        EXPECT_EQ(q.sizeText, std::to_string(k.bytes.size())) << k.name;
        EXPECT_EQ(q.checksum.size(), 40u) << k.name;
        EXPECT_EQ(q.name.rfind("KVMSB_", 0), 0u) << k.name;
    }
    WriteFile(quarantineDir + "KVMSB_junk", "no header here");
    WriteFile(quarantineDir + "other", "x");
    // Listing needs a readable header, counting only the name's prefix: the three real files are
    // listed, KVMSB_junk makes the count 4, and the file named other is in neither.
    EXPECT_EQ(ListQuarantine(quarantineDir, comm->quarantineLock())->size(), 3u);
    EXPECT_EQ(*CountQuarantine(quarantineDir, comm->quarantineLock()), 4);
}

// A restored program would be blocked again unless it were authorized, so the list lines come
// first and the files move only after both programs have allowed it. One of the two files cannot
// go back, which must not stop the other.
TEST_F(QuarantinedFiles, RestoreAuthorizesFirstThenRestoresTheChosenFiles) {
    const QuarantineItem a = Quarantine("a", "#!/bin/sh\nexit 0\n");
    const QuarantineItem b = Quarantine("b", "#!/bin/sh\nexit 1\n");
    WriteFile(drive + "b", "taken");  // something now stands where b was
    const GuiConfig& c = comm->config();
    WriteFile(c.altWhitelistPath, "prior line\r\n");
    StartAll();
    bool allowed = false;
    // Set before the request, since the permission may come at any time after it.
    comm->onRestoreAllowed = [&] { allowed = true; };
    ASSERT_TRUE(WriteRestoreEditCopy(c, {a, b}, "2025-02-03 04:05:06.007"));
    ASSERT_EQ(comm->BeginRestoreQuarantine(), 1);
    ASSERT_TRUE(WaitUntil([&] { return allowed; }));
    EXPECT_TRUE(blocker->WaitLine("GUI_RESTORE_QUARANTINED_FILE"));
    EXPECT_TRUE(blocker->WaitLine("GUI_RESTORE_QUARANTINED_FILE_COMPLETED"));
    // The temporary list kept its bytes and gained a line per chosen file.
    EXPECT_EQ(ReadFile(c.altWhitelistPath), "prior line\r\n" + a.formerPath + "|" + a.checksum +
                                                "|17|2025-02-03 04:05:06.007\r\n" + b.formerPath + "|" + b.checksum +
                                                "|17|2025-02-03 04:05:06.007\r\n");
    // Progress counts files dealt with, not files restored: the second step is reported although b
    // fails. b then stays in quarantine, and what stands in its place is not overwritten.
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    RestoreItems(*comm, {a, b}, [&](std::size_t d, std::size_t t) { progress.emplace_back(d, t); });
    EXPECT_EQ(ReadFile(drive + "a"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(a.quarantinePath));
    EXPECT_EQ(ReadFile(drive + "b"), "taken");
    EXPECT_TRUE(fs::exists(b.quarantinePath));
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(PopupsUntil("Restore completed."),
              (std::vector<std::string>{"Quarantined file failed to restore because it already exists:\n\n" +
                                            b.formerPath,
                                        "Restore completed."}));
}

// The sentry takes a bare name inside its quarantine folder and answers before the call returns.
// The refused cases are a name that leads out of the folder, one that does not exist, and a
// genuine file that also has a second hard link.
TEST_F(QuarantinedFiles, SentryRestoresOnlyItsOwnQuarantineFiles) {
    const QuarantineItem a = Quarantine("a", "#!/bin/sh\nexit 0\n");
    StartAll();
    EXPECT_EQ(comm->RestoreThroughSentry(a.name), SentryRestore::Restored);
    EXPECT_EQ(ReadFile(drive + "a"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(a.quarantinePath));
    // Names outside the quarantine folder, missing files and files with a
    // second link are refused.
    const QuarantineItem b = Quarantine("b", "#!/bin/sh\nexit 2\n");
    ASSERT_EQ(::link(b.quarantinePath.c_str(), (root / "second-link").c_str()), 0);
    for (const std::string& name : {std::string("../x"), std::string("KVMSB_999"), b.name})
        EXPECT_EQ(comm->RestoreThroughSentry(name), SentryRestore::Failed) << name;
    EXPECT_FALSE(fs::exists(drive + "b"));
}

TEST_F(QuarantinedFiles, DeleteRemovesTheFile) {
    const QuarantineItem a = Quarantine("a", "x");
    EXPECT_TRUE(DeleteQuarantineItem(a));
    EXPECT_FALSE(fs::exists(a.quarantinePath));
    // A second delete of the same item finds no file and says so.
    EXPECT_FALSE(DeleteQuarantineItem(a));
}

TEST_F(DesktopChannel, BlockedProgramPopupsAreShownOneAtATimeOldestFirst) {
    StartBrandel();
    // In the second message the bar inside the path is sent as an escape, because a plain bar
    // would end the field; the pop-up must show it as a bar again.
    blocker = StartPeer({"blocker", "--say", "GUI_BLOCKED_FILE|2025-01-01 00:00:00.000|/opt/one|x|y|", "--say",
                         "GUI_BLOCKED_FILE|2025-01-01 00:00:00.001|/opt/t\\%7Cwo|x|y|"});
    std::mutex m;
    std::vector<std::string> shown;
    std::vector<std::chrono::steady_clock::time_point> starts, ends;
    bool overlap = false;
    int open = 0;
    popups.Start(
        [&](const MessagePopupRecord& r) {
            {
                std::lock_guard<std::mutex> lock(m);
                // open counts the boxes on display, so a value above zero on entry means that two
                // are shown at once.
                overlap = overlap || open++ > 0;
                starts.push_back(std::chrono::steady_clock::now());
                shown.push_back(r.message);
            }
            // The sleep is outside the locked block on purpose. Holding the lock would keep a
            // second box from entering, and an overlap could not be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> lock(m);
            --open;
            ends.push_back(std::chrono::steady_clock::now());
            return 1;
        },
        nullptr, std::chrono::milliseconds(200));
    comm->Start();
    // Waits for the ends rather than the starts, so both time stamps of each box exist. The
    // callback runs on another thread, hence the lock for each look.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return ends.size() >= 2;
    }));
    // Stops before taking the lock, since a callback still running needs the same lock to finish.
    popups.Stop();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Kelvara has blocked a file not on the authorized software list:\n\n/opt/one");
    EXPECT_EQ(shown[1], "Kelvara has blocked a file not on the authorized software list:\n\n/opt/t|wo");
    EXPECT_FALSE(overlap);
    // The pause given to Start is measured from the closing of one box to the opening of the next,
    // not between two openings.
    EXPECT_GE(starts[1] - ends[0], std::chrono::milliseconds(200));
}

TEST_F(DesktopChannel, AgentNoticesAndALostAgentLink) {
    StartBrandel();
    agent = StartPeer({"agent", "--say", "UPLOAD_WHITELIST_STARTED|0|", "--say", "WHITELIST_LOCAL_CHECKSUM|abc|",
                       "--say", "CREATE_WHITELIST_STARTED|"});
    comm->Start();
    // Three notices give two pop-ups: the checksum only changes the state.
    EXPECT_EQ(PopupsUntil("Authorized Software List creation has started."),
              (std::vector<std::string>{"Upload Authorized Software List successfully started.",
                                        "Authorized Software List creation has started."}));
    EXPECT_TRUE(comm->state().uploadingWhitelist.Get());
    EXPECT_EQ(comm->state().localChecksum.Get(), "abc");
    // The sentry's copy never overwrites the agent's checksum.
    comm->ProcessProtectionData(Peer::Sentry, "WHITELIST_LOCAL_CHECKSUM|def|");
    EXPECT_EQ(comm->state().localChecksum.Get(), "abc");
    // SIGKILL leaves the agent no chance to send an end message, so the lost link alone has to
    // clear both running jobs. Only the upload is reported as failed; list creation ends without a
    // pop-up.
    agent->child().Kill(SIGKILL);
    agent->child().Wait(5000);
    EXPECT_EQ(PopupsUntil("Upload Authorized Software List UNSUCCESSFULLY completed."),
              std::vector<std::string>{"Upload Authorized Software List UNSUCCESSFULLY completed."});
    EXPECT_FALSE(comm->state().uploadingWhitelist.Get());
    EXPECT_FALSE(comm->state().createWhitelistInProgress.Get());
    agent.reset();
}

// Feeds texts straight to the handler, with no agent process. The state carries over from row to
// row: the upload begun by the row with x is still shown as running in the two rows after it. A
// text may hold several notices, names must match in case, and a value that is not a number counts
// as 0, which is success.
TEST_F(DesktopChannel, AgentNoticeTable) {
    struct Case {
        const char* text;
        std::vector<std::string> popups;
        bool creating, uploading;
    } cases[] = {
        {"CREATE_WHITELIST_STARTED|\n|CREATE_WHITELIST_COMPLETED|1|",
         {"Authorized Software List creation has started.", "Authorized Software List creation failed."}, false, false},
        {"UPLOAD_WHITELIST_STARTED|1|", {"Upload Authorized Software List failed to start."}, false, false},
        {"MERGE_WHITELIST_STARTED|0|\n|UPLOAD_WHITELIST_ALT_STARTED|1|",
         {"Merge Authorized Software List successfully started.", "Merge Authorized Software List failed to complete."},
         false, false},
        {"UPLOAD_WHITELIST_ALT_STARTED|0|", {}, false, false},
        {"ENABLE_MS_WHITELIST_COMPLETED|1|", {}, false, false},
        {"create_whitelist_started|", {}, false, false},
        {"UPLOAD_WHITELIST_STARTED|x|", {"Upload Authorized Software List successfully started."}, false, true},
        {"DOWNLOAD_WHITELIST_COMPLETED|2|", {"Download Authorized Software List UNSUCCESSFULLY completed."}, false,
         true},
        {"CREATE_WHITELIST_COMPLETED|", {}, false, true},  // no value piece: nothing read past the text
    };
    for (const Case& k : cases) {
        comm->ProcessAgentData(k.text);
        std::vector<std::string> seen;
        MessagePopupRecord r;
        while (popups.TakeOldest(r)) seen.push_back(r.message);
        EXPECT_EQ(seen, k.popups) << k.text;
        EXPECT_EQ(comm->state().createWhitelistInProgress.Get(), k.creating) << k.text;
        EXPECT_EQ(comm->state().uploadingWhitelist.Get(), k.uploading) << k.text;
    }
}

// Builds the rows from files and state alone, with comm never started, and adds to them step by
// step, so later checks depend on what was set before.
TEST_F(DesktopChannel, StatusRows) {
    const GuiConfig& c = comm->config();
    auto rows = ComputeStatusRows(*comm, "");
    EXPECT_EQ(rows[0].value, "This system is not protected.  An authorized software list must be created.");
    EXPECT_EQ(rows[1].value, "cannot be determined at this time");
    EXPECT_EQ(rows[4].value, "DOES NOT EXIST");
    EXPECT_EQ(rows[5].value, "does not exist");
    EXPECT_EQ(rows[10].value, "0");
    comm->state().whitelistEnabled.Set(true);
    // The switch alone is not enough: row 6 stays DISABLED with the list missing and again with it
    // empty, and turns to enabled once the list has a line.
    EXPECT_EQ(ComputeStatusRows(*comm, "")[6].value, "DISABLED");
    WriteFile(c.whitelistPath, "");
    WriteFile(c.altWhitelistPath, "");
    for (const char* n : {"KVMSB_1", "KVMSB_2", "KVMSB_x", "other"}) WriteFile(quarantineDir + n, "q");
    comm->state().SetLocalChecksum("abcdef");
    rows = ComputeStatusRows(*comm, "");
    EXPECT_NE(rows[0].value, "idle");
    EXPECT_EQ(rows[1].value, "ASL DOES NOT EXIST on the Server.");
    EXPECT_EQ(rows[4].value, "exists");
    EXPECT_EQ(rows[5].value, "empty");
    EXPECT_EQ(rows[6].value, "DISABLED");
    EXPECT_EQ(rows[10].value, "3");
    WriteFile(c.whitelistPath, "line\r\n");
    // The same checksum in other letter case, so being in sync must not depend on case.
    comm->state().SetServerChecksum("ABCDEF");
    comm->state().uploadingWhitelist.Set(true);
    comm->state().downloadingWhitelist.Set(true);
    rows = ComputeStatusRows(*comm, "");
    // Upload and download are both marked as running; the upload is the one shown.
    EXPECT_EQ(rows[0].value, "Uploading Authorized Software List");
    EXPECT_EQ(rows[1].value, "ASL is in sync with the Server.");
    EXPECT_EQ(rows[6].value, "enabled");
    EXPECT_EQ(rows[2].value, "DISABLED");
    EXPECT_EQ(rows[9].value, "disconnected");
}

TEST(ListFormats, TimeStampsSizesAndSortOrder) {
    std::int64_t t1, t2, bad;
    std::int32_t ms1, ms2, msBad;
    ParseListTimeStamp("2010-11-01 20:14:53.123", &t1, &ms1);
    ParseListTimeStamp("2010-11-01 20:14:53.456", &t2, &ms2);
    ParseListTimeStamp("garbage", &bad, &msBad);
    EXPECT_EQ(FormatDisplayTime(t1), "11/01/2010  08:14:53 PM");
    EXPECT_EQ(ms1, 123);
    EXPECT_EQ(bad, -1);
    // Columns 0, 2 and 3 sort by path, size and time. With case counted, /B would come before /a,
    // so the first check holds only without it. Sizes compare as numbers, since 10 would sort
    // before 5 as text, and a last argument of true turns the order round.
    SortItem a{"/B", "x", 5, t1, ms1}, b{"/a", "y", 10, t2, ms2}, c{"/b", "z", 1, bad, 0};
    EXPECT_GT(CompareSortItems(a, b, 0, false), 0);
    EXPECT_EQ(CompareSortItems(a, c, 0, false), 0);  // case does not count
    EXPECT_LT(CompareSortItems(a, b, 3, false), 0);  // same second, milliseconds decide
    EXPECT_LT(CompareSortItems(c, a, 3, false), 0);  // no valid date first
    EXPECT_GT(CompareSortItems(b, a, 2, false), 0);
    EXPECT_LT(CompareSortItems(b, a, 2, true), 0);
}

// The base file offers two rows, its third line having too few fields. Of the active lines, the
// first only switches on row 0, and the other three are added as rows 2 to 4, which makes five.
TEST(UpdatersFile, OfferedAndActiveRowsAndTheSavedLines) {
    kelvara_test::TempDir dir;
    WriteFile(dir / "base.ini", "Tool|a|/opt/x\r\nOther|b|/opt/y\r\nshort|line\r\n");
    WriteFile(dir / "active.ini", "Tool|a|/opt/x\r\nTool|A|/OPT/X\r\nMine|m%7Cn|/opt/m\r\nOther|b|/opt/y\r\n");
    UpdaterRows rows;
    ASSERT_TRUE(LoadBaseUpdaters(dir / "base.ini", rows));
    ASSERT_TRUE(LoadActiveUpdaters(dir / "active.ini", rows));
    ASSERT_EQ(rows.count, 5);
    EXPECT_TRUE(rows.rows[0].enabled);
    EXPECT_FALSE(rows.rows[1].enabled);  // only the first offered row is compared
    EXPECT_EQ(rows.rows[2].folder, "/OPT/X");  // another folder: case counts
    EXPECT_EQ(rows.rows[3].fileName, "m|n");
    EXPECT_TRUE(rows.rows[4].enabled);
    EXPECT_FALSE(LoadActiveUpdaters(dir / "missing.ini", rows));

    std::array<UpdaterRow, 10> save{};
    // Saving trims the texts and turns backslashes into slashes, so this row is written as
    // Tool|Upd|/opt/My Tool. The row that is off is left out, and the bar in the third is escaped
    // so that it does not split the field.
    save[0] = {"  Tool ", "Upd", "\\opt\\My Tool ", true};
    save[1] = {"Off", "x", "y", false};
    save[2] = {"Odd", "a|b", "/opt", true};
    // Rows are numbered from 1 and 0 means none is incomplete, so the blank folder set at index 3
    // below gives 4.
    EXPECT_EQ(FirstIncompleteRow(save), 0);
    ASSERT_TRUE(SaveUpdaters(dir / "new.ini", save));
    EXPECT_EQ(ReadFile(dir / "new.ini"), "Tool|Upd|/opt/My Tool\r\nOdd|a%7Cb|/opt\r\n");
    save[3] = {"Blank", "z", "   ", true};
    EXPECT_EQ(FirstIncompleteRow(save), 4);
    const struct {
        const char* chosen;
        const char* name;
        const char* folder;
    } chosen[] = {
        {"C:\\Tools\\upd.exe", "upd.exe", "C:/Tools"},
        {"/opt/upd", "upd", "/opt"},
        {"/upd", "upd", "/"},  // a file in the root folder
        {"upd", "upd", ""},
    };
    for (const auto& c : chosen) {
        std::string name, folder;
        SplitChosenPath(c.chosen, &name, &folder);
        EXPECT_EQ(name, c.name) << c.chosen;
        EXPECT_EQ(folder, c.folder) << c.chosen;
    }
}

// A value is taken only from a key at the start of a line and only if the whole value is a web
// address. Another scheme is refused, and so is an address followed by a space and more text,
// which could otherwise reach the opening program as an argument. A refused key falls back to its
// own default.
TEST(GuiSettings, HelpAddressesComeFromTheSettingsFileElseTheDefaults) {
    const GuiConfig defaults;
    const std::string guide = "https://help.example.net/guide", desk = "http://desk.example.net/";
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::string guide, desk;
    } cases[] = {
        {"no file", std::nullopt, defaults.userGuideUrl, defaults.onlineSupportUrl},
        {"both", "USER_GUIDE=" + guide + "\r\nONLINE_SUPPORT=" + desk + "\r\n", guide, desk},
        {"one key, LF ends", "ONLINE_SUPPORT=" + desk + "\n", defaults.userGuideUrl, desk},
        {"not a web address", "USER_GUIDE=file:///usr/bin/xterm\r\nONLINE_SUPPORT=" + desk + " -x\r\n",
         defaults.userGuideUrl, defaults.onlineSupportUrl},
        {"key not at the line start", " USER_GUIDE=" + guide + "\r\n", defaults.userGuideUrl,
         defaults.onlineSupportUrl},
    };
    for (const auto& c : cases) {
        kelvara_test::TempDir dir;
        if (c.file) WriteFile(dir / kGuiSettingsFileName, *c.file);
        const GuiConfig config = MakeGuiConfig(dir.path());
        EXPECT_EQ(config.userGuideUrl, c.guide) << c.name;
        EXPECT_EQ(config.onlineSupportUrl, c.desk) << c.name;
    }
}

// A user allowed no more processes: the pop-up and poll threads are refused,
// which their owners say rather than end the program on an uncaught error;
// a queued record stays queued.
TEST(PopupQueueThread, ARefusedThreadIsReportedAndNothingIsLost) {
    // The limit cannot be undone by the process that gives up its rights, so it is applied in a
    // child. The child reports through its exit code and leaves with _exit, which keeps it from
    // running the test program's own end.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        // The group is changed first, because after setuid the process may no longer do it. The
        // user must change as well, since the process limit does not hold root back. Code 2 tells
        // a failed preparation from a failed check, which is 1.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        PopupQueue queue;
        queue.QueueMessagePopup("Restore completed.");
        const bool popups = queue.Start([](const MessagePopupRecord&) { return 1; }, {}, std::chrono::milliseconds(1));
        GuiConfig config;
        KelvaraComm comm(config, queue);
        const bool poll = comm.Start();
        // Both Stops must also return cleanly when no thread was ever started.
        comm.Stop();
        queue.Stop();
        _exit(!popups && !poll && queue.size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The close handler may run only after the flagged box, and before the next box is shown, as the
// position of its entry between the two others proves.
TEST(PopupQueueThread, OnlyClosingTheInstallWindowsBoxEndsTheWindow) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, bool>> queued;  // text, announces the install window
        std::vector<std::string> seen;
    } cases[] = {
        {"plain boxes", {{"Restore completed.", false}, {"Kelvara blocker not running.", false}},
         {"show Restore completed.", "show Kelvara blocker not running."}},
        {"the window's box among others",
         {{"A", false}, {"Allow Software Installs Is Enabled.", true}, {"B", false}},
         {"show A", "show Allow Software Installs Is Enabled.", "end the window", "show B"}},
    };
    for (const auto& c : cases) {
        PopupQueue queue;
        std::mutex m;
        std::vector<std::string> seen;
        // Queued before the thread starts, so the order shown does not depend on timing.
        for (const auto& [text, flagged] : c.queued) queue.QueueMessagePopup(text, flagged);
        queue.Start(
            [&](const MessagePopupRecord& r) {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back("show " + r.message);
                return 1;
            },
            [&] {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back("end the window");
            },
            std::chrono::milliseconds(1));
        // An empty queue is not enough, since a record leaves it before its box has been handled;
        // the number of entries seen is checked too.
        ASSERT_TRUE(WaitUntil([&] { return queue.size() == 0 && [&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() >= c.seen.size();
        }(); })) << c.name;
        queue.Stop();  // the last box's close has been handled
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// A successful write gives the exact line with its CR LF. A link under the copy's name and a
// missing folder must each give false, so that no edit is announced without a complete copy.
TEST(EditCopy, AFailedWriteLeavesNoCopy) {
    kelvara_test::TempDir dir;
    WhitelistItem item{"/p", "c", "1", "2024-01-01 00:00:00.000", {}};
    ASSERT_TRUE(WriteEditCopy(dir / "copy", {&item}));
    EXPECT_EQ(ReadFile(dir / "copy"), "/p|c|1|2024-01-01 00:00:00.000\r\n");
    // /dev/full takes the open but no byte.
    if (fs::exists("/dev/full")) {
        fs::create_symlink("/dev/full", dir / "full");
        EXPECT_FALSE(WriteEditCopy(dir / "full", {&item}));  // a link is never followed
    }
    EXPECT_FALSE(WriteEditCopy(dir / "missing/copy", {&item}));
}

}  // namespace
