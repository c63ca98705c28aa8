// The agent's link to the desktop program: the agent's activity mutexes,
// linking to a running desktop program, sending it messages, polling its
// mailbox and executing its commands, watching whether it is still there,
// and unlinking.
//
// The main thread links, sends, polls and executes; the desktop watch thread
// only probes. Every probe of the desktop program's handles and every unlink
// happens under g_Check_GUI_MUTEX, an unlink also under
// g_MUTEX_AGENT_CloseGUIObjects, so no thread probes a handle being closed.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "channels/local_channels.h"
#include "support/worker_thread.h"

namespace kelvara::agent {

struct DesktopTimings {
    plat::DWORD checkLockWaitMs = 3000;    // the check lock before a probe or a mailbox read
    plat::DWORD mailboxWaitMs = 3000;      // the desktop program's mailbox
    plat::DWORD sendWaitMs = 180000;       // the agent's own mailbox
    plat::DWORD activityWaitMs = 180000;   // upload and download activity mutexes
    plat::DWORD linkPauseMs = 500;         // before the last presence probe of a link
    plat::DWORD watchPauseMs = 1000;       // between the watch thread's probes
};

// What the commands need from the rest of the agent.
struct DesktopServices {
    std::function<bool()> serverReady;  // node registered and connection complete
    std::string stagingListPath;        // g_agent_whitelist_path_new
    std::string liveListPath;           // g_agent_whitelist_path
    unsigned hashThreads = 0;           // list creation; 0 lets the walk choose
    // The agent's thread registry: the started watch keeps its stop there.
    WorkerThreads* threads = nullptr;
};

class DesktopLink {
public:
    void SetServices(DesktopServices s) { services_ = std::move(s); }
    void SetTimings(const DesktopTimings& t) { timings_ = t; }

    // Start-up: "Global\KVASOMS" owned for the agent's life, then the list
    // creation, upload and download mutexes. False when one could not be
    // made (the agent then goes on without a desktop link).
    bool CreateActivityMutexes();

    // 1 when linked to a running desktop program, else 0.
    int ConnectToRunningGUI();
    // The server accepted the connection: link and start the watch thread.
    void LinkOnAccept();
    // Main loop, while not linked: link and send the two checksum lines.
    void LinkFromMainLoop();
    bool Linked() const { return linked_ != 0; }

    // Appends a message to the agent's mailbox while linked.
    void SendGUIData(const std::string& message);
    // Idle turn, while linked: read the desktop program's mailbox and run
    // its commands.
    void PollMailbox();
    void ProcessGUIData(const std::string& copy);

    // The upload and download activity mutexes, which the list sync releases
    // when an exchange the desktop program started ends.
    ChannelMutex& UploadingListMutex() { return uploadingList_; }
    ChannelMutex& DownloadingListMutex() { return downloadingList_; }

    void CloseGUIObjects();
    // Exit: stops and joins the watch thread, unlinks, closes the agent's
    // own mailbox, presence and activity mutexes.
    void CloseAll();

private:
    void UnlinkUnderCheckLock();
    void Relink();
    bool ProbeGone();
    void CreateWhitelist();
    void UploadWhitelistCommand();
    void SendStateMessage(int type, bool enable);
    void WatchThread();

    DesktopServices services_;
    DesktopTimings timings_;
    std::atomic<int> linked_{0};      // g_connected_to_running_instance_gui
    WorkerThread watch_;              // its run flag is g_GUIEnabled
    // Created by the agent.
    ChannelMutex agentRuns_, creatingList_, uploadingList_, downloadingList_;
    Mailbox agentMailbox_;
    ChannelMutex agentPresence_;
    // Opened from the desktop program.
    ChannelMutex desktopPresence_;
    Mailbox desktopMailbox_;
};

DesktopLink& Desktop();

}  // namespace kelvara::agent
