// The installer's and uninstaller's sequences on a private machine root, with
// a stub package manager and recorded message boxes.
#include "setup/setup_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sysroot.h"
#include "test_env.h"

using namespace kelvara::setup;
using kelvara_test::ReadFile;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Each box is kept as one string of kind, caption and text, for example "ask Install Kelvara:
// ...", so a test can check what was shown and in which order with plain string comparisons.
// Nothing here blocks: a question returns the preset answer at once.
struct Recorder : Prompter {
    // Consent is the default; a test that wants a refusal sets this to false before it runs the
    // sequence.
    bool answer = true;
    std::vector<std::string> shown;
    bool AskYesNo(const std::string& caption, const std::string& text) override {
        shown.push_back("ask " + caption + ": " + text);
        return answer;
    }
    void Inform(const std::string& caption, const std::string& text) override {
        shown.push_back("info " + caption + ": " + text);
    }
    void Error(const std::string& caption, const std::string& text) override {
        shown.push_back("error " + caption + ": " + text);
    }
};

// Handed to the sequences as their pause function: it ignores the requested time and returns at
// once, so the tests don't sit through the waits.
void NoPause(unsigned) {}

// Each test gets its own machine root, home, installer folder and stub package manager. The
// folders are members, so they exist before SetUp writes into them. The sequences find the stub
// and the home through environment variables, which belong to the whole process.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shortcut checks look under home_ / "Desktop" and home_ /
        // ".local/share/applications". XDG settings inherited from the caller could send the
        // shortcuts elsewhere, so both are cleared.
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("XDG_DESKTOP_DIR");
        unsetenv("XDG_DATA_HOME");
        // The stub package manager logs its arguments; "-i" installs a
        // desktop program that notes where it was started.
        WriteFile(stub_, "#!/bin/sh\n"
                         "echo \"$@\" >> " + (dir_ / "pm.log") + "\n"
                         "if [ \"$1\" = -i ]; then mkdir -p '" + InstallationDirectory() + "' &&\n"
                         "  printf '#!/bin/sh\\npwd > " + (dir_ / "started") + "\\n' > '" +
                             InstallationDirectory() + "/Kelvara' && chmod 755 '" + InstallationDirectory() +
                             "/Kelvara'; fi\n"
                         "if [ \"$1\" = --purge ]; then rm -f '" + InstallationDirectory() + "/Kelvara'; fi\n"
                         "if [ -n \"$STUB_RESTART\" ]; then mkdir -p '" + plat::SysPath("/run") + "' &&\n"
                         "  touch '" + plat::SysPath("/run/reboot-required") + "'; fi\n"
                         "exit ${STUB_EXIT:-0}\n");
        // The stub is run as a program and needs the execute bit. Its paths were filled in when it
        // was written, but STUB_EXIT and STUB_RESTART are read when it runs, so a test may set
        // them after SetUp. The exit comes last: with STUB_EXIT=1, "-i" still logs and writes the
        // desktop program, then reports failure.
        chmod(stub_.c_str(), 0755);
        setenv("KELVARA_PACKAGE_MANAGER", stub_.c_str(), 1);
        fs::create_directories(installer_.path());
        WriteFile(installer_ / "KelvaraRemover", "remover");
        chmod((installer_ / "KelvaraRemover").c_str(), 0755);
        WriteFile(installer_ / "Kelvara.deb", "package");
    }
    // The variables would outlive the fixture: a STUB_EXIT of 1 left behind would make the package
    // step of the next test fail too.
    void TearDown() override {
        unsetenv("KELVARA_PACKAGE_MANAGER");
        unsetenv("STUB_EXIT");
        unsetenv("STUB_RESTART");
    }
    // The stub appends one line per run, its arguments joined by spaces, so the text shows the
    // calls of the current test in order.
    std::string Log() { return ReadFile(dir_ / "pm.log"); }
    bool Started() {
        // The desktop program runs as a separate process, so its marker file may appear after the
        // sequence has returned; hence the polling for up to 5 seconds. The marker stays until
        // deleted, so a second install needs it removed first.
        return kelvara_test::WaitUntil([&] { return fs::exists(dir_ / "started"); }, 5000);
    }

    ScopedSysroot root_;
    TempDir dir_{"setup"};
    TempDir home_{"home"};
    TempDir installer_{"installer"};
    // Built from dir_, so it must stay declared below it: members are initialised in order of
    // declaration.
    std::string stub_ = dir_ / "dpkg-stub";
    Recorder ui_;
};

