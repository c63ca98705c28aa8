/*
 * Links the sentry to the desktop program through named shared objects and passes text messages
 * both ways. Open attaches to the presence mutex, the quarantine folder lock and the incoming
 * mailbox in turn; the senders test presence before appending to the outgoing mailbox, which is
 * handed in and neither opened nor closed here. Senders do nothing until SetConnected has stored a
 * non-zero value, as Open does not set it. The lock is recursive because Send calls Close and Open
 * while holding it.
 */
#include "clients/dorvzezizavazorov_consumer/gui_link.h"

#include <unistd.h>

#include <mutex>

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "gui_link";

void Pause100() { ::usleep(100 * 1000); }

}  // namespace

bool GuiLink::LinkOpen() const { return presence_.IsSet() && quarantineLock_.IsSet() && incoming_.IsSet(); }

// Only a result of 1 counts as running; every other result is treated as gone.
bool GuiLink::DesktopRunning() {
    return presence_.IsSet() && presence_.OwnerRunning(PresenceRule::Desktop) == 1;
}

void GuiLink::Append(const std::string& message, const char* function) {
    MsLog(kSrc, function, QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = toDesktop_.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) {
        // The message is not kept or retried, and the caller is not told.
        MsLog(kSrc, function, QPX_LOG_DEBUG, "GUI too busy to communicate!");
    } else if (r == ChannelResult::Done) {
        MsLog(kSrc, function, QPX_LOG_DEBUG, "Command sent to GUI: %s", toDesktop_.memory().Text().c_str());
    } else {
        MsLog(kSrc, function, QPX_LOG_ERROR, "Message to GUI dropped: the mailbox cannot take it.");
    }
}

// A failure keeps what is already open, so the next call resumes at the missing object. Opening
// all three sleeps 300 ms in total with the lock held, and senders wait meanwhile.
int GuiLink::Open() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!presence_.IsSet()) {
        const int ok = presence_.Open(names::kDesktopForZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!quarantineLock_.IsSet()) {
        const int ok = quarantineLock_.Open(names::kQuarantineFolderLock);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!incoming_.IsSet()) {
        const int ok = incoming_.Open(names::kDesktopToZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    return 1;
}

int GuiLink::Check() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return LinkOpen() && DesktopRunning() ? 1 : 0;
}

void GuiLink::Close() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    presence_.Close();
    quarantineLock_.Close();
    incoming_.Close();
}

void GuiLink::Send(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!connected_) return;
    if (!DesktopRunning()) {
        MsLog(kSrc, "SendGUIData", QPX_LOG_DEBUG, "GUI not running.");
        // Open skips handles that are still set, so all are closed first to get fresh ones. If the
        // relink fails the message is dropped, and connected_ stays as it was.
        Close();
        if (Open() != 1 || !DesktopRunning()) return;
    }
    Append(message, "SendGUIData");
}

void GuiLink::SendFromThread(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!connected_) return;
    if (!DesktopRunning()) {
        MsLog(kSrc, "SendGUIData_Thread", QPX_LOG_DEBUG, "GUI not running. Will not send anything.");
        return;
    }
    Append(message, "SendGUIData_Thread");
}

bool GuiLink::TakeMailbox(std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Cleared first, so a false return never leaves the caller with old commands.
    text.clear();
    if (!incoming_.IsSet()) return false;
    const ChannelResult r = incoming_.Take(text, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) MsLog(kSrc, "TakeGUIMailbox", QPX_LOG_DEBUG, "GUI too busy to communicate!");
    return r == ChannelResult::Done;
}

// At -1 an existing list gives 1 and a missing one 0; at 0 the result is 0 even when the list
// exists.
int CurrentEnabledWhitelist(int quarantineDefault, bool whiteListExists) {
    return (quarantineDefault == 1 || (quarantineDefault == -1 && whiteListExists)) ? 1 : 0;
}

void GuiLink::SendStatusMessages(const GuiStatus& s, bool withChecksums) {
    if (withChecksums) {
        Send("WHITELIST_SERVER_CHECKSUM|" + s.serverChecksum + "|");
        Send("WHITELIST_LOCAL_CHECKSUM|" + s.localChecksum + "|");
    }
    Send("CURRENT_ENABLED_WHITELIST|" + std::to_string(CurrentEnabledWhitelist(s.quarantineDefault, s.whiteListExists)) +
         "|");
    Send("CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|" + std::to_string(s.guiAutoUpdateWhitelist ? 1 : 0) + "|");
    Send("CURRENT_AUTO_UPDATER_RUNNING|" + std::to_string(s.autoUpdaterRunning ? 1 : 0) + "|");
}
