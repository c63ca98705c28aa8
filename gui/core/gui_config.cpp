/*
 * Turns the start folder into the full set of paths the desktop program works with, then reads the
 * two help addresses from the settings file there. The folder is first brought to one form, since
 * the paths are built by plain appending. Whether this user may write it then decides where the
 * three edit copies go.
 */
#include "gui/core/gui_config.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include "support/folder_path.h"

#include "lists/desktop_drop.h"
#include "lists/list_files.h"

namespace kelvara::gui {

namespace {

constexpr std::size_t kMaxSettingsLine = 2048;

bool WebAddress(std::string_view v) { return v.rfind("https://", 0) == 0 || v.rfind("http://", 0) == 0; }

// A later fitting line for the same key replaces an earlier one, while an unfit line leaves the
// value that stands.
void ReadHelpAddresses(const std::string& path, GuiConfig& c) {
    const struct {
        std::string_view key;
        std::string* value;
    } keys[] = {{"USER_GUIDE=", &c.userGuideUrl}, {"ONLINE_SUPPORT=", &c.onlineSupportUrl}};
    lists::ForEachFileLine(path, kMaxSettingsLine, [&](std::string_view line) {
        for (const auto& k : keys) {
            if (line.rfind(k.key, 0) != 0) continue;
            const std::string_view v = line.substr(k.key.size());
            if (WebAddress(v) && v.find_first_of(" \t") == std::string_view::npos) *k.value = std::string(v);
        }
        return true;
    });
}

}  // namespace

GuiConfig MakeGuiConfig(const std::string& folder) {
    std::string dir = folder;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    dir = WithFinalSlash(std::move(dir));
    GuiConfig c;
    c.currentDir = dir;
    c.whitelistPath = dir + "agent_whitelist.txt";
    c.altWhitelistPath = dir + "agent_alt_whitelist.orv";
    c.updatersPath = dir + "ms_software_updaters.ini";
    c.baseUpdatersPath = dir + "ms_base_software_updaters.ini";
    c.dropDir = dir + lists::kDesktopDropFolder + "/";
    // Both rights are needed because renaming a copy over a live list changes the directory's
    // entries.
    c.installDirWritable = ::access(dir.c_str(), W_OK | X_OK) == 0;
    const std::string& copies = c.installDirWritable ? dir : c.dropDir;
    c.whitelistNewPath = copies + lists::DropKindOf(lists::DropKind::White).dropName;
    c.altWhitelistNewPath = copies + lists::DropKindOf(lists::DropKind::Alt).dropName;
    c.updatersNewPath = copies + lists::DropKindOf(lists::DropKind::Updaters).dropName;
    // The parent of the installation directory holds the quarantine folder.
    std::string parent = dir.substr(0, dir.size() - 1);
    // For "/a/b/" the text is now "/a/b", the last slash is at 2 and the parent becomes "/a/",
    // giving "/a/KVMSB/". For "./" no slash is left, so "../" is used.
    const auto slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string("../") : parent.substr(0, slash + 1);
    c.quarantineDir = parent + "KVMSB/";
    ReadHelpAddresses(dir + kGuiSettingsFileName, c);
    return c;
}

std::optional<GuiConfig> GuiConfigFromCurrentDirectory() {
    const std::optional<std::string> folder = CurrentFolder();
    if (!folder) return std::nullopt;
    return MakeGuiConfig(*folder);
}

}  // namespace kelvara::gui
