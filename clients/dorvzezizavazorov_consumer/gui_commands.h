// The desktop program's commands to the sentry, taken from its mailbox: the
// text is split at "|" and every non-empty field that is a command word is
// carried out and answered ("WORD|0|" success, "WORD|1|" failure).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/install_window_port.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/desktop_drop.h"

// How the commands put a new updaters file in place without knowing the
// updaters.
struct UpdatersFilePort {
    std::function<void()> closeFile;  // lets go of the file before it is replaced
    std::function<void()> load;       // loads it again
};

// What the commands are handed.
struct GuiCommandLinks {
    // Its quarantineDefault follows the desktop program's switch.
    kelvara::zezizav::ZezizavConfig& config;
    kelvara::zezizav::SentryLists& lists;
    const kelvara::zezizav::QuarantineSettings& quarantine;
    // The quarantine folder lock shared with the desktop program.
    kelvara::ChannelMutex& quarantineLock;
    // The answers, to the desktop program.
    std::function<void(const std::string&)> toDesktop;
    const InstallWindowPort& installWindows;
    UpdatersFilePort updaters;
};

// "GUI_UNQUARANTINE_FILE|name|" restores a quarantine file of this program
// for a desktop user who may not write the folder it came from.
// "GUI_INSTALL_LIST|kind|" (WHITE, ALT or UPDATERS) installs the desktop
// program's edit copy of that list from the drop folder, for a desktop user
// who may not write the installation directory.
class GuiCommands {
public:
    explicit GuiCommands(GuiCommandLinks links) : links_(std::move(links)) {}

    // Handles every command of one mailbox text in order. `command` receives
    // the last of ENABLE_WHITELIST, DISABLE_WHITELIST,
    // ENABLE_AUTO_UPDATE_WHITELIST and DISABLE_AUTO_UPDATE_WHITELIST handled.
    void Process(std::string_view text, std::string& command);

private:
    GuiCommandLinks links_;
};

// The desktop program stages a new updaters list in this file of the
// installation directory (or of its drop folder).
inline constexpr const char* kDesktopUpdatersStagingFile =
    kelvara::lists::DropKindOf(kelvara::lists::DropKind::Updaters).dropName;
// The new updaters file must be that staging file, a regular file.
bool AcceptableUpdatersFile(const kelvara::zezizav::ZezizavConfig& cfg, const std::string& path);
