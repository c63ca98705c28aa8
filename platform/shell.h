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
// arguments and waits; its exit code, or -1 when it could not be run.
int RunPackageManager(const std::vector<std::string>& args);

}  // namespace plat
