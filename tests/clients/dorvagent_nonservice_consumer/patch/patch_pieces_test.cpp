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

#include "clients/dorvagent_nonservice_consumer/patch/install_switches.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_transfer.h"
#include "clients/dorvagent_nonservice_consumer/patch/schedule_list.h"
#include "clients/dorvagent_nonservice_consumer/patch/schedule_messages.h"
#include "clients/dorvagent_nonservice_consumer/patch/user_prompt.h"
#include "platform/shell.h"
#include "test_env.h"

using namespace kelvara::agent;

namespace {

// Folds each record into one number, id times ten plus updateOrder, so a single vector comparison
// checks both the id order and the order among equal ids: id 5 with order 2 reads as 52. This
// stays unambiguous only while updateOrder is 0 to 9.
std::vector<int> Ids(ScheduleList& l) {
    std::vector<int> out;
    for (const Schedule& s : l) out.push_back(s.scheduledUpdateId * 10 + s.updateOrder);
    return out;
}

// The tag goes into updateOrder merely to tell records with the same id apart; the other fields
// keep their defaults.
Schedule Make(int id, int tag) {
    Schedule s;
    s.scheduledUpdateId = id;
    s.updateOrder = tag;
    return s;
}

}  // namespace

TEST(ScheduleList, KeepsIdOrderAndArrivalOrderOfEqualIds) {
    ScheduleList l;
    // Stored as 5, 3, 5, 9: the 3 must move ahead of the waiting 5, and the second 5 must land
    // behind the first, giving 30, 51, 52, 90.
    l.Store(Make(5, 1));
    l.Store(Make(3, 0));
    l.Store(Make(5, 2));
    l.Store(Make(9, 0));
    EXPECT_EQ(Ids(l), (std::vector<int>{30, 51, 52, 90}));
    // Taking out hands back the record and names its old successor.
    ScheduleList::Iterator next;
    // Find has to return the earliest of the equal ids, so record 51 comes out and next points at
    // 52.
    Schedule first = l.Take(l.Find(5), &next);
    EXPECT_EQ(first.updateOrder, 1);
    EXPECT_EQ(next->updateOrder, 2);
    l.Take(l.begin(), &next);
    EXPECT_EQ(next->scheduledUpdateId, 5);
    // Taking the last record leaves no successor, which is reported as end().
    l.Take(l.Find(9), &next);
    EXPECT_EQ(next, l.end());
    // The successor argument may be left out. This removes 52, the only record left.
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
    // Matching is by exact case and needs the form SwitchText builds, so a bare "/quiet" or an
    // upper-case one still counts as interactive. ForceQuietInstall puts the quiet switch in front
    // unless it is already there, and leaves the rest of the text alone.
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
    // CheckForUninstall edits the arguments in place. Once the exact switch is found, the
    // upper-case spelling is cut out as well, so "a", "b" and "c" close up to "abc", while sw
    // receives the lower-case text.
    std::string args = "a" + un + "b" + SwitchText("/UNINSTALL") + "c", sw;
    EXPECT_TRUE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, "abc");
    EXPECT_EQ(sw, un);
    // Forcing quiet first gives quiet followed by uninstall; cutting out the uninstall switch must
    // leave the quiet one whole.
    args = ForceQuietInstall(un);
    EXPECT_TRUE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, quiet);
    // The upper-case spelling alone does not trigger a removal, and a false result leaves the
    // arguments untouched.
    args = "no" + SwitchText("/UNINSTALL");
    EXPECT_FALSE(CheckForUninstall(args, &sw));
    EXPECT_EQ(args, "no" + SwitchText("/UNINSTALL"));
}

