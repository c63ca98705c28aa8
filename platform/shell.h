// Shell facilities the setup programs use: the system folders, the user's
// shell folders (desktop, programs menu) as XDG folders, shortcuts as XDG
// ".desktop" files, and the package manager standing for the installer
// service. Tests point the package manager at a stub (KELVARA_PACKAGE_MANAGER)
// and the folders at a private machine (KELVARA_SYSROOT, HOME).
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat {

// "The Windows directory": $KELVARA_SYSROOT/var/lib/kelvara.
std::string GetWindowsDirectory();
// "The system directory", where services start: $KELVARA_SYSROOT/var/lib/kelvara/system.
std::string GetSystemDirectory();

struct ShellFolders {
    std::string desktop;   // $XDG_DESKTOP_DIR, else $HOME/Desktop
    std::string programs;  // ${XDG_DATA_HOME:-$HOME/.local/share}/applications
};
// FALSE when the user has no such folders (no HOME and no XDG settings).
BOOL ReadShellFolders(ShellFolders* folders);

// Writes a shortcut as an XDG entry at linkPath (never through a link): an
// application entry for a program, a link entry for a document.
BOOL CreateShortcut(const std::string& target, const std::string& linkPath, const std::string& description,
                    const std::string& workingFolder);

// Runs the package manager (dpkg, or $KELVARA_PACKAGE_MANAGER) with these
// arguments as an installer (RunInstaller) and waits; its exit code, 3010 for
// success with a restart needed, or -1 when it could not be run.
int RunPackageManager(const std::vector<std::string>& args);

// The Windows "shutdown" switches ("/" or "-", any case) as the commands
// that carry them out here, each an argument list:
//   /s, /r (/g): power off, restart after the delay /t N (seconds, default
//     30; "shutdown -P|-r -- +minutes [comment]", rounded up to whole
//     minutes), or at once with /t 0 ("systemctl poweroff|reboot");
//   /p: power off at once; /h: hibernate at once ("systemctl hibernate");
//   at once, /f ends what holds the machine up (--check-inhibitors=no),
//     otherwise an application's block inhibitor holds it (=yes);
//   /a: cancels a pending delayed shutdown ("shutdown -c");
//   /l: logs off the active graphical session of seat0 (loginctl);
//   /c TEXT: the comment, shown to logged-in users before a delayed one;
//   /d REASON is taken and has no counterpart; /e /o /i /hybrid /soft /fw
//   are ignored.
// Nothing is run for a request without an action, with another computer
// (/m), a missing or bad value, or any other word. The commands are
// systemctl, shutdown and loginctl (each replaced by $KELVARA_SHUTDOWN_PROGRAM, which then
// gets the program's name as its first argument). Waits; the exit code, or
// -1 when nothing was run or it could not be run.
int RunShutdownProgram(const std::vector<std::string>& windowsArgs);

}  // namespace plat
