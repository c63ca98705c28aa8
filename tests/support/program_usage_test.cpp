// Every program answers --help and an unknown argument with its usage text
// before it starts anything: the real binaries, each on a private machine.
#include "support/program_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;

namespace {

struct ProgramRun {
    plat::DWORD exitCode = 0xFFFFFFFFu;
    std::string out;
    std::string err;
};

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    TempDir io("usage");
    const std::string outPath = io / "out", errPath = io / "err";
    ProgramRun r;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    plat::SpawnOptions o;
    o.workingDirectory = cwd;
    o.stdoutFd = out;
    o.stderrFd = err;
    plat::ChildProcess child = plat::Spawn(argv, o);
    close(out);
    close(err);
    if (!child.valid() || child.Wait(20000) != plat::WAIT_OBJECT_0) return r;
    r.exitCode = static_cast<plat::DWORD>(child.exitCode());
    r.out = kelvara_test::ReadFile(outPath);
    r.err = kelvara_test::ReadFile(errPath);
    return r;
}

struct UsageCase {
    const char* program;
    std::vector<std::string> settings;  // each must be named in the text
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.program; }

class ProgramUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ProgramUsageTest, HelpAndUnknownArgumentsPrintTheUsageAndStartNothing) {
    const UsageCase& c = GetParam();
    ScopedSysroot sys;
    TempDir install("usage-install");
    const std::string bin = kelvara_test::BinPath(c.program);
    struct {
        std::vector<std::string> args;
        plat::DWORD exitCode;
        bool onStdout;
    } calls[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--watch-everything"}, 2, false},
        {{"/"}, 2, false},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.args[0]);
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        const ProgramRun r = RunProgram(argv, install.path());
        EXPECT_EQ(r.exitCode, call.exitCode);
        const std::string& text = call.onStdout ? r.out : r.err;
        EXPECT_NE(text.find(std::string("usage: ") + c.program), std::string::npos) << text;
        EXPECT_NE(text.find("Installation directory:"), std::string::npos);
        for (const auto& s : c.settings) EXPECT_NE(text.find(s), std::string::npos) << s;
        if (!call.onStdout) {
            EXPECT_NE(text.find(call.args[0]), std::string::npos);
        }
    }
    // Nothing started: no object, lock or log was made.
    struct stat st{};
    EXPECT_NE(stat((sys.path() + "/run").c_str(), &st), 0);
    EXPECT_TRUE(kelvara_test::ReadFile(install / "Orvane_Malware_Sentry.log").empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramUsageTest,
                         ::testing::Values(UsageCase{"brandel", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "agent_whitelist.txt"}},
                                           UsageCase{"spawnmon", {"KELVARA_SYSROOT", "SPAWNMON_POLL"}},
                                           UsageCase{"brandelusb", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "MSDWEC.txt"}}),
                         [](const auto& info) { return std::string(info.param.program); });

TEST(ProgramUsage, OptionsWithValuesAreSkippedAndAMissingValueIsRefused) {
    const kelvara::ProgramUsage u{"demo", "Demo.", "anywhere", {{"--queue", "N", "size"}, {"--poll", "", "poll"}}, {}};
    struct {
        std::vector<const char*> argv;
        std::optional<int> result;
    } cases[] = {
        {{"demo"}, std::nullopt},
        {{"demo", "--poll", "--queue", "5"}, std::nullopt},
        {{"demo", "--queue"}, 2},
        {{"demo", "--queue", "5", "extra"}, 2},
        {{"demo", "--poll", "--help"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.size());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(kelvara::HandleUsage(static_cast<int>(c.argv.size()), c.argv.data(), u), c.result);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
