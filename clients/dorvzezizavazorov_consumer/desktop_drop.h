// The drop folder in the installation directory, through which a desktop
// user who may not write that directory hands the sentry an edited list, and
// the checked install of such a list over the live file. The group gets
// write access to the drop folder only; what lands in the installation
// directory is always written by the sentry itself.
#pragma once

#include <string>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

#include "lists/desktop_drop.h"

// Start-up: makes the drop folder, or takes the one there, through the
// installation directory's descriptor without following a link (anything but
// a plain folder in its place is refused and left alone); sets it to
// root:kelvara 01770 when that group exists (members may add files but not
// remove each other's), else root 0700; and empties it of what earlier
// desktop runs left. False when it cannot be used.
bool PrepareDesktopDropFolder(const kelvara::zezizav::ZezizavConfig& cfg);

enum class DropInstall {
    Installed,
    Refused,  // the drop file or folder failed a check; nothing changed
    Failed,   // writing or renaming failed; the live file is as it was
};
const char* DropInstallText(DropInstall result);

// Installs the desktop program's edit copy of `kind` over the live file
// `livePath` of the installation directory. The copy must be a regular file
// in the drop folder (reached without links), with one link, owned by a user
// other than the sentry's own (the root desktop program renames its copies
// itself), of at most kind.maxBytes, and well formed for its kind. Its bytes
// are read once and written into a new file of the installation directory,
// synced, given the live file's owner, group and mode (group "kelvara" may
// read it when others may not), and renamed over the live file. The drop
// file is removed whatever the outcome.
DropInstall InstallDesktopDrop(const kelvara::zezizav::ZezizavConfig& cfg, const kelvara::lists::DropKindInfo& kind,
                               const std::string& livePath);
