// askuser as the agent runs it: as root in a temporary installation
// directory, with the paths quoted, asking "nobody" through the real dialog
// process on the offscreen platform, which answers with the button that
// KELVARA_PROMPT_TEST_ANSWER names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

using kelvara_test::BinPath;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

// Links count as they are, not by their target.
bool Exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

class AskUser : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "askuser runs as root and drops to the desktop user";
        chmod(install_.path().c_str(), 0755);
        std::filesystem::copy_file(BinPath("askuser"), program_);
        chmod(program_.c_str(), 0755);
    }

    // Runs askuser to its end; its exit code.
    int Run(const std::vector<std::string>& args, const std::string& button, const std::string& user = "nobody") {
        plat::SpawnOptions o;
        o.workingDirectory = install_.path();
        o.environment = {"KELVARA_PROMPT_USER=" + user, "KELVARA_PROMPT_DISPLAY=:99", "KELVARA_PROMPT_TEST=1",
                         "KELVARA_PROMPT_TEST_ANSWER=" + button, "QT_QPA_PLATFORM=offscreen"};
        if (debugLog_) o.environment.push_back("KELVARA_LOG_DEBUG=1");
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        int code = -1;
        EXPECT_TRUE(plat::RunAndCapture(argv, nullptr, &code, 60000, o)) << "askuser did not end";
        return code;
    }

    std::vector<std::string> AgentArgs() const { return {"15", "\"" + response_ + "\"", "\"" + answer_ + "\""}; }

    bool debugLog_ = false;  // the whole log, its debug lines too
    TempDir install_;
    const std::string program_ = install_ / "askuser";
    const std::string response_ = install_ / "Orvane_interactive_response";
    const std::string answer_ = install_ / "Orvane_interactive_answer";
};

struct RunCase {
    const char* name;
    const char* button;
    bool answerFile;
    const char* responseBefore;  // null: none
    const char* responseAfter;   // null: none
    bool answerFileAfter;
};

