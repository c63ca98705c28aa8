#include "clients/dorvzezizavazorov_consumer/gui_link.h"

#include <unistd.h>

#include <mutex>

#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "gui_link";

void Pause100() { ::usleep(100 * 1000); }

bool LinkOpen(SentryContext& ctx) {
    return ctx.gui.presence.IsSet() && ctx.gui.quarantineLock.IsSet() && ctx.gui.incoming.IsSet();
}

bool DesktopRunning(SentryContext& ctx) {
    return ctx.gui.presence.IsSet() && ctx.gui.presence.OwnerRunning(PresenceRule::Desktop) == 1;
}

void Append(SentryContext& ctx, const std::string& message, const char* function) {
    MsLog(kSrc, function, QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = ctx.objects.toDesktop.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) {
        MsLog(kSrc, function, QPX_LOG_DEBUG, "GUI too busy to communicate!");
    } else if (r == ChannelResult::Done) {
        MsLog(kSrc, function, QPX_LOG_DEBUG, "Command sent to GUI: %s", ctx.objects.toDesktop.memory().Text().c_str());
    } else {
        MsLog(kSrc, function, QPX_LOG_ERROR, "Message to GUI dropped: the mailbox cannot take it.");
    }
}

}  // namespace

int OpenGUIInterface(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    if (!ctx.gui.presence.IsSet()) {
        const int ok = ctx.gui.presence.Open(names::kDesktopForZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!ctx.gui.quarantineLock.IsSet()) {
        const int ok = ctx.gui.quarantineLock.Open(names::kQuarantineFolderLock);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    if (!ctx.gui.incoming.IsSet()) {
        const int ok = ctx.gui.incoming.Open(names::kDesktopToZezizavAzorov);
        if (ok != 1) return 0;  // nothing to wait for
        Pause100();
    }
    return 1;
}

int CheckGUIInterface(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    return LinkOpen(ctx) && DesktopRunning(ctx) ? 1 : 0;
}

void CloseGUIInterface(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    ctx.gui.presence.Close();
    ctx.gui.quarantineLock.Close();
    ctx.gui.incoming.Close();
}

void SendGUIData(SentryContext& ctx, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    if (!ctx.gui.connected) return;
    if (!DesktopRunning(ctx)) {
        MsLog(kSrc, "SendGUIData", QPX_LOG_DEBUG, "GUI not running.");
        CloseGUIInterface(ctx);
        if (OpenGUIInterface(ctx) != 1 || !DesktopRunning(ctx)) return;
    }
    Append(ctx, message, "SendGUIData");
}

void SendGUIData_Thread(SentryContext& ctx, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    if (!ctx.gui.connected) return;
    if (!DesktopRunning(ctx)) {
        MsLog(kSrc, "SendGUIData_Thread", QPX_LOG_DEBUG, "GUI not running. Will not send anything.");
        return;
    }
    Append(ctx, message, "SendGUIData_Thread");
}

bool TakeGUIMailbox(SentryContext& ctx, std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(ctx.gui.lock);
    text.clear();
    if (!ctx.gui.incoming.IsSet()) return false;
    const ChannelResult r = ctx.gui.incoming.Take(text, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy) MsLog(kSrc, "TakeGUIMailbox", QPX_LOG_DEBUG, "GUI too busy to communicate!");
    return r == ChannelResult::Done;
}

int CurrentEnabledWhitelist(int quarantineDefault, bool whiteListExists) {
    return (quarantineDefault == 1 || (quarantineDefault == -1 && whiteListExists)) ? 1 : 0;
}

void SendGUIStatusMessages(SentryContext& ctx, const GuiStatus& s, bool withChecksums) {
    if (withChecksums) {
        SendGUIData(ctx, "WHITELIST_SERVER_CHECKSUM|" + s.serverChecksum + "|");
        SendGUIData(ctx, "WHITELIST_LOCAL_CHECKSUM|" + s.localChecksum + "|");
    }
    SendGUIData(ctx, "CURRENT_ENABLED_WHITELIST|" +
                         std::to_string(CurrentEnabledWhitelist(s.quarantineDefault, s.whiteListExists)) + "|");
    SendGUIData(ctx, "CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|" + std::to_string(s.guiAutoUpdateWhitelist ? 1 : 0) + "|");
    SendGUIData(ctx, "CURRENT_AUTO_UPDATER_RUNNING|" + std::to_string(s.autoUpdaterRunning ? 1 : 0) + "|");
}