TEST(InstallSwitches, InstallerCommandIsAnArgumentList) {
    bool un = false;
    // The argument text is split at blanks, with double quotes holding "a b" together. The
    // semicolon and what follows stay ordinary words in the list, and "/quiet" is added ahead of
    // them.
    InstallCommand c = BuildInstallCommand("/i/temp/fix.sh", "fix.sh", "-v \"a b\" ; rm -rf /", &un);
    EXPECT_FALSE(un);
    EXPECT_FALSE(c.package);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/i/temp/fix.sh", "/quiet", "-v", "a b", ";", "rm", "-rf", "/"}));
    // The uninstall switch moves out of the text to its own place before "/quiet", and the pieces
    // around it join to "xy".
    c = BuildInstallCommand("/i/temp/fix.sh", "fix.sh", "x" + SwitchText("/uninstall") + "y", &un);
    EXPECT_TRUE(un);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/i/temp/fix.sh", "/uninstall", "/quiet", "xy"}));
    // The extension is recognised in any case. For a package the list holds just options and the
    // path, with "--" in between so that the path cannot be read as an option.
    c = BuildInstallCommand("/i/temp/tool_1.2_amd64.DEB", "tool_1.2_amd64.DEB", "", &un);
    EXPECT_TRUE(c.package);
    EXPECT_EQ(c.argv, (std::vector<std::string>{"-i", "--", "/i/temp/tool_1.2_amd64.DEB"}));
}

// A removal names the package by the server's file name: only a Debian
// package name reaches dpkg, after "--", so none can become an option.
TEST(InstallSwitches, PackageRemovalTakesOnlyAPackageName) {
    // The package name is the part before the first underscore, so "tool_1.2_amd64.deb" gives
    // "tool". An empty list means refusal: a leading dash, an upper-case letter, a blank, a
    // semicolon, or a name of fewer than two characters.
    const struct {
        const char* file;
        std::vector<std::string> argv;
    } cases[] = {
        {"tool_1.2_amd64.deb", {"-r", "--", "tool"}},
        {"lib2.0-x+y_3_all.deb", {"-r", "--", "lib2.0-x+y"}},
        {"0ad_1_all.deb", {"-r", "--", "0ad"}},
        {"--force-all_1_all.deb", {}},
        {"-P.deb", {}},
        {"Tool_1.deb", {}},
        {"a_1.deb", {}},
        {"a b_1.deb", {}},
        {"x;y_1.deb", {}},
        {".deb", {}},
    };
    for (const auto& c : cases) {
        bool un = false;
        // Both flags are set even for a refused name, so the empty argument list is what tells a
        // refusal from a usable command.
        const InstallCommand cmd = BuildInstallCommand(std::string("/i/temp/") + c.file, c.file, SwitchText("/uninstall"), &un);
        EXPECT_TRUE(un) << c.file;
        EXPECT_TRUE(cmd.package) << c.file;
        EXPECT_EQ(cmd.argv, c.argv) << c.file;
    }
}

