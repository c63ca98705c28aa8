// The desktop program's settings and the paths derived from its start
// folder (the installation directory), built once at start-up and passed
// down to every part of the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvara::gui {

struct GuiConfig {
    std::string currentDir = "./";  // installation directory, with its final "/"
    std::string whitelistPath = "./agent_whitelist.txt";
    std::string whitelistNewPath = "./agent_whitelist_new_GUI.txt";
    std::string altWhitelistPath = "./agent_alt_whitelist.orv";
    std::string altWhitelistNewPath = "./agent_alt_whitelist_new_GUI.orv";
    std::string updatersPath = "./ms_software_updaters.ini";
    std::string baseUpdatersPath = "./ms_base_software_updaters.ini";
    std::string updatersNewPath = "./ms_base_software_updaters_new.ini";
    // Where the desktop user may not write the installation directory, the
    // three edit copies above go into this drop folder, and the sentry puts
    // them in place ("GUI_INSTALL_LIST").
    std::string dropDir = "./gui_drop/";
    bool installDirWritable = true;
    std::string quarantineDir = "../KVMSB/";  // with its final "/"

    // Addresses of the help pages (the user guide one also ends the idle
    // status bar text): the installation's defaults unless its settings file
    // names others.
    std::string userGuideUrl = "https://support.orvane.example/kelvara/guide";
    std::string onlineSupportUrl = "https://support.orvane.example/kelvara/helpdesk";

    std::chrono::milliseconds pollInterval{1000};    // peer poll thread
    std::chrono::milliseconds popupInterval{1000};   // pause after each pop-up
    std::chrono::milliseconds statusInterval{3000};  // status refresh
    std::chrono::milliseconds openPause{100};        // between the opens of a peer link
    std::chrono::milliseconds sentryRestoreWait{30000};  // one restore done by the sentry
    // Before the start-up question about a missing list: time for the poll
    // thread to link to a running agent first.
    std::chrono::milliseconds startQuestionDelay{3000};
};

// The desktop program's settings file in the installation directory, lines
// "USER_GUIDE=<address>" and "ONLINE_SUPPORT=<address>"; an address must
// start with "https://" or "http://". A missing file, key or unfit address
// leaves that default.
inline constexpr const char* kGuiSettingsFileName = "Orvane_Kelvara.ini";

// Builds the paths from a folder: backslashes become "/", a final "/" is
// added, and the quarantine folder is "KVMSB/" beside it (in its parent).
// The edit copies lie in the folder when this user may write it, else in
// its drop folder. The help addresses come from its settings file.
GuiConfig MakeGuiConfig(const std::string& folder);
// The same from the current directory; nullopt when it cannot be read.
std::optional<GuiConfig> GuiConfigFromCurrentDirectory();

}  // namespace kelvara::gui