TEST_F(SetupTest, NotAgreeingOrDecliningRunsNothing) {
    EXPECT_EQ(RunInstallSequence(false, installer_.path(), "terms", ui_, NoPause), InstallOutcome::NotAgreed);
    // Without the agreement even the question about administrative rights is not reached.
    EXPECT_TRUE(ui_.shown.empty());
    ui_.answer = false;
    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "terms", ui_, NoPause), InstallOutcome::Declined);
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_EQ(ui_.shown[0],
              "ask Install Kelvara: Kelvara can only be installed by a user with administrative rights.\n\n"
              "Would you like to continue?\n\n");
    // The stub creates this log with its first command, so its absence covers both calls above.
    EXPECT_FALSE(fs::exists(dir_ / "pm.log"));
}

TEST_F(SetupTest, FailedPackageStopsTheInstall) {
    setenv("STUB_EXIT", "1", 1);
    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "terms", ui_, NoPause), InstallOutcome::PackageFailed);
    EXPECT_EQ(ui_.shown.back(), "error Install Kelvara: Kelvara failed to install.  Check your user installation rights.");
    // The agreement and the uninstaller belong to the steps after the package, so their absence
    // shows the sequence stopped at the failure.
    EXPECT_FALSE(fs::exists(AgreementDocument()));
    EXPECT_FALSE(fs::exists(plat::GetSystemDirectory() + "/KelvaraRemover"));
}

// A package that asks for a restart (the flag made, exit 0) is installed:
// agreement, uninstaller and shortcuts follow and the desktop program starts.
TEST_F(SetupTest, APackageThatAsksForARestartCountsAsInstalled) {
    setenv("STUB_RESTART", "1", 1);
    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "terms", ui_, NoPause), InstallOutcome::Installed);
    EXPECT_TRUE(fs::exists(plat::SysPath("/run/reboot-required")));
    for (const auto& s : ui_.shown) EXPECT_EQ(s.find("error"), std::string::npos) << s;
    EXPECT_TRUE(fs::exists(AgreementDocument()));
    EXPECT_TRUE(fs::exists(plat::GetSystemDirectory() + "/KelvaraRemover"));
    EXPECT_TRUE(Started());
}

TEST_F(SetupTest, InstallStopsOnlyTheInstalledProgramsAndLeavesShortcutsAgreementAndUninstaller) {
    // A "brandel" at the installation directory, and one elsewhere.
    fs::create_directories(InstallationDirectory());
    // The two processes share a name and differ in folder, so the outcome depends on the image
    // path. The 60 seconds bound their life should a check fail.
    fs::copy_file("/bin/sleep", InstallationDirectory() + "/brandel");
    fs::copy_file("/bin/sleep", dir_ / "brandel");
    plat::ChildProcess installed = plat::Spawn({InstallationDirectory() + "/brandel", "60"});
    plat::ChildProcess other = plat::Spawn({dir_ / "brandel", "60"});
    ASSERT_TRUE(installed.valid() && other.valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "the terms\n", ui_, NoPause), InstallOutcome::Installed);
    EXPECT_EQ(installed.Wait(5000), plat::WAIT_OBJECT_0);
    // A wait of 0 is a poll: the timeout result means the process is still running.
    EXPECT_EQ(other.Wait(0), plat::WAIT_TIMEOUT);
    EXPECT_EQ(Log(), "-i " + installer_.path() + "/Kelvara.deb\n");
    EXPECT_EQ(ReadFile(AgreementDocument()), "the terms\n");
    EXPECT_EQ(ReadFile(plat::GetSystemDirectory() + "/KelvaraRemover"), "remover");

    const std::string desktop = home_ / "Desktop/Orvane Kelvara.desktop";
    const std::string menu = home_ / ".local/share/applications/Orvane Kelvara";
    // The quotes keep a path with spaces together as one word of the Exec line.
    EXPECT_NE(ReadFile(desktop).find("Exec=\"" + InstallationDirectory() + "/Kelvara\""), std::string::npos)
        << ReadFile(desktop);
    EXPECT_NE(ReadFile(desktop).find("Comment=Orvane Kelvara"), std::string::npos);
    EXPECT_NE(ReadFile(menu + "/Kelvara.desktop").find("Comment=Run Kelvara"), std::string::npos);
    EXPECT_NE(ReadFile(menu + "/Terms Of Agreement.desktop").find("URL=file://" + AgreementDocument()),
              std::string::npos);
    EXPECT_NE(ReadFile(menu + "/KelvaraRemover.desktop").find("Path=" + plat::GetSystemDirectory()),
              std::string::npos);
    EXPECT_EQ(ui_.shown.back(),
              "info Install Kelvara: The installation of Kelvara has finished.\n\nKelvara will run after OK is selected.");
    ASSERT_TRUE(Started());
    // The stub's desktop program writes its pwd, so this checks the working folder it was started
    // in, not merely that it started.
    EXPECT_EQ(ReadFile(dir_ / "started"), InstallationDirectory() + "\n");
    other.Kill();

    // A second run replaces what the first left.
    WriteFile(installer_ / "KelvaraRemover", "remover 2");
    // Otherwise the marker of the first run would satisfy the last check below.
    fs::remove(dir_ / "started");
    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "new terms\n", ui_, NoPause), InstallOutcome::Installed);
    EXPECT_EQ(ReadFile(AgreementDocument()), "new terms\n");
    EXPECT_EQ(ReadFile(plat::GetSystemDirectory() + "/KelvaraRemover"), "remover 2");
    EXPECT_TRUE(Started());
}

