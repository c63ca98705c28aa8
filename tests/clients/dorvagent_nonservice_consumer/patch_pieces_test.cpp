// The pieces of patch deployment on their own: the schedule list's order,
// the install switches, the due check, the installer's command, the user
// prompt against a stand-in askuser, and the shutdown program's switches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/install_switches.h"
#include "clients/dorvagent_nonservice_consumer/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/patch_transfer.h"
#include "clients/dorvagent_nonservice_consumer/schedule_list.h"
#include "clients/dorvagent_nonservice_consumer/schedule_messages.h"
#include "clients/dorvagent_nonservice_consumer/user_prompt.h"
#include "platform/shell.h"
#include "test_env.h"

using namespace kelvara::agent;

namespace {

// Runs the pieces of patch deployment on hand-written inputs and compares the results with
// written-out values. The programs they start are shell scripts in a temporary directory that
// append a line to a calls file at each start, so a test can check how often one ran and with
// which arguments. TZ and KELVARA_SHUTDOWN_PROGRAM belong to the whole process, so the tests that
// set them unset them at the end. This helper folds a schedule's id and order into one number, 5
// and 2 into 52, to compare a whole list at once.
std::vector<int> Ids(ScheduleList& l) {
    std::vector<int> out;
    for (const Schedule& s : l) out.push_back(s.scheduledUpdateId * 10 + s.updateOrder);
    return out;
}

Schedule Make(int id, int tag) {
    Schedule s;
    s.scheduledUpdateId = id;
    s.updateOrder = tag;
    return s;
}

}  // namespace

TEST(ScheduleList, KeepsIdOrderAndArrivalOrderOfEqualIds) {
    ScheduleList l;
    l.Store(Make(5, 1));
    l.Store(Make(3, 0));
    l.Store(Make(5, 2));
    l.Store(Make(9, 0));
    // The second 5 arrived after the 3 and still lands behind the first 5, so Store inserts after
    // equal ids.
    EXPECT_EQ(Ids(l), (std::vector<int>{30, 51, 52, 90}));
    // Taking out hands back the record and names its old successor.
    ScheduleList::Iterator next;
    // Find returns the first of the equal ids, so 51 is taken and 52 is its successor.
    Schedule first = l.Take(l.Find(5), &next);
    EXPECT_EQ(first.updateOrder, 1);
    EXPECT_EQ(next->updateOrder, 2);
    l.Take(l.begin(), &next);
    EXPECT_EQ(next->scheduledUpdateId, 5);
    l.Take(l.Find(9), &next);
    EXPECT_EQ(next, l.end());
    l.Take(l.begin());
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.begin(), l.end());
}

TEST(InstallSwitches, FindsOnlyTheWholeSwitchText) {
    const std::string quiet = SwitchText("/quiet"), un = SwitchText("/uninstall"), dl = SwitchText("/download");
    struct Case {
        std::string args;
        bool download, interactive;
        std::string forced;
    };
    // A plain /quiet is not found, so the bare word without what SwitchText adds does not count.
    // Case matters too: with /QUIET the install stays interactive and ForceQuietInstall still puts
    // its own switch in front.
    const Case cases[] = {
        {"a" + quiet + "b", false, false, "a" + quiet + "b"},
        {"/quiet", false, true, quiet + "/quiet"},
        {"x" + SwitchText("/QUIET"), false, true, quiet + "x" + SwitchText("/QUIET")},
        {"x" + dl, true, true, quiet + "x" + dl},
        {"", false, true, quiet},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckForDownloadOnly(c.args), c.download) << c.args;
        EXPECT_EQ(CheckForInteractive(c.args), c.interactive) << c.args;
        EXPECT_EQ(ForceQuietInstall(c.args), c.forced) << c.args;
    }
    // Once the lower-case switch is found, both spellings are cut out and the rest closes up to
    // abc. The upper-case form alone, tested below, is no uninstall and stays in the text.
    std::string args = "a" + un + "b" + SwitchText("/UNINSTALL") + "c", sw;
    EXPECT_TRUE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, "abc");
    EXPECT_EQ(sw, un);
    args = ForceQuietInstall(un);
    EXPECT_TRUE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, quiet);
    args = "no" + SwitchText("/UNINSTALL");
    EXPECT_FALSE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, "no" + SwitchText("/UNINSTALL"));
}

