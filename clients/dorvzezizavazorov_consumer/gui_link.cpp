#include "clients/dorvzezizavazorov_consumer/gui_link.h"

#include <unistd.h>

#include <mutex>

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "gui_link";

// Serialises every use of the desktop link's handles: the main loop opens,
// checks and closes them while worker threads send.
std::recursive_mutex g_gui_link_lock;

void Pause100() { ::usleep(100 * 1000); }

bool LinkOpen() {
    return g_GUIMS_MUTEX.IsSet() && g_GUIMS_QUARANTINE_MUTEX.IsSet() && g_gui_incoming_mailbox.IsSet();
}

bool DesktopRunning() {
    return g_GUIMS_MUTEX.IsSet() && g_GUIMS_MUTEX.OwnerRunning(PresenceRule::Desktop) == 1;
}

void Append(const std::string& message, const char* function) {
    MsLog(kSrc, function, QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = g_gui_outgoing_mailbox.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) {
        MsLog(kSrc, function, QPX_LOG_DEBUG, "GUI too busy to communicate!");
    } else if (r == ChannelResult::Done) {
        MsLog(kSrc, function, QPX_LOG_DEBUG, "Command sent to GUI: %s", g_gui_outgoing_mailbox.memory().Text().c_str());
    } else {
        MsLog(kSrc, function, QPX_LOG_ERROR, "Message to GUI dropped: the mailbox cannot take it.");
    }
}

}  // namespace

ChannelMutex g_GUIMS_MUTEX;
ChannelMutex g_GUIMS_QUARANTINE_MUTEX;
Mailbox g_gui_incoming_mailbox;
int g_connected_to_running_instance_gui = 0;

int OpenGUIInterface() {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    if (!g_GUIMS_MUTEX.IsSet()) {
        const int ok = g_GUIMS_MUTEX.Open(names::kDesktopForZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!g_GUIMS_QUARANTINE_MUTEX.IsSet()) {
        const int ok = g_GUIMS_QUARANTINE_MUTEX.Open(names::kQuarantineFolderLock);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!g_gui_incoming_mailbox.IsSet()) {
        const int ok = g_gui_incoming_mailbox.Open(names::kDesktopToZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    return 1;
}

int CheckGUIInterface() {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    return LinkOpen() && DesktopRunning() ? 1 : 0;
}

void CloseGUIInterface() {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    g_GUIMS_MUTEX.Close();
    g_GUIMS_QUARANTINE_MUTEX.Close();
    g_gui_incoming_mailbox.Close();
}

void SendGUIData(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    if (!g_connected_to_running_instance_gui) return;
    if (!DesktopRunning()) {
        MsLog(kSrc, "SendGUIData", QPX_LOG_DEBUG, "GUI not running.");
        CloseGUIInterface();
        if (OpenGUIInterface() != 1 || !DesktopRunning()) return;
    }
    Append(message, "SendGUIData");
}

void SendGUIData_Thread(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    if (!g_connected_to_running_instance_gui) return;
    if (!DesktopRunning()) {
        MsLog(kSrc, "SendGUIData_Thread", QPX_LOG_DEBUG, "GUI not running. Will not send anything.");
        return;
    }
    Append(message, "SendGUIData_Thread");
}

bool TakeGUIMailbox(std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(g_gui_link_lock);
    text.clear();
    if (!g_gui_incoming_mailbox.IsSet()) return false;
    const ChannelResult r = g_gui_incoming_mailbox.Take(text, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) MsLog(kSrc, "TakeGUIMailbox", QPX_LOG_DEBUG, "GUI too busy to communicate!");
    return r == ChannelResult::Done;
}

int CurrentEnabledWhitelist(int quarantineDefault, bool whiteListExists) {
    return (quarantineDefault == 1 || (quarantineDefault == -1 && whiteListExists)) ? 1 : 0;
}

void SendGUIStatusMessages(const GuiStatus& s, bool withChecksums) {
    if (withChecksums) {
        SendGUIData("WHITELIST_SERVER_CHECKSUM|" + s.serverChecksum + "|");
        SendGUIData("WHITELIST_LOCAL_CHECKSUM|" + s.localChecksum + "|");
    }
    SendGUIData("CURRENT_ENABLED_WHITELIST|" +
                std::to_string(CurrentEnabledWhitelist(s.quarantineDefault, s.whiteListExists)) + "|");
    SendGUIData("CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|" + std::to_string(s.guiAutoUpdateWhitelist ? 1 : 0) + "|");
    SendGUIData("CURRENT_AUTO_UPDATER_RUNNING|" + std::to_string(s.autoUpdaterRunning ? 1 : 0) + "|");
}