TEST_F(SetupTest, WithoutShellFoldersShortcutsGoUnderTheSystemFolder) {
    unsetenv("HOME");
    EXPECT_EQ(RunInstallSequence(true, installer_.path(), "t", ui_, NoPause), InstallOutcome::Installed);
    // Restored before the checks, as HOME is shared by the whole process.
    setenv("HOME", home_.path().c_str(), 1);
    EXPECT_TRUE(fs::exists(plat::GetWindowsDirectory() + "/Desktop/Orvane Kelvara.desktop"));
    EXPECT_TRUE(fs::exists(plat::GetWindowsDirectory() + "/Start Menu/Programs/Orvane Kelvara/Kelvara.desktop"));
    EXPECT_TRUE(Started());
}

TEST_F(SetupTest, UninstallRemovesPackageShortcutsFolderAndLogsButKeepsOthersFiles) {
    ASSERT_EQ(RunInstallSequence(true, installer_.path(), "t", ui_, NoPause), InstallOutcome::Installed);
    // Waits until the program has run, because the purge below deletes its file.
    ASSERT_TRUE(Started());
    const std::string menu = home_ / ".local/share/applications/Orvane Kelvara";
    WriteFile(menu + "/someone else's.desktop", "x");
    for (const char* log : {"Orvane_Service_KV_Agent.log", "orvane_logfile_err.txt", "orvane_logfile.txt"})
        WriteFile(plat::GetSystemDirectory() + "/" + log, "log");
    WriteFile(plat::GetSystemDirectory() + "/other.txt", "keep");
    // Another product of the same maker keeps its folder beside ours.
    fs::create_directories(ProgramFolder() + "/OtherProduct");
    WriteFile(ProgramFolder() + "/OtherProduct/settings", "keep");

    // The first argument is the uninstaller's own path. This one lies outside the system folder,
    // so the copy there counts as removable.
    RunUninstallSequence(dir_ / "elsewhere/KelvaraRemover", ui_, NoPause);
    EXPECT_NE(Log().find("--purge kelvara\n"), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists(home_ / "Desktop/Orvane Kelvara.desktop"));
    EXPECT_FALSE(fs::exists(menu + "/Kelvara.desktop"));
    EXPECT_TRUE(fs::exists(menu + "/someone else's.desktop"));  // folder not empty: it stays
    // The stub's purge deletes just the Kelvara file, so the folder's removal is the work of the
    // sequence.
    EXPECT_FALSE(fs::exists(InstallationDirectory()));
    EXPECT_EQ(ReadFile(ProgramFolder() + "/OtherProduct/settings"), "keep");
    // With the other product gone, nothing foreign holds the program folder, and the second run
    // below can remove it.
    fs::remove_all(ProgramFolder() + "/OtherProduct");
    EXPECT_FALSE(fs::exists(plat::GetSystemDirectory() + "/orvane_logfile.txt"));
    EXPECT_TRUE(fs::exists(plat::GetSystemDirectory() + "/other.txt"));
    EXPECT_FALSE(fs::exists(plat::GetSystemDirectory() + "/KelvaraRemover"));  // run from elsewhere
    EXPECT_EQ(ui_.shown.back(), "info Uninstall Kelvara: Kelvara has been removed from this computer.");

    // Run from the system folder, its own copy stays; the emptied program
    // folder goes.
    WriteFile(plat::GetSystemDirectory() + "/KelvaraRemover", "remover");
    RunUninstallSequence(plat::GetSystemDirectory() + "/KelvaraRemover", ui_, NoPause);
    EXPECT_TRUE(fs::exists(plat::GetSystemDirectory() + "/KelvaraRemover"));
    EXPECT_FALSE(fs::exists(ProgramFolder()));
}

TEST_F(SetupTest, ShortcutNeverWritesThroughAPlantedLink) {
    const std::string target = dir_ / "victim";
    WriteFile(target, "keep");
    fs::create_directories(home_ / "Desktop");
    // Opening the shortcut's path for writing would follow this link and overwrite the victim.
    fs::create_symlink(target, home_ / "Desktop/Orvane Kelvara.desktop");
    ASSERT_TRUE(plat::CreateShortcut("/bin/true", home_ / "Desktop/Orvane Kelvara.desktop", "d", "/"));
    EXPECT_EQ(ReadFile(target), "keep");
    // The unchanged victim alone would not show this: the link itself must have been replaced by a
    // real file.
    EXPECT_FALSE(fs::is_symlink(home_ / "Desktop/Orvane Kelvara.desktop"));
}

}  // namespace
