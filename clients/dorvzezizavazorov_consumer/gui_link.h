// The sentry's link to the desktop program: the desktop program's objects it
// opens, the presence test, the senders that append to its mailbox to the
// desktop program, and the reading of the desktop program's commands.
#pragma once

#include <string>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"

// Opens what is not yet open, 100 ms apart; 1 when all is open.
int OpenGUIInterface(SentryContext& ctx);
// 1 while every handle is open and the desktop program holds its presence
// mutex; a free or abandoned mutex means it is gone.
int CheckGUIInterface(SentryContext& ctx);
void CloseGUIInterface(SentryContext& ctx);

// Appends one message to the mailbox to the desktop program (1,000 ms bound
// on its lock). A desktop program found gone is relinked once.
void SendGUIData(SentryContext& ctx, const std::string& message);
// The same for worker threads: a desktop program found gone drops the
// message and leaves the link state alone.
void SendGUIData_Thread(SentryContext& ctx, const std::string& message);

// Takes and empties the desktop program's mailbox (1,000 ms bound on its
// lock). False when the lock was not obtained or the link is not open.
bool TakeGUIMailbox(SentryContext& ctx, std::string& text);

// What the desktop program is told when the link opens.
struct GuiStatus {
    std::string serverChecksum;  // list checksums last received from the agent
    std::string localChecksum;
    int quarantineDefault = -1;
    bool whiteListExists = false;
    bool guiAutoUpdateWhitelist = false;
    bool autoUpdaterRunning = false;
};
// "WHITELIST_SERVER_CHECKSUM|", "WHITELIST_LOCAL_CHECKSUM|" (withChecksums),
// "CURRENT_ENABLED_WHITELIST|", "CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|",
// "CURRENT_AUTO_UPDATER_RUNNING|".
void SendGUIStatusMessages(SentryContext& ctx, const GuiStatus& status, bool withChecksums);
// 1 when quarantining is on (default 1, or -1 while the list file exists).
int CurrentEnabledWhitelist(int quarantineDefault, bool whiteListExists);