TEST(InstallSwitches, InstallerCommandIsAnArgumentList) {
    bool un = false;
    // The quoted part stays one argument and the semicolon is ordinary text, since the list is not
    // read by a shell. The missing /quiet is added ahead of the given arguments.
    InstallCommand c = BuildInstallCommand("/i/temp/fix.sh", "fix.sh", "-v \"a b\" ; rm -rf /", &un);
    EXPECT_FALSE(un);
    EXPECT_FALSE(c.package);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/i/temp/fix.sh", "/quiet", "-v", "a b", ";", "rm", "-rf", "/"}));
    // Cutting the switch out joins x and y; /uninstall then goes before the forced /quiet.
    c = BuildInstallCommand("/i/temp/fix.sh", "fix.sh", "x" + SwitchText("/uninstall") + "y", &un);
    EXPECT_TRUE(un);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/i/temp/fix.sh", "/uninstall", "/quiet", "xy"}));
    // The ending matches in either case. A package command carries no program name and no /quiet,
    // so package has to be looked at before argv is used.
    c = BuildInstallCommand("/i/temp/tool_1.2_amd64.DEB", "tool_1.2_amd64.DEB", "", &un);
    EXPECT_TRUE(c.package);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"-i", "/i/temp/tool_1.2_amd64.DEB"}));
    // Removal goes by package name, here the file name up to its first underscore.
    c = BuildInstallCommand("/i/temp/tool_1.2_amd64.deb", "tool_1.2_amd64.deb", SwitchText("/uninstall"), &un);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"-r", "tool"}));
}

