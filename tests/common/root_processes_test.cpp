// kelvara_reaper (the end-of-suite check) against real processes: it ends
// what runs from under its root and leaves a sibling folder's programs be.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using kelvara_test::TempDir;

// Runs seven sleeping programs, each tied to the root, to the sibling or to neither in just one
// way, so a wrong result points at a single rule. The reaper's exit code, its message and the fate
// of each program are then checked against the table.
TEST(Reaper, EndsWhatRunsUnderItsRootAndNothingElse) {
    TempDir base("kvreap");
    const std::string root = base / "root";
    const std::string sibling = base / "root-other";  // shares the root's name as a prefix
    for (const auto& dir : {root, sibling}) {
        fs::create_directories(dir + "/sub");
        // A real copy, since a symlink to /bin/sleep would show up in /proc as the file it points
        // to.
        fs::copy_file("/bin/sleep", dir + "/sleep");
    }
    fs::create_directory_symlink(root, base / "link");
    struct Case {
        const char* what;
        std::string program;
        std::string cwd;
        std::string env;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"executable under the root", root + "/sleep", "/", "", true},
        {"current folder under the root", "/bin/sleep", root + "/sub", "", true},
        {"machine root under the root", "/bin/sleep", "/", "KELVARA_SYSROOT=" + root + "/sys", true},
        {"executable in the sibling", sibling + "/sleep", "/", "", false},
        {"current folder in the sibling", "/bin/sleep", sibling + "/sub", "", false},
        {"machine root in the sibling", "/bin/sleep", "/", "KELVARA_SYSROOT=" + sibling, false},
        {"the root in another setting", "/bin/sleep", "/", "TMPDIR=" + root, false},
    };
    std::vector<plat::ChildProcess> running;
    for (const auto& c : cases) {
        plat::SpawnOptions o;
        o.workingDirectory = c.cwd;
        // Keeps a KELVARA_SYSROOT of the test's own surroundings out of the children, so that
        // c.env alone decides.
        o.inheritEnvironment = false;
        if (!c.env.empty()) o.environment = {c.env};
        // 300 seconds outlast the waits before the survivors are checked: at most 20 for the
        // start, 60 for the reaper and 3 times 20 for the ended ones, 140 in all.
        running.push_back(plat::Spawn({c.program, "300"}, o));
        ASSERT_TRUE(running.back().valid()) << c.what;
    }
    // Each has left its exec behind before the look.
    ASSERT_TRUE(kelvara_test::WaitUntil(
        [&] {
            // Until its exec a child still shows the test's own image. The expected path is made
            // canonical because /bin may itself be a symlink.
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (plat::ProcessImagePath(running[i].pid()) != fs::canonical(cases[i].program).string()) return false;
            return true;
        },
        20000));

    // Given through a symlink, as a TMPDIR may be.
    const std::string errors = base / "errors";
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    plat::SpawnOptions o;
    o.stderrFd = err;
    plat::ChildProcess reaper = plat::Spawn({kelvara_test::TestBinPath("kelvara_reaper"), base / "link"}, o);
    ::close(err);
    ASSERT_EQ(reaper.Wait(60000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(reaper.exitCode(), 1);
    const std::string named = kelvara_test::ReadFile(errors);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The closing bracket belongs to the search text, so pid 12 is not found in "(pid 123)".
        const bool mentioned = named.find("(pid " + std::to_string(running[i].pid()) + ")") != std::string::npos;
        EXPECT_EQ(mentioned, cases[i].ended) << named;
        if (cases[i].ended) {
            EXPECT_EQ(running[i].Wait(20000), plat::WAIT_OBJECT_0);
            EXPECT_EQ(running[i].termSignal(), SIGKILL);
        } else {
            // A wait of 0 that times out means the program is still running.
            EXPECT_EQ(running[i].Wait(0), plat::WAIT_TIMEOUT);
        }
    }

    // The second run gets the real path and must find nothing, which also shows that the survivors
    // do not count as under the root.
    plat::ChildProcess again = plat::Spawn({kelvara_test::TestBinPath("kelvara_reaper"), root});
    ASSERT_EQ(again.Wait(60000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(again.exitCode(), 0) << "nothing is left under the root";
}

}  // namespace