const RunCase kRunCases[] = {
    {"Yes", "yes", true, nullptr, "y", false},
    {"Cancel", "cancel", true, nullptr, "n", false},
    {"CancelReplacesOldText", "cancel", true, "y\r\n", "n", false},
    {"NoTouchesNothing", "no", true, "", "", true},
    {"YesWithoutAnswerFileIsDropped", "yes", false, nullptr, nullptr, false},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class AskUserRuns : public AskUser, public testing::WithParamInterface<RunCase> {};

TEST_P(AskUserRuns, TheButtonReachesTheResponseFile) {
    const RunCase& c = GetParam();
    if (c.answerFile) WriteFile(answer_, "");
    if (c.responseBefore) WriteFile(response_, c.responseBefore);
#ifndef KELVARA_TEST_PROMPT_DIALOG
    GTEST_SKIP() << "askuser is built without its box";
#endif
    EXPECT_EQ(Run(AgentArgs(), c.button), 0);
    if (c.responseAfter) {
        EXPECT_EQ(ReadFile(response_), c.responseAfter);
    } else {
        EXPECT_FALSE(Exists(response_));
    }
    EXPECT_EQ(Exists(answer_), c.answerFileAfter);
    // Only INFO entries reach the log: the banner and the last entry.
    const std::string log = ReadFile(install_ / "askuser.log");
    EXPECT_NE(log.find("Terminating method."), std::string::npos) << log;
    EXPECT_EQ(log.find("messageResponse"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, AskUserRuns, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef KELVARA_TEST_PROMPT_DIALOG
// Arguments after the third are ignored: the box is shown and answered.
TEST_F(AskUser, FurtherArgumentsAreIgnored) {
    WriteFile(answer_, "");
    std::vector<std::string> args = AgentArgs();
    args.insert(args.end(), {"extra", "--help"});
    EXPECT_EQ(Run(args, "yes"), 0);
    EXPECT_EQ(ReadFile(response_), "y");
    EXPECT_FALSE(Exists(answer_));
}

// The first argument has no effect, and the paths may come without quotes.
TEST_F(AskUser, FirstArgumentChangesNothing) {
    WriteFile(answer_, "");
    EXPECT_EQ(Run({"not a number", response_, answer_}, "yes"), 0);
    EXPECT_EQ(ReadFile(response_), "y");
    EXPECT_FALSE(Exists(answer_));
}

// A link or FIFO planted at the response path: not followed, no hang, the
// answer file stays for a later prompt.
TEST_F(AskUser, PlantedResponsePathIsLeftAlone) {
    const std::string victim = install_ / "victim";
    for (const auto& plant : std::vector<std::function<void()>>{
             [&] { symlink(victim.c_str(), response_.c_str()); },
             [&] { mkfifo(response_.c_str(), 0600); },
         }) {
        std::filesystem::remove(response_);
        WriteFile(victim, "precious");
        WriteFile(answer_, "");
        plant();
        EXPECT_EQ(Run(AgentArgs(), "yes"), 0);
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_TRUE(Exists(answer_));
    }
}

// Two prompts for one answer file answered at once: one letter is written.
TEST_F(AskUser, OfTwoPromptsTheFirstAnswerIsWrittenAlone) {
    WriteFile(answer_, "");
    std::vector<plat::ChildProcess> runs;
    for (const char* button : {"yes", "cancel"}) {
        plat::SpawnOptions o;
        o.workingDirectory = install_.path();
        o.environment = {"KELVARA_PROMPT_USER=nobody", "KELVARA_PROMPT_TEST=1",
                         std::string("KELVARA_PROMPT_TEST_ANSWER=") + button, "QT_QPA_PLATFORM=offscreen"};
        std::vector<std::string> argv = {program_};
        for (const auto& a : AgentArgs()) argv.push_back(a);
        runs.push_back(plat::Spawn(argv, o));
        ASSERT_TRUE(runs.back().valid());
    }
    for (auto& r : runs) {
        ASSERT_EQ(r.Wait(60000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(r.exitCode(), 0);
    }
    const std::string letter = ReadFile(response_);
    EXPECT_TRUE(letter == "y" || letter == "n") << letter;
    EXPECT_FALSE(Exists(answer_));
}

// The box runs as the desktop user: when that user may not run askuser, no
// box is shown and nothing is written, although root could have run it.
TEST_F(AskUser, TheBoxRunsAsTheDesktopUser) {
    chmod(install_.path().c_str(), 0700);
    WriteFile(answer_, "");
    EXPECT_EQ(Run(AgentArgs(), "yes"), 0);
    EXPECT_FALSE(Exists(response_));
    EXPECT_TRUE(Exists(answer_));
}
#endif

// No box and no file change, and exit code 0 all the same: too few
// arguments (the log says so), an over-long one, or no desktop user to ask.
TEST_F(AskUser, RunsWithoutABoxTouchNothing) {
    const std::string tooLong(5000, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* user;
        bool tooFew;
    } cases[] = {
        {"NoArguments", {}, "nobody", true},
        {"TwoArguments", {"15", response_}, "nobody", true},
        {"OnlyASwitch", {"--watch-everything"}, "nobody", true},
        {"OverLongPath", {"15", response_ + tooLong, answer_}, "nobody", false},
        {"OverLongFirst", {tooLong, response_, answer_}, "nobody", false},
        {"NoSuchUser", {"15", response_, answer_}, "no-such-user-kelvara", false},
    };
    debugLog_ = true;
    for (const auto& c : cases) {
        WriteFile(answer_, "");
        std::filesystem::remove(install_ / "askuser.log");
        EXPECT_EQ(Run(c.args, "yes", c.user), 0) << c.name;
        EXPECT_FALSE(Exists(response_)) << c.name;
        EXPECT_TRUE(Exists(answer_)) << c.name;
        const std::string log = ReadFile(install_ / "askuser.log");
        EXPECT_NE(log.find("Terminating method."), std::string::npos) << c.name << log;
        EXPECT_EQ(log.find("argc < 4.") != std::string::npos, c.tooFew) << c.name << log;
    }
}

TEST(AskUserUsage, HelpPrintsTheUsage) {
    std::string out;
    int code = -1;
    ASSERT_TRUE(plat::RunAndCapture({BinPath("askuser"), "--help"}, &out, &code, 20000));
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("usage: askuser"), std::string::npos) << out;
    EXPECT_NE(out.find("KELVARA_PROMPT_USER"), std::string::npos) << out;
}

}  // namespace
