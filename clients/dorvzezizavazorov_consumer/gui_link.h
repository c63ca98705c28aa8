// The sentry's link to the desktop program: the desktop program's objects it
// opens, the presence test, the senders that append to its mailbox to the
// desktop program, and the reading of the desktop program's commands.
#pragma once

#include <mutex>
#include <string>

#include "channels/local_channels.h"

// What the desktop program is told when the link opens.
struct GuiStatus {
    std::string serverChecksum;  // list checksums last received from the agent
    std::string localChecksum;
    int quarantineDefault = -1;
    bool whiteListExists = false;
    bool guiAutoUpdateWhitelist = false;
    bool autoUpdaterRunning = false;
};

// 1 when quarantining is on (default 1, or -1 while the list file exists).
int CurrentEnabledWhitelist(int quarantineDefault, bool whiteListExists);

class GuiLink {
public:
    // `toDesktop`: the sentry's own mailbox to the desktop program.
    explicit GuiLink(kelvara::Mailbox& toDesktop) : toDesktop_(toDesktop) {}
    GuiLink(const GuiLink&) = delete;
    GuiLink& operator=(const GuiLink&) = delete;

    // Opens what is not yet open, 100 ms apart; 1 when all is open.
    int Open();
    // 1 while every handle is open and the desktop program holds its presence
    // mutex; a free or abandoned mutex means it is gone.
    int Check();
    void Close();

    // 1 while the link is open (main thread).
    int connected() const { return connected_; }
    void SetConnected(int connected) { connected_ = connected; }

    // Appends one message to the mailbox to the desktop program (1,000 ms bound
    // on its lock). A desktop program found gone is relinked once.
    void Send(const std::string& message);
    // The same for worker threads: a desktop program found gone drops the
    // message and leaves the link state alone.
    void SendFromThread(const std::string& message);

    // Takes and empties the desktop program's mailbox (1,000 ms bound on its
    // lock). False when the lock was not obtained or the link is not open.
    bool TakeMailbox(std::string& text);

    // "WHITELIST_SERVER_CHECKSUM|", "WHITELIST_LOCAL_CHECKSUM|" (withChecksums),
    // "CURRENT_ENABLED_WHITELIST|", "CURRENT_AUTO_UPDATE_ENABLED_WHITELIST|",
    // "CURRENT_AUTO_UPDATER_RUNNING|".
    void SendStatusMessages(const GuiStatus& status, bool withChecksums);

    // "Global\KelvaraQSMMS", the quarantine folder lock the desktop program shares.
    kelvara::ChannelMutex& quarantineLock() { return quarantineLock_; }

private:
    bool LinkOpen() const;
    bool DesktopRunning();
    void Append(const std::string& message, const char* function);

    kelvara::Mailbox& toDesktop_;
    kelvara::ChannelMutex presence_;        // "Global\KelvaraSMMS", desktop presence
    kelvara::ChannelMutex quarantineLock_;  // "Global\KelvaraQSMMS", quarantine folder lock
    // Commands from the desktop program ("Global\KelvaraMMMS", "Global\GUISMMMS").
    kelvara::Mailbox incoming_;
    int connected_ = 0;  // 1 while the link is open
    // Serialises every use of the link's handles: the main loop opens,
    // checks and closes them while worker threads send.
    std::recursive_mutex lock_;
};
