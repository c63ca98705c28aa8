// Patch deployment through the agent's server link: agent_link_peer (with
// short pauses) against the stand-in message server playing the management
// server, which sends schedules, the patch request's answers and the patch
// data; a stand-in askuser answers the prompt and test installers record
// how they were started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"
#include "platform/sysroot.h"
#include "support/Shautil.h"

using namespace agent_test;

namespace {

const std::string kPast = "2010-03-31 14:05:00";
const std::string kFuture = "2999-01-01 00:00:00";
const std::string kPatchTopic = std::string(kNode) + "dorvPatch";

std::string Md5Of(const std::string& bytes, const std::string& dir) {
    kelvara_test::WriteFile(dir + "/md5.tmp", bytes);
    char out[33];
    MD5FileText((dir + "/md5.tmp").c_str(), out);
    std::filesystem::remove(dir + "/md5.tmp");
    return out;
}

class PatchLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        kelvara_test::WriteFile(run.install() / "Orvane_interactive_response", "");
        WritePrompt("");
        run.Start({"--quick-patch"});
        ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
        run.Send("1|5|0|10.0.0.1|42|user|0A0B|0");  // node id 42
    }

    // The stand-in askuser: answers with the letter while the answer file
    // exists; no letter is the user's No.
    void WritePrompt(const std::string& letter) {
        const std::string path = run.install() / "askuser";
        kelvara_test::WriteFile(path, "#!/bin/sh\necho started >> " + run.install() / "prompts" + "\n" +
                                          (letter.empty() ? "" : "[ -e \"$3\" ] || exit 0\nprintf " + letter +
                                                                     " > \"$2\"\nrm -f \"$3\"\n"));
        ::chmod(path.c_str(), 0755);
    }

    // A test installer that records its arguments and working directory;
    // with restart it asks for a restart as a Linux installer does.
    std::string Installer(int exitCode, bool restart = false) {
        const std::string flag = plat::SysPath("/run/reboot-required");
        return "#!/bin/sh\necho \"$*|$(pwd)\" >> " + run.install() / "installer.calls" + "\n" +
               (restart ? "mkdir -p '" + plat::SysPath("/run") + "' && touch '" + flag + "'\n" : "") + "exit " +
               std::to_string(exitCode) + "\n";
    }

    // Index of the first message at or after `from` that satisfies pred; -1
    // after the wait.
    int WaitFor(std::size_t from, const std::function<bool(const std::string&)>& pred, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            const auto all = run.Messages();
            for (std::size_t i = from; i < all.size(); ++i)
                if (pred(all[i].text)) return static_cast<int>(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    static std::function<bool(const std::string&)> Starts(const std::string& p) {
        return [p](const std::string& t) { return t.rfind(p, 0) == 0; };
    }
    static std::function<bool(const std::string&)> Has(const std::string& p) {
        return [p](const std::string& t) { return t.find(p) != std::string::npos; };
    }
    std::vector<std::string> TextsFrom(std::size_t from) {
        std::vector<std::string> out;
        const auto all = run.Messages();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].text);
        return out;
    }

    // The server's side of a transfer for request type r: the start answer,
    // the data in two packets, the end answer.
    void Transfer(int r, int id, const std::string& name, const std::string& bytes) {
        const std::string head = "|0|42|" + std::to_string(r) + "|77|" + std::to_string(id) + "|/srv/p|" + name + "|";
        run.Send("42|900" + head + "0");
        const std::size_t half = bytes.size() / 2;
        for (const std::string& part : {bytes.substr(0, half), bytes.substr(half)})
            run.server().Command("publish " + kPatchTopic + " " + kelvara_test::ToHex(part));
        run.Send("42|901" + head + "1");
    }

    std::string Insert(int id, const std::string& name, int type, const std::string& sum, const std::string& args,
                       const std::string& date = kPast, int group = 0) {
        return "3|1|" + std::to_string(id) + "|700|" + std::to_string(group) + "|42|" + date + "|" + name +
               "|/srv/p|" + std::to_string(type) + "|" + sum + "|" + args + "|3|0";
    }

    AgentRun run;
};

}  // namespace

