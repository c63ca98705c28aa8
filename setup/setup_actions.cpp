/*
 * Carries out the install and the uninstall as fixed sequences of steps, with the windows kept
 * outside. Both first stop the running programs, then call the package manager, then handle what
 * the package does not contain: the agreement file, the uninstaller copy and the shortcuts. They
 * share the path helpers and FindShortcutPlaces, so removal looks where installation wrote. A
 * change to a place or a link name therefore affects both directions.
 */
#include "setup/setup_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sysroot.h"

namespace kelvara::setup {

namespace fs = std::filesystem;

namespace {

// File names inside the installation directory, in the order in which they are killed.
constexpr const char* kProtectionPrograms[] = {"brandelusb", "brandelgate", "brandel"};

// One place for three uses: the target of the copy, the target of the uninstall shortcut, and the
// file the uninstaller compares itself with.
std::string SystemProgramCopy() { return plat::GetSystemDirectory() + "/" + kRemoverProgram; }

void WriteAgreementFile(const std::string& text) {
    const std::string path = AgreementDocument();
    const std::string tmp = path + ".kvtmp";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A short write counts as failure, so a truncated agreement is not renamed into place.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// The uninstaller goes where the uninstall shortcut points.
void CopyUninstaller(const std::string& installerDir) {
    const std::string target = SystemProgramCopy();
    if (!plat::EnsureDir(plat::GetSystemDirectory(), 0755)) return;
    std::error_code ec;
    // Removing first makes the copy a new file. Copying over the old one would follow a symbolic
    // link there, or fail while that program is running.
    fs::remove(target, ec);
    fs::copy_file(installerDir + "/" + kRemoverProgram, target, fs::copy_options::overwrite_existing, ec);
}

void CreateShortcutsAndLaunch(Prompter& prompter) {
    const std::string install = InstallationDirectory();
    const std::string program = install + "/" + kDesktopProgram;
    const ShortcutPlaces places = FindShortcutPlaces();
    // Cuts the link's file name off to get its folder: "/d/Orvane Kelvara.desktop" gives "/d". A
    // slash is always present because FindShortcutPlaces adds one.
    plat::EnsureDir(places.desktopLink.substr(0, places.desktopLink.rfind('/')), 0755);
    plat::CreateShortcut(program, places.desktopLink, "Orvane Kelvara", install);
    std::error_code ec;
    fs::create_directories(places.startMenu, ec);
    // A symbolic link is refused so that the shortcuts do not land in a folder elsewhere.
    if (fs::is_directory(places.startMenu) && !fs::is_symlink(places.startMenu)) {
        // The indexes rely on the order of kStartMenuLinks; reordering that array would put these
        // targets under the wrong names.
        plat::CreateShortcut(program, places.startMenu + "/" + kStartMenuLinks[0], "Run Kelvara", install);
        plat::CreateShortcut(AgreementDocument(), places.startMenu + "/" + kStartMenuLinks[1],
                             "Read End-User License Agreement", install);
        plat::CreateShortcut(SystemProgramCopy(), places.startMenu + "/" + kStartMenuLinks[2], "Uninstall Kelvara",
                             plat::GetSystemDirectory());
    }
    // Returns only when the user has closed the message, so the program starts after that.
    prompter.Inform(kInstallCaption,
                    "The installation of Kelvara has finished.\n\nKelvara will run after OK is selected.");
    if (chdir(install.c_str()) != 0) {
        prompter.Inform(kInstallCaption, "Can not run Kelvara.\nError:  " + std::to_string(errno));
        return;
    }
    plat::SpawnOptions o;
    o.workingDirectory = install;
    o.newSession = true;
    plat::ChildProcess child = plat::Spawn({program}, o);
    child.Detach();
}

}  // namespace

std::string ProgramFolder() { return plat::SysPath("/opt/Orvane"); }
std::string InstallationDirectory() { return ProgramFolder() + "/TallowmereAgent"; }
std::string AgreementDocument() { return InstallationDirectory() + "/agent_terms_of_agree.txt"; }

// Blocks the calling thread, which is the window's own thread when called from the OK or Yes
// button.
void DefaultPause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pauses come whether or not anything was running: 3 x 1000 ms plus 2000 ms, so 5 seconds with
// DefaultPause. SIGKILL cannot be caught, so the programs get no chance to save or clean up.
void StopRunningPrograms(const Pause& pause) {
    const std::string install = InstallationDirectory();
    for (const char* name : kProtectionPrograms) {
        plat::KillProcessesByImagePath(install + "/" + name, SIGKILL);
        pause(1000);
    }
    plat::KillProcessesByImagePath(install + "/" + kDesktopProgram, SIGKILL);
    pause(2000);
}

ShortcutPlaces FindShortcutPlaces() {
    plat::ShellFolders folders;
    // When the folders cannot be read, both places are derived from the Windows directory instead,
    // for example "<windows>/Desktop/Orvane Kelvara.desktop".
    if (!plat::ReadShellFolders(&folders)) {
        const std::string windows = plat::GetWindowsDirectory();
        folders.desktop = windows + "/Desktop";
        folders.programs = windows + "/Start Menu/Programs";
    }
    return {folders.desktop + "/Orvane Kelvara.desktop", folders.programs + "/Orvane Kelvara"};
}

// NotAgreed and Declined return before anything is touched. PackageFailed comes after the programs
// were stopped, and this function does not start them again.
InstallOutcome RunInstallSequence(bool agreed, const std::string& installerDir, const std::string& agreementText,
                                  Prompter& prompter, const Pause& pause) {
    if (!agreed) return InstallOutcome::NotAgreed;
    if (!prompter.AskYesNo(kInstallCaption, "Kelvara can only be installed by a user with administrative rights.\n\n"
                                            "Would you like to continue?\n\n"))
        return InstallOutcome::Declined;
    StopRunningPrograms(pause);
    const int code = plat::RunPackageManager({"-i", installerDir + "/" + kPackageFile});
    // The restart code means the package is installed, so it must not be treated as a failure.
    if (code != 0 && code != plat::kExitSuccessRestartRequired) {
        prompter.Error(kInstallCaption, "Kelvara failed to install.  Check your user installation rights.");
        return InstallOutcome::PackageFailed;
    }
    // Has to follow the package step: WriteAgreementFile does not create the installation
    // directory.
    WriteAgreementFile(agreementText);
    CopyUninstaller(installerDir);
    CreateShortcutsAndLaunch(prompter);
    return InstallOutcome::Installed;
}

void RunUninstallSequence(const std::string& selfPath, Prompter& prompter, const Pause& pause) {
    StopRunningPrograms(pause);
    plat::RunPackageManager({"--purge", kPackageName});

    const ShortcutPlaces places = FindShortcutPlaces();
    std::error_code ec;
    fs::remove(places.desktopLink, ec);
    if (fs::is_directory(places.startMenu) && !fs::is_symlink(places.startMenu)) {
        // Only the known link names are deleted, so anything else in the folder survives and keeps
        // the folder itself in place.
        for (const char* link : kStartMenuLinks) fs::remove(places.startMenu + "/" + link, ec);
        fs::remove(places.startMenu, ec);  // only when empty
    }

    // The purge took the package's files and all the system wrote; what the
    // installer added goes, and the folders only when nothing else is left.
    fs::remove(AgreementDocument(), ec);
    // Inner folders come first, because the program folder can be empty only after they are gone.
    // fs::remove does not delete a folder that still has content; the error goes to ec and the
    // loop continues.
    for (const std::string& folder : {InstallationDirectory(), ProgramFolder() + "/KVMSB", ProgramFolder()})
        if (!fs::is_symlink(folder, ec)) fs::remove(folder, ec);
    for (const char* log : {"Orvane_Service_KV_Agent.log", "orvane_logfile_err.txt", "orvane_logfile.txt"})
        fs::remove(plat::GetSystemDirectory() + "/" + log, ec);

    prompter.Inform(kUninstallCaption, "Kelvara has been removed from this computer.");
    // The copy we run from stays; another one goes.
    const std::string copy = SystemProgramCopy();
    // Comparing resolved paths makes a start through a symbolic link count as the same file.
    // weakly_canonical also accepts a path that does not exist, such as a copy already gone.
    if (fs::weakly_canonical(selfPath, ec) != fs::weakly_canonical(copy, ec)) fs::remove(copy, ec);
}

}  // namespace kelvara::setup