TEST(PatchFileName, OnlyPlainBaseNames) {
    for (const char* ok : {"fix.sh", "a..b", "..x", "Patch 1.EXE"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    EXPECT_FALSE(IsPlainFileName(std::string(129, 'a')));
}

TEST(DueCheck, ComparesLocalDateAndTime) {
    setenv("TZ", "EST5", 1);  // five hours west of GMT, no daylight saving
    tzset();
    // 2020-06-15 12:00:00 local = 17:00:00 GMT.
    std::tm t{};
    t.tm_year = 120, t.tm_mon = 5, t.tm_mday = 15, t.tm_hour = 12;
    // timegm reads the fields as GMT, so five hours are added to reach the instant when local
    // clocks show noon.
    const std::time_t now = timegm(&t) + 5 * 3600;
    struct Case {
        const char* date;
        bool gmt, due;
    };
    // A date equal to the current second is already due. With the GMT flag 16:59:59 becomes
    // 11:59:59 local and is due, while 17:00:01 becomes 12:00:01 and is not. An empty date is due
    // at once.
    const Case cases[] = {
        {"2020-06-15 12:00:00", false, true},  {"2020-06-15 12:00:01", false, false},
        {"2020-06-14 23:59:59", false, true},  {"2020-06-16 00:00:00", false, false},
        {"2020-06-15 16:59:59", true, true},   {"2020-06-15 17:00:01", true, false},
        {"2020-06-15 15:00:00", false, false},  // a group date read as local time is later
        {"2020-06-15 15:00:00", true, true},   {"2021", false, false}, {"", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsScheduleDue(c.date, c.gmt, now), c.due) << c.date << " gmt " << c.gmt;
    unsetenv("TZ");
    tzset();
}

// A stand-in askuser following the prompt's file contract: it answers with
// a fixed letter (or not at all) and records each start.
class PromptTest : public ::testing::Test {
protected:
    // The letter is written before the answer file is removed, so whoever sees that file gone
    // finds the response in place. A start that finds no answer file records itself and exits, or
    // it could answer again into a response already emptied.
    void WriteStandIn(const std::string& letter) {
        const std::string script =
            "#!/bin/sh\necho \"$1|$2|$3|$(pwd)\" >> " + dir / "calls" + "\n" +
            (letter.empty() ? std::string()
                            : "[ -e \"$3\" ] || exit 0\nprintf " + letter + " > \"$2\"\nrm -f \"$3\"\n");
        kelvara_test::WriteFile(dir / "askuser", script);
        ::chmod((dir / "askuser").c_str(), 0755);
    }
    // A second lasts 100 ms here to keep the unanswered case quick; maxPrompts is the number of
    // starts that case expects.
    PromptConfig Config() {
        PromptConfig c;
        c.installDir = dir.path() + "/";
        c.askuserPath = dir / "askuser";
        c.secondMs = 100;
        c.waitsPerTurn = 2;
        c.firstInterval = 2;
        c.firstPrompts = 2;
        c.laterInterval = 3;
        c.maxPrompts = 3;
        return c;
    }
    // The script writes one line per start. A missing calls file reads as empty and gives 0.
    int Calls() {
        const std::string s = kelvara_test::ReadFile(dir / "calls");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    kelvara_test::TempDir dir{"kvprompt"};
};

TEST_F(PromptTest, AnswersYesNoAndNothing) {
    const std::string response = dir / kResponseFileName, answer = dir / kAnswerFileName;
    struct Case {
        std::string letter;
        bool result;
        int calls;
    };
    // The unanswered case comes last, so the calls file checked after the loop is the one from its
    // run.
    for (const Case& c : {Case{"y", true, 1}, Case{"n", false, 1}, Case{"", false, 3}}) {
        std::filesystem::remove(dir / "calls");
        kelvara_test::WriteFile(response, "");
        WriteStandIn(c.letter);
        EXPECT_EQ(BeginInteractive(Config()), c.result) << c.letter;
        // A slow stand-in may be shown once more before its answer is read;
        // the last one started may record its start after the prompt ended.
        if (c.letter.empty()) {
            EXPECT_TRUE(kelvara_test::WaitUntil([&] { return Calls() >= c.calls; }, 30000))
                << "only " << Calls() << " prompts recorded their start";
            EXPECT_EQ(Calls(), c.calls);
        } else {
            EXPECT_GE(Calls(), c.calls) << c.letter;
        }
        EXPECT_EQ(kelvara_test::ReadFile(response), "") << "the response is emptied after reading";
        // The answer file is gone once answered, and left behind without an answer.
        EXPECT_EQ(std::filesystem::exists(answer), c.letter.empty()) << c.letter;
    }
    const std::string call = kelvara_test::ReadFile(dir / "calls");
    EXPECT_EQ(call.substr(0, call.find('\n')), "15|" + response + "|" + answer + "|" + dir.path());
}

TEST_F(PromptTest, WaitingAnswerIsTakenWithoutPromptAndFailuresRefuse) {
    WriteStandIn("y");
    kelvara_test::WriteFile(dir / kResponseFileName, "y\n");
    EXPECT_TRUE(BeginInteractive(Config()));
    EXPECT_EQ(Calls(), 0);
    EXPECT_EQ(kelvara_test::ReadFile(dir / kResponseFileName), "");
    // No response file, or no prompt program: refusal.
    std::filesystem::remove(dir / kResponseFileName);
    EXPECT_FALSE(BeginInteractive(Config()));
    // With the empty response file back, the next refusal comes from the missing program.
    kelvara_test::WriteFile(dir / kResponseFileName, "");
    PromptConfig c = Config();
    c.askuserPath = dir / "missing";
    EXPECT_FALSE(BeginInteractive(c));
    // A stop request ends the wait.
    WriteStandIn("");
    c = Config();
    bool stopped = false;
    c.stopRequested = [] { return true; };
    c.onStop = [&] { stopped = true; };
    EXPECT_FALSE(BeginInteractive(c));
    EXPECT_TRUE(stopped);
}

TEST(ShutdownProgram, WindowsSwitchesBecomeOneVerb) {
    kelvara_test::TempDir dir{"kvshut"};
    const std::string stub = dir / "systemctl";
    // The argument count before the colon proves that the other switches were dropped. Status 7
    // tells a real start from the -1 returned when there is none.
    kelvara_test::WriteFile(stub, "#!/bin/sh\necho \"$#:$*\" >> " + dir / "calls" + "\nexit 7\n");
    ::chmod(stub.c_str(), 0755);
    setenv("KELVARA_SHUTDOWN_PROGRAM", stub.c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string call;
    };
    // The verb comes from a switch with a slash or a dash, in either case. Without one nothing is
    // started; "/s x" is a single argument and does not match /s.
    const Case cases[] = {
        {{"/s", "/t", "0"}, 7, "1:poweroff"},
        {{"-r", "/f", "&&", "touch", dir / "evil"}, 7, "1:reboot"},
        {{"/H"}, 7, "1:hibernate"},
        {{}, -1, ""},
        {{"/t", "0", "/c", "/s x"}, -1, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "calls");
        EXPECT_EQ(plat::RunShutdownProgram(c.args), c.rc);
        const std::string calls = kelvara_test::ReadFile(dir / "calls");
        EXPECT_EQ(calls, c.call.empty() ? "" : c.call + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
    unsetenv("KELVARA_SHUTDOWN_PROGRAM");
}