TEST_F(PatchLinkTest, InsertedScheduleIsFetchedCheckedAskedAndInstalled) {
    const std::string log = run.install() / "installer.calls";
    const std::string quiet = "   /quiet   ";
    struct Case {
        std::string prompt;  // letter of the stand-in askuser
        std::string args;
        int exitCode;
        bool installed;       // DELETE_SCHEDULE_FROM_DATABASE instead of status 3
        bool ran;             // the installer was started
        bool restart = false; // the installer asks for a restart
    };
    const Case cases[] = {
        {"", "-v" + quiet, 0, true, true},        // quiet: nobody is asked
        {"y", "-v", 0, true, true},               // the user said yes
        {"n", "-v", 0, false, false},             // refused
        {"", "-v", 0, false, false},              // no answer within the prompts
        {"y", "-v", 2, false, true},              // the installer failed
        {"y", "-v", 0, true, true, true},         // success, restart needed
        {"y", "-v", 3, false, true, true},        // failed after asking for a restart
    };
    int id = 500;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(std::to_string(id));
        WritePrompt(c.prompt);
        std::filesystem::remove(log);
        std::filesystem::remove(plat::SysPath("/run/reboot-required"));
        const std::string bytes = Installer(c.exitCode, c.restart);
        const std::size_t from = run.Messages().size();
        run.Send(Insert(id, "fix.sh", 1, Md5Of(bytes, run.root().path()), c.args));
        const int request = WaitFor(from, Has("|42|3|0|" + std::to_string(id) + "|/srv/p|fix.sh"));
        ASSERT_GE(request, 0);
        Transfer(3, id, "fix.sh", bytes);
        const int done = WaitFor(static_cast<std::size_t>(request), Starts("-1|1|42|1|"));
        ASSERT_GE(done, 0);
        const auto texts = TextsFrom(from);
        auto find = [&](const std::string& prefix) {
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (texts[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
            return -1;
        };
        const int started = find("20|");
        ASSERT_GE(started, 0);
        EXPECT_NE(texts[started].find("|700|7|6000|" + kPast + "|3"), std::string::npos) << texts[started];
        int acks = 0;
        for (const auto& t : texts) acks += t.rfind("48|", 0) == 0 && t.find("|42") != std::string::npos;
        EXPECT_EQ(acks, 2);
        EXPECT_GE(find("7|"), 0);
        const std::string calls = kelvara_test::ReadFile(log);
        if (c.ran) {
            EXPECT_EQ(calls, (c.args.find(quiet) == std::string::npos ? "/quiet -v" : "-v /quiet") +
                                 std::string("|") + run.install() / "temp" + "\n");
            EXPECT_GE(find("66|"), 0);
        } else {
            EXPECT_EQ(calls, "");
        }
        if (c.installed) {
            const int del = find("6|");
            ASSERT_GE(del, 0);
            EXPECT_NE(texts[del].find("|1|-" + std::to_string(id) + "|0|4|42|700|0|0|" + kPast + "|3"),
                      std::string::npos)
                << texts[del];
        } else {
            EXPECT_EQ(find("6|"), -1);
            bool failed = false;
            for (const auto& t : texts) failed = failed || t.find("|700|3|6001|") != std::string::npos;
            EXPECT_TRUE(failed);
        }
        EXPECT_FALSE(std::filesystem::exists(run.install() / "temp/fix.sh"));
    }
    EXPECT_EQ((std::filesystem::status(run.install() / "temp").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
}

TEST_F(PatchLinkTest, StoredScheduleRunReportsMismatchAndNeverRunsIt) {
    const std::string marker = run.install() / "ran";
    const std::string bytes = "#!/bin/sh\ntouch " + marker + "\n";
    // Two stored schedules: the due one is run once the list is ready, the
    // other is not due; the checksum sent does not match the data.
    const std::string sum(40, 'A');
    const std::size_t from = run.Messages().size();
    run.Send("1|6|0|10.0.0.1|42|user|0A0B|2|601|700|0|/srv/p|fix.sh|   /quiet   |" + kPast + "|2|" + sum +
             "|1|0|602|700|0|/srv/p|later.sh||" + kFuture + "|2|" + sum + "|2|0");
    const int request = WaitFor(from, Has("|42|1|0|601|/srv/p|fix.sh"));
    ASSERT_GE(request, 0);
    Transfer(1, 601, "fix.sh", bytes);
    ASSERT_GE(WaitFor(static_cast<std::size_t>(request), Has("|700|6|6000|")), 0);
    ASSERT_GE(WaitFor(static_cast<std::size_t>(request), Starts("-1|1|42|1|")), 0);
    for (const auto& t : TextsFrom(from)) {
        EXPECT_EQ(t.find("|602|/srv/p|later.sh"), std::string::npos) << "not due: " << t;
        EXPECT_NE(t.rfind("66|", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(run.install() / "temp/fix.sh"));
}

TEST_F(PatchLinkTest, FileNameWithParentIsRefusedAndHeldMessagesGoOn) {
    const std::string bytes = "#!/bin/sh\nexit 0\n";
    const std::size_t from = run.Messages().size();
    run.Send(Insert(701, "fix.sh", 1, Md5Of(bytes, run.root().path()), "   /quiet   "));
    const int request = WaitFor(from, Has("|42|3|0|701|"));
    ASSERT_GE(request, 0);
    run.Send("35|812|42|2010-03-15 14:02:07");  // held while the transfer is open
    run.Send("42|900|0|42|3|77|701|/srv/p|../escape.sh|0");
    const std::size_t half = bytes.size() / 2;
    run.server().Command("publish " + kPatchTopic + " " + kelvara_test::ToHex(bytes.substr(0, half)));
    ASSERT_GE(WaitFor(static_cast<std::size_t>(request), Starts("35|812|")), 0) << "the hold was released";
    EXPECT_GE(WaitFor(static_cast<std::size_t>(request), Has("|700|3|6001|")), 0);
    EXPECT_GE(WaitFor(static_cast<std::size_t>(request), Starts("48|")), 0) << "data is still acknowledged";
    EXPECT_FALSE(std::filesystem::exists(run.install() / "escape.sh"));
    EXPECT_FALSE(std::filesystem::exists(run.install() / "temp/escape.sh"));
    // A schedule whose own file name leaves the folder is refused at the end.
    const std::size_t from2 = run.Messages().size();
    run.Send(Insert(702, "../x.sh", 1, Md5Of(bytes, run.root().path()), "   /quiet   "));
    ASSERT_GE(WaitFor(from2, Has("|42|3|0|702|")), 0);
    Transfer(3, 702, "x.sh", bytes);
    EXPECT_GE(WaitFor(from2, Has("|700|3|6001|")), 0);
    EXPECT_EQ(WaitFor(from2, Starts("7|"), 500), -1) << "nothing runs";
}

TEST_F(PatchLinkTest, ShutdownWaitsForTheWindowAndPasswordsStayOutOfTheLog) {
    const std::string calls = run.install() / "shutdown.calls";
    const std::string stub = run.install() / "systemctl";
    kelvara_test::WriteFile(stub, "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
    ::chmod(stub.c_str(), 0755);
    // The agent was started before the stub was named: a new run reads it.
    run.server().Command("clear");
    setenv("KELVARA_SHUTDOWN_PROGRAM", stub.c_str(), 1);
    AgentRun second;
    second.Start({"--quick-patch"});
    unsetenv("KELVARA_SHUTDOWN_PROGRAM");
    ASSERT_EQ(second.server().Command("wait 12 2 20"), "ok 2");
    second.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
    std::string cipher = Encipher("s3cret-pw");
    cipher.pop_back();  // the NUL
    second.Send("30|1|42|ftpuser|" + cipher);
    // An installation opens an automatic list update window.
    const std::string bytes = "#!/bin/sh\nexit 0\n";
    second.Send("3|1|801|700|0|42|" + kPast + "|ok.sh|/srv/p|1|" + Md5Of(bytes, second.root().path()) +
                "|   /quiet   |3|0");
    ASSERT_TRUE(second.WaitMessage("42|"));
    const std::string head = "|0|42|3|77|801|/srv/p|ok.sh|";
    second.Send("42|900" + head + "0");
    second.server().Command("publish " + kPatchTopic + " " + kelvara_test::ToHex(bytes));
    second.Send("42|901" + head + "1");
    ASSERT_TRUE(second.WaitMessage("6|"));
    second.Send("43|5|/r /t 0 /c \"x & touch " + run.install() / "evil" + "\"");
    second.Send("43|6|/s");  // a second request in the same window is ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kelvara_test::ReadFile(calls), "");
    second.Send("67|7|");
    kelvara_test::WaitUntil([&] { return !kelvara_test::ReadFile(calls).empty(); }, 10000);
    const std::string reboot = "systemctl reboot --check-inhibitors=yes\n";
    EXPECT_EQ(kelvara_test::ReadFile(calls), reboot);
    // Carried out once: a later window's end starts nothing; outside a
    // window the request runs at once.
    second.Send("67|8|");
    second.Send("43|9|/s /t 600");
    kelvara_test::WaitUntil([&] { return kelvara_test::ReadFile(calls) != reboot; }, 10000);
    EXPECT_EQ(kelvara_test::ReadFile(calls), reboot + "shutdown -P -- +10\n");
    EXPECT_FALSE(std::filesystem::exists(run.install() / "evil"));
    const std::string agentLog = second.Log();
    EXPECT_NE(agentLog.find("g_FtpUserId is (ftpuser);"), std::string::npos);
    EXPECT_EQ(agentLog.find("s3cret"), std::string::npos);
    EXPECT_EQ(agentLog.find(cipher), std::string::npos);
}

TEST_F(PatchLinkTest, UpdatePerformAndDeleteFindTheirSchedules) {
    const std::string later = "2998-01-01 00:00:00";
    std::size_t from = run.Messages().size();
    run.Send(Insert(901, "a.sh", 1, std::string(32, '0'), "", kFuture));
    run.Send(Insert(901, "a.sh", 1, std::string(32, '0'), "", kFuture));  // held twice
    run.Send(Insert(902, "b.sh", 1, std::string(32, '0'), "", later));
    run.Send("5|3|901");  // takes out the first copy only
    EXPECT_EQ(WaitFor(from, Starts("42|"), 500), -1) << "nothing is due";
    // PERFORM_SOFTWARE_UPDATE starts the schedule of its date; the server
    // does not supply the patch: status 5.
    run.Send("8|4|42|" + kFuture);
    int at = WaitFor(from, Has("|42|8|0|901|/srv/p|a.sh"));
    ASSERT_GE(at, 0);
    run.Send("42|900|1|42|8|77|901|/srv/p|a.sh|0");
    ASSERT_GE(WaitFor(static_cast<std::size_t>(at), Has("|901|4|42|700|5|6000|")), 0);
    ASSERT_GE(WaitFor(static_cast<std::size_t>(at), Starts("-1|1|42|1|")), 0);
    // The second copy is gone with it; a date that differs by a blank matches nothing.
    from = run.Messages().size();
    run.Send("8|5|42|" + kFuture);
    run.Send("8|6|42|" + later + " ");
    ASSERT_GE(WaitFor(from, Starts("-1|1|42|1|")), 0);
    EXPECT_EQ(WaitFor(from, Starts("42|"), 500), -1);
    // UPDATE_SCHEDULE that makes a schedule due starts it (request type 4).
    run.Send("4|7|902|0|" + kPast + "|9");
    at = WaitFor(from, Has("|42|4|0|902|/srv/p|b.sh"));
    ASSERT_GE(at, 0);
    const auto texts = TextsFrom(from);
    bool busy = false, started = false;
    for (const auto& t : texts) {
        busy = busy || t.rfind("-1|1|42|5|", 0) == 0;
        started = started || (t.rfind("20|", 0) == 0 && t.find("|902|4|42|700|7|6000|" + kPast + "|9") != std::string::npos);
    }
    EXPECT_TRUE(busy);
    EXPECT_TRUE(started);
}

TEST_F(PatchLinkTest, RunOverStoredSchedulesGoesOnAfterEachCompletion) {
    const std::string sum(32, '0');
    const std::size_t from = run.Messages().size();
    run.Send("1|6|0|10.0.0.1|42|user|0A0B|2|611|700|0|/srv/p|a.sh||" + kPast + "|1|" + sum + "|1|0|612|700|0|/srv/p|b.sh||" +
             kPast + "|1|" + sum + "|2|0");
    const int first = WaitFor(from, Has("|42|1|0|611|/srv/p|a.sh"));
    ASSERT_GE(first, 0);
    run.Send("35|812|42|2010-03-15 14:02:07");  // held until the run's last completion
    Transfer(1, 611, "a.sh", "data");
    const int second = WaitFor(static_cast<std::size_t>(first), Has("|42|1|0|612|/srv/p|b.sh"));
    ASSERT_GE(second, 0);
    auto texts = TextsFrom(0);
    std::string lastSeq;
    for (int i = first; i < second; ++i) {
        EXPECT_NE(texts[i].rfind("35|812|", 0), 0u) << "replayed too early";
        if (texts[i].rfind("48|", 0) == 0) lastSeq = texts[i].substr(3, texts[i].find('|', 3) - 3);
    }
    // The continuation's request takes the sequence counter as it stands.
    EXPECT_EQ(texts[second].substr(0, texts[second].find('|', 3)), "42|" + lastSeq);
    Transfer(1, 612, "b.sh", "data");
    ASSERT_GE(WaitFor(static_cast<std::size_t>(second), Starts("35|812|")), 0);
    ASSERT_GE(WaitFor(static_cast<std::size_t>(second), Starts("-1|1|42|1|")), 0);
    int mismatches = 0;
    for (const auto& t : TextsFrom(from)) mismatches += t.find("|700|6|6000|") != std::string::npos;
    EXPECT_EQ(mismatches, 2);
}

TEST_F(PatchLinkTest, EmptyFileNameAndStalledTransferReleaseTheHold) {
    const std::string sum(32, '0');
    std::size_t from = run.Messages().size();
    run.Send(Insert(951, "a.sh", 1, sum, ""));
    ASSERT_GE(WaitFor(from, Has("|42|3|0|951|")), 0);
    run.Send("35|812|42|2010-03-15 14:02:07");
    run.Send("42|900|0|42|3|77|951|/srv/p||0");
    ASSERT_GE(WaitFor(from, Starts("35|812|")), 0);
    EXPECT_GE(WaitFor(from, Has("|951|4|42|700|3|6001|")), 0);
    // The server answers nothing at all: after the stall time the patch
    // counts as not supplied and the held message goes on.
    from = run.Messages().size();
    run.Send(Insert(952, "b.sh", 1, sum, ""));
    ASSERT_GE(WaitFor(from, Has("|42|3|0|952|")), 0);
    run.Send("35|813|42|2010-03-15 14:02:07");
    EXPECT_EQ(WaitFor(from, Starts("35|813|"), 1000), -1);
    ASSERT_GE(WaitFor(from, Starts("35|813|")), 0);
    EXPECT_GE(WaitFor(from, Has("|952|4|42|700|5|6000|")), 0);
}

// Malformed GET_PATCH answers while the file is still arriving are refused
// and the hold stays: neither the held answer-bearing message nor a held
// second schedule may get through before the transfer's real end.
TEST_F(PatchLinkTest, MalformedAnswersDuringATransferKeepTheHold) {
    const std::string sum(32, '0');
    const std::size_t from = run.Messages().size();
    run.Send(Insert(961, "a.sh", 1, sum, ""));
    const int request = WaitFor(from, Has("|42|3|0|961|"));
    ASSERT_GE(request, 0);
    run.Send("42|900|0|42|3|77|961|/srv/p|a.sh|0");
    run.server().Command("publish " + kPatchTopic + " " + kelvara_test::ToHex("first"));
    run.Send("35|812|42|2010-03-15 14:02:07");
    run.Send(Insert(962, "b.sh", 1, sum, ""));
    for (const std::string& bad : {std::string("42|901|0|42|3|77|961|/srv/p|a.sh"),  // nine fields
                                   std::string("42|901|0|42|3|77|x961|/srv/p|a.sh|1"),
                                   std::string("42|901|0|42|3|77|961|/srv/p|a.sh|end"),
                                   std::string("42|901|zero|42|3|77|961|/srv/p|a.sh|1")})
        run.Send(bad);
    // Data sent after the malformed answers is still taken for this transfer.
    run.server().Command("publish " + kPatchTopic + " " + kelvara_test::ToHex("second"));
    const int firstAck = WaitFor(static_cast<std::size_t>(request), Starts("48|"));
    ASSERT_GE(firstAck, 0);
    ASSERT_GE(WaitFor(static_cast<std::size_t>(firstAck) + 1, Starts("48|")), 0)
        << "the second data packet was not acknowledged";
    for (const auto& t : TextsFrom(static_cast<std::size_t>(request))) {
        EXPECT_NE(t.rfind("35|812|", 0), 0u) << "a held message went through during the transfer";
        EXPECT_EQ(t.find("|42|3|0|962|"), std::string::npos) << "a second deployment started over the first";
    }
    EXPECT_EQ(kelvara_test::ReadFile(run.install() / "temp/a.sh"), "firstsecond");
    // The real end: the mismatch is reported, then the held messages go on.
    run.Send("42|902|0|42|3|77|961|/srv/p|a.sh|1");
    const int mismatch = WaitFor(static_cast<std::size_t>(request), Has("|961|4|42|700|6|6000|"));
    ASSERT_GE(mismatch, 0);
    EXPECT_GT(WaitFor(static_cast<std::size_t>(request), Starts("35|812|")), mismatch);
    EXPECT_GT(WaitFor(static_cast<std::size_t>(request), Has("|42|3|0|962|")), mismatch);
}

// The patch folder must be the agent's own and closed to everyone else, so
// that the file checked is the file that runs. A folder another user made
// first (with an empty file of the patch's name in it, into which the data
// would land and which that user could swap after the check), or a link at
// the folder's name to a folder of root's, is never used: nothing is checked
// or run there. The agent's own folder left open is closed before the patch
// lands and runs in it.
TEST_F(PatchLinkTest, OnlyAPatchFolderOfTheAgentsOwnIsUsedAndItIsClosedFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "plays another user's folder against the root agent";
    const auto other = static_cast<uid_t>(60000 + ::getpid() % 5000);
    const std::string folder = run.install() / "temp";
    const std::string rootsFolder = run.root() / "roots";
    const std::string calls = run.install() / "installer.calls";
    const struct {
        const char* name;
        std::function<void()> make;
        bool used;
    } cases[] = {
        {"another user's folder", [&] {
             std::filesystem::create_directories(folder);
             kelvara_test::WriteFile(folder + "/fix.sh", "");
             for (const std::string& p : {folder + "/fix.sh", folder}) ASSERT_EQ(::chown(p.c_str(), other, other), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
         }, false},
        {"a link to a folder of root's", [&] {
             std::filesystem::create_directories(rootsFolder);
             ASSERT_EQ(::chmod(rootsFolder.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(rootsFolder.c_str(), folder.c_str()), 0);
         }, false},
        {"its own folder, 0755", [&] {
             std::filesystem::create_directories(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         }, true},
        {"its own folder, 0777", [&] {
             std::filesystem::create_directories(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         }, true},
    };
    // The installer notes the mode of the folder it runs in.
    const std::string bytes = "#!/bin/sh\nstat -c %a . >> " + calls + "\n";
    int id = 960;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(rootsFolder);
        std::filesystem::remove(calls);
        c.make();
        const std::size_t from = run.Messages().size();
        run.Send(Insert(id, "fix.sh", 1, Md5Of(bytes, run.root().path()), "   /quiet   "));
        const int request = WaitFor(from, Has("|42|3|0|" + std::to_string(id) + "|/srv/p|fix.sh"));
        ASSERT_GE(request, 0);
        Transfer(3, id, "fix.sh", bytes);
        ASSERT_GE(WaitFor(static_cast<std::size_t>(request), Starts("-1|1|42|1|")), 0);
        const int refused = WaitFor(static_cast<std::size_t>(request),
                                    Has("|" + std::to_string(id) + "|4|42|700|3|6001|"), c.used ? 0 : 20000);
        if (c.used) {
            EXPECT_LT(refused, 0);
            EXPECT_EQ(kelvara_test::ReadFile(calls), "700\n") << "the patch ran in a folder left open";
            continue;
        }
        EXPECT_GE(refused, 0);
        EXPECT_FALSE(std::filesystem::exists(calls)) << "the patch ran";
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
            EXPECT_TRUE(std::filesystem::is_empty(rootsFolder));
        } else {
            EXPECT_EQ(st.st_uid, other);
        }
    }
}