TEST(PatchFileName, OnlyPlainBaseNames) {
    // Dots are harmless inside a name; only the exact names "." and ".." are refused, along with
    // anything holding a slash or backslash.
    for (const char* ok : {"fix.sh", "a..b", "..x", "Patch 1.EXE"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    // Length is limited too: 129 ordinary characters are refused.
    EXPECT_FALSE(IsPlainFileName(std::string(129, 'a')));
}

TEST(DueCheck, ComparesLocalDateAndTime) {
    // A fixed zone makes the local-time cases independent of the machine's setting; tzset makes
    // the C library pick it up.
    setenv("TZ", "EST5", 1);  // five hours west of GMT, no daylight saving
    tzset();
    // 2020-06-15 12:00:00 local = 17:00:00 GMT.
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 120 and 5 mean June 2020. timegm reads the
    // fields as GMT, hence the five hours added to turn local noon into the real instant.
    t.tm_year = 120, t.tm_mon = 5, t.tm_mday = 15, t.tm_hour = 12;
    const std::time_t now = timegm(&t) + 5 * 3600;
    struct Case {
        const char* date;
        bool gmt, due;
    };
    // The exact second already counts as due, one second later does not. The date outweighs the
    // time of day, so 23:59:59 on the day before is due. An empty date is due at once, while the
    // bare "2021" is not.
    const Case cases[] = {
        {"2020-06-15 12:00:00", false, true},  {"2020-06-15 12:00:01", false, false},
        {"2020-06-14 23:59:59", false, true},  {"2020-06-16 00:00:00", false, false},
        {"2020-06-15 16:59:59", true, true},   {"2020-06-15 17:00:01", true, false},
        {"2020-06-15 15:00:00", false, false},  // a group date read as local time is later
        {"2020-06-15 15:00:00", true, true},   {"2021", false, false}, {"", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsScheduleDue(c.date, c.gmt, now), c.due) << c.date << " gmt " << c.gmt;
    // TZ belongs to the whole process, so it is cleared again before other tests run.
    unsetenv("TZ");
    tzset();
}

// A stand-in askuser following the prompt's file contract: it answers with
// a fixed letter (or not at all) and records each start.
class PromptTest : public ::testing::Test {
protected:
    // Every start first appends its three arguments and working directory as one line, which
    // Calls() counts. With a letter, the script quits if the answer file is missing; otherwise it
    // writes the response before deleting the answer file, so the deletion never precedes the
    // reply. Without a letter it touches neither file.
    void WriteStandIn(const std::string& letter) {
        const std::string script =
            "#!/bin/sh\necho \"$1|$2|$3|$(pwd)\" >> " + dir / "calls" + "\n" +
            (letter.empty() ? std::string()
                            : "[ -e \"$3\" ] || exit 0\nprintf " + letter + " > \"$2\"\nrm -f \"$3\"\n");
        kelvara_test::WriteFile(dir / "askuser", script);
        ::chmod((dir / "askuser").c_str(), 0755);
    }
    // Shrinks a "second" to 100 ms to keep the test short; maxPrompts of 3 is the count the
    // unanswered case expects.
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
    // One newline per start; a missing log counts as zero.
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
    for (const Case& c : {Case{"y", true, 1}, Case{"n", false, 1}, Case{"", false, 3}}) {
        std::filesystem::remove(dir / "calls");
        // The response file must exist and be empty: without it the prompt is refused, and a
        // leftover answer would be taken without prompting.
        kelvara_test::WriteFile(response, "");
        WriteStandIn(c.letter);
        EXPECT_EQ(BeginInteractive(Config()), c.result) << c.letter;
        // A slow stand-in may be shown once more before its answer is read;
        // the last one started may record its start after the prompt ended.
        if (c.letter.empty()) {
            EXPECT_TRUE(kelvara_test::WaitUntil([&] { return Calls() >= c.calls; }, 30000))
                << "only " << Calls() << " prompts recorded their start";
            // Having waited for the third start, this checks that there was no fourth.
            EXPECT_EQ(Calls(), c.calls);
        } else {
            EXPECT_GE(Calls(), c.calls) << c.letter;
        }
        EXPECT_EQ(kelvara_test::ReadFile(response), "") << "the response is emptied after reading";
        // The answer file is gone once answered, and left behind without an answer.
        EXPECT_EQ(std::filesystem::exists(answer), c.letter.empty()) << c.letter;
    }
    // The log now holds the last, unanswered round. Its first line shows the order of the
    // arguments and that the prompt runs inside the install directory.
    const std::string call = kelvara_test::ReadFile(dir / "calls");
    EXPECT_EQ(call.substr(0, call.find('\n')), "15|" + response + "|" + answer + "|" + dir.path());
}

TEST_F(PromptTest, WaitingAnswerIsTakenWithoutPromptAndFailuresRefuse) {
    WriteStandIn("y");
    kelvara_test::WriteFile(dir / kResponseFileName, "y\n");
    EXPECT_TRUE(BeginInteractive(Config()));
    EXPECT_EQ(Calls(), 0);
    // Emptying the file keeps one consent from approving a later install.
    EXPECT_EQ(kelvara_test::ReadFile(dir / kResponseFileName), "");
    // No response file, or no prompt program: refusal.
    std::filesystem::remove(dir / kResponseFileName);
    EXPECT_FALSE(BeginInteractive(Config()));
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

// The server's "shutdown" switches keep their meaning: the delay, the abort,
// log off, the comment and force; the stand-in records each program it plays
// (seat0's active session is "c2", a Wayland one).
TEST(ShutdownProgram, WindowsSwitchesBecomeTheSystemsCommands) {
    kelvara_test::TempDir dir{"kvshut"};
    const std::string stub = dir / "standin";
    // The stub gets the program's name as its first argument. It ends each argument with a bar, so
    // one containing blanks stays a single field, then plays loginctl's replies. Anything else
    // exits with 7, a code that shows the child's result is passed through.
    kelvara_test::WriteFile(stub, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + dir / "calls" +
                                      "\necho >> " + dir / "calls" +
                                      "\ncase \"$2\" in show-seat) echo c2; exit 0;; show-session) echo wayland; exit 0;;"
                                      " terminate-session) exit 0;; esac\nexit 7\n");
    ::chmod(stub.c_str(), 0755);
    // Sends every command to the stub, so running the test does not shut the machine down.
    setenv("KELVARA_SHUTDOWN_PROGRAM", stub.c_str(), 1);
    // Logging off takes three calls: find the active session of seat0, check its type, then end
    // it.
    const std::string logoff = "loginctl|show-seat|seat0|--property=ActiveSession|--value|\n"
                               "loginctl|show-session|c2|--property=Type|--value|\n"
                               "loginctl|terminate-session|c2|\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string calls;
    };
    // Seconds become whole minutes rounded up, so 61 gives +2. A zero delay goes to systemctl
    // instead, where "/f" turns the inhibitor check off and the comment is dropped. Otherwise the
    // comment follows "--", so "-k now" stays text. Switches work with slash or dash and in either
    // case.
    const Case cases[] = {
        {{"/s", "/t", "600"}, 7, "shutdown|-P|--|+10|\n"},
        {{"/s"}, 7, "shutdown|-P|--|+1|\n"},
        {{"-R", "-T", "61", "/c", "-k now"}, 7, "shutdown|-r|--|+2|-k now|\n"},
        {{"/g", "/t", "120", "/c", "Patches are in"}, 7, "shutdown|-r|--|+2|Patches are in|\n"},
        {{"/s", "/t", "0"}, 7, "systemctl|poweroff|--check-inhibitors=yes|\n"},
        {{"/s", "/f", "/t", "0", "/d", "p:4:1"}, 7, "systemctl|poweroff|--check-inhibitors=no|\n"},
        {{"/p"}, 7, "systemctl|poweroff|--check-inhibitors=yes|\n"},
        {{"/r", "/t", "0", "/c", "& touch " + dir / "evil"}, 7, "systemctl|reboot|--check-inhibitors=yes|\n"},
        {{"/H"}, 7, "systemctl|hibernate|--check-inhibitors=yes|\n"},
        {{"/h", "/f"}, 7, "systemctl|hibernate|--check-inhibitors=no|\n"},
        {{"/a"}, 7, "shutdown|-c|\n"},
        {{"/l"}, 0, logoff},
        {{"-l", "-f"}, 0, logoff},
        // Nothing runs: no action, a bad or missing value, another
        // computer, or words that are no switch.
        {{}, -1, ""},
        {{"/t", "0", "/c", "x"}, -1, ""},
        {{"/s", "/t"}, -1, ""},
        {{"/s", "/t", "-5"}, -1, ""},
        {{"/s", "/t", "315360001"}, -1, ""},
        {{"/s", "/c"}, -1, ""},
        {{"/s", "/m", "\\\\pc7"}, -1, ""},
        {{"-r", "/f", "&&", "touch", dir / "evil"}, -1, ""},
        {{"/s x"}, -1, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // A case that starts nothing leaves no log, which then reads as empty.
        std::filesystem::remove(dir / "calls");
        EXPECT_EQ(plat::RunShutdownProgram(c.args), c.rc);
        EXPECT_EQ(kelvara_test::ReadFile(dir / "calls"), c.calls);
    }
    // Two cases carry words that would create this file if a shell ever interpreted them.
    EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
    // A session that is not graphical is not logged off.
    kelvara_test::WriteFile(stub, "#!/bin/sh\necho \"$2\" >> " + dir / "calls" +
                                      "\ncase \"$2\" in show-seat) echo c3;; show-session) echo tty;; esac\nexit 0\n");
    std::filesystem::remove(dir / "calls");
    // This stub exits with 0 throughout, so the -1 comes from the refusal itself; the log ends
    // after the two queries, with no terminate-session.
    EXPECT_EQ(plat::RunShutdownProgram({"/l"}), -1);
    EXPECT_EQ(kelvara_test::ReadFile(dir / "calls"), "show-seat\nshow-session\n");
    unsetenv("KELVARA_SHUTDOWN_PROGRAM");
}
