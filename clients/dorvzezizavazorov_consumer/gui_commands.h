// The desktop program's commands to the sentry, taken from its mailbox: the
// text is split at "|" and every non-empty field that is a command word is
// carried out and answered ("WORD|0|" success, "WORD|1|" failure).
#pragma once

#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/desktop_drop.h"

// "GUI_UNQUARANTINE_FILE|name|" restores a quarantine file of this program
// for a desktop user who may not write the folder it came from.
// "GUI_INSTALL_LIST|kind|" (WHITE, ALT or UPDATERS) installs the desktop
// program's edit copy of that list from the drop folder, for a desktop user
// who may not write the installation directory.
//
// Handles every command of one mailbox text in order. `command` receives
// the last of ENABLE_WHITELIST, DISABLE_WHITELIST,
// ENABLE_AUTO_UPDATE_WHITELIST and DISABLE_AUTO_UPDATE_WHITELIST handled.
void ProcessGUIData(SentryContext& ctx, std::string_view text, std::string& command);

// The desktop program stages a new updaters list in this file of the
// installation directory (or of its drop folder).
inline constexpr const char* kDesktopUpdatersStagingFile =
    kelvara::lists::DropKindOf(kelvara::lists::DropKind::Updaters).dropName;
// The new updaters file must be that staging file, a regular file.
bool AcceptableUpdatersFile(const kelvara::zezizav::ZezizavConfig& cfg, const std::string& path);
