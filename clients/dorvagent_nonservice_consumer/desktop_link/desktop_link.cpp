/*
 * Links the agent to the desktop program through named mutexes and two mailboxes, and runs the
 * commands that arrive. CreateActivityMutexes must succeed before ConnectToRunningGUI can link;
 * LinkOnAccept, LinkFromMainLoop and Relink build on the latter and unlink when it fails.
 * PollMailbox takes text and passes it to ProcessGUIData, whose commands answer through
 * SendGUIData. The watch thread shares linked_ and the desktop program's handles with the main
 * thread, and closes those handles under the check lock when their owner is gone.
 */
#include "clients/dorvagent_nonservice_consumer/desktop_link/desktop_link.h"

#include <cstdio>
#include <ctime>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "channels/agent_utils.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_creation.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "lists/list_files.h"
#include "platform/clock.h"

namespace kelvara::agent {

namespace {

// Names for the failure log, in the same order as the mutexes array in CreateActivityMutexes.
constexpr const char* kTable[] = {"g_TheAgentOthers_MUTEX", "g_TheAgentOthers_AUDIT_MUTEX",
                                  "g_TheAgentOthers_UPLOAD_WHITELIST_MUTEX",
                                  "g_TheAgentOthers_DOWNLOAD_WHITELIST_MUTEX"};

// One of the two in-process locks, taken for at most waitMs and released on
// scope exit. An unset handle is never obtained.
class InProcessLock {
public:
    InProcessLock(plat::Handle h, plat::DWORD waitMs) : h_(h) {
        if (!h_) return;
        const plat::DWORD r = plat::WaitForSingleObject(h_, waitMs);
        // An abandoned mutex still passes to the waiter, so it counts as held and has to be
        // released.
        held_ = r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED;
    }
    ~InProcessLock() {
        if (held_) plat::ReleaseMutex(h_);
    }
    // A copy would release the same mutex a second time.
    InProcessLock(const InProcessLock&) = delete;
    InProcessLock& operator=(const InProcessLock&) = delete;
    bool held() const { return held_; }

private:
    plat::Handle h_;
    bool held_ = false;
};

// "%d|%d|%ld" with the type, the node and the next internal sequence number,
// then `tail`; logged before it is enciphered and published.
void SendSequenced(const char* fn, int type, const std::string& tail = {}) {
    const long seq = static_cast<long>(Session().NextSequence());
    // With node 7 and sequence 12, type 104 gives "104|7|12"; a tail of "|0|1" is appended as it
    // stands.
    const std::string text =
        std::to_string(type) + "|" + std::to_string(Session().nodeId.load()) + "|" + std::to_string(seq) + tail;
    AgentLog(fn, text);
    PublishMessage(PubTopic::Control, text);
}

}  // namespace

DesktopLink& Desktop() {
    static DesktopLink link;
    return link;
}

bool DesktopLink::CreateActivityMutexes() {
    ChannelMutex* const mutexes[] = {&agentRuns_, &creatingList_, &uploadingList_, &downloadingList_};
    const char* const names[] = {names::kAgentRuns, names::kAgentCreatingList, names::kAgentUploadingList,
                                 names::kAgentDownloadingList};
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        // A repeated call retries only the mutexes that are still unset, and one failure does not
        // keep the others from being tried.
        if (mutexes[i]->IsSet()) continue;
        // Only the first mutex is owned from the start; the other three are taken while their
        // activity runs.
        if (!mutexes[i]->Create(names[i], /*initialOwner=*/i == 0)) {
            AgentLog("main", std::string("Agent will not communicate with GUI. CreateMutex failed: ") + kTable[i]);
            all = false;
        }
    }
    return all;
}

// Each object is created or opened only while unset, so a later attempt goes on from what is
// already there. On 0 the desktop program's handles may still be open; every caller then unlinks
// to close them.
int DesktopLink::ConnectToRunningGUI() {
    const char* fn = "ConnectToRunningGUI";
    if (!agentRuns_.IsSet() || !creatingList_.IsSet() || !uploadingList_.IsSet() || !downloadingList_.IsSet())
        return 0;
    if (!agentMailbox_.IsSet() && !agentMailbox_.Create(names::kAgentToDesktop)) {
        // failed() is tested for null before a string is built from it; its name tells whether the
        // mutex or the memory failed.
        AgentLog(fn, agentMailbox_.failed() && std::string(agentMailbox_.failed()) == names::kAgentToDesktop.mutex
                         ? "CreateMutex failed: g_AgentCommandGUIMem_MUTEX."
                         : "Error creating g_hAgentOutgoingGUIMemory.");
        return 0;
    }
    if (!agentPresence_.IsSet()) {
        AgentLog(fn, "Before CreateMutex: g_TheAgentGUI_MUTEX");
        if (!agentPresence_.CreatePresence(names::kAgentForDesktop)) {
            AgentLog(fn, "Agent will not communicate with GUI. CreateMutex failed: g_TheAgentGUI_MUTEX");
            return 0;
        }
    }
    {
        InProcessLock check(g_Check_GUI_MUTEX, timings_.checkLockWaitMs);
        if (check.held() && !desktopPresence_.IsSet()) desktopPresence_.Open(names::kDesktopForAgent);
    }
    if (!desktopPresence_.IsSet()) return 0;
    {
        InProcessLock check(g_Check_GUI_MUTEX, timings_.checkLockWaitMs);
        // An open presence object does not prove that its owner still runs, hence the probe. Not
        // getting the check lock in time counts as not running.
        if (!check.held() || !desktopPresence_.OwnerRunning(PresenceRule::Desktop)) {
            AgentLog(fn, "GUI not running 1!");
            return 0;
        }
    }
    if (!desktopMailbox_.IsSet() && !desktopMailbox_.Open(names::kDesktopToAgent)) {
        AgentLog(fn, desktopMailbox_.failed() && std::string(desktopMailbox_.failed()) == names::kDesktopToAgent.mutex
                         ? "Could not open GUIMem mutex!"
                         : "Could not open g_hGUIMem!");
        return 0;
    }
    // The pause is spent without the check lock, so the watch thread can go on probing; the probe
    // after it catches a desktop program that ended meanwhile.
    plat::Sleep(timings_.linkPauseMs);
    InProcessLock check(g_Check_GUI_MUTEX, timings_.checkLockWaitMs);
    if (!check.held()) return 0;
    if (desktopPresence_.OwnerRunning(PresenceRule::Desktop)) {
        AgentLog(fn, "GUI still running!");
        return 1;
    }
    AgentLog(fn, "GUI not running!");
    return 0;
}

void DesktopLink::UnlinkUnderCheckLock() {
    // Waits without limit, since an unlink must not be skipped. The check lock comes before the
    // closing lock, the same order as in WatchThread.
    InProcessLock check(g_Check_GUI_MUTEX, plat::INFINITE);
    CloseGUIObjects();
}

void DesktopLink::LinkOnAccept() {
    if (ConnectToRunningGUI() == 1) {
        // Set before a new watch starts, so that an unlink made by that watch is not overwritten
        // by this 1.
        linked_ = 1;
        // The watch outlives an unlink, so a later accept finds it running and starts no second
        // one. If it cannot be started, the link stays up without it.
        if (!watch_.running()) {
            const auto body = [this] { WatchThread(); };
            if (services_.threads ? services_.threads->Start(watch_, "agent-desktop", body)
                                  : watch_.Start("agent-desktop", body)) {
                AgentLog("ProcessTheMessage", "ThreadCall is [1]");
            } else {
                AgentLog("ProcessTheMessage",
                         "Could not start MonitorGUIThreadFunc: " + watch_.error().message());
            }
        }
    } else {
        linked_ = 0;
        UnlinkUnderCheckLock();
    }
    AgentLog("ProcessTheMessage", "g_connected_to_running_instance_gui is [" + std::to_string(linked_.load()) + "]");
}

void DesktopLink::LinkFromMainLoop() {
    if (ConnectToRunningGUI() == 1) {
        linked_ = 1;
        std::string server, local;
        {
            // The checksums are copied under the lock and sent after it is released, because a
            // send can wait for minutes on a busy mailbox.
            std::lock_guard<std::mutex> lock(ListSync().checksumsMutex);
            server = ListSync().guiServerWLChecksum;
            local = ListSync().guiLocalWLChecksum;
        }
        SendGUIData("WHITELIST_SERVER_CHECKSUM|" + server + "|");
        SendGUIData("WHITELIST_LOCAL_CHECKSUM|" + local + "|");
    } else {
        linked_ = 0;
        UnlinkUnderCheckLock();
    }
    AgentLog("main", "g_connected_to_running_instance_gui is [" + std::to_string(linked_.load()) + "]");
}

// After a probe found the desktop program gone: unlink, and link again once
// when the server connection allows it.
void DesktopLink::Relink() {
    linked_ = 0;
    // The old handles have to be closed first: ConnectToRunningGUI opens only unset ones and would
    // otherwise keep those of the ended program.
    UnlinkUnderCheckLock();
    // Without a ready server, or with no callback set, the link stays down and is left to the main
    // loop.
    if (services_.serverReady && services_.serverReady()) {
        if (ConnectToRunningGUI() == 1)
            linked_ = 1;
        else
            UnlinkUnderCheckLock();
        AgentLog("SendGUIData", "g_connected_to_running_instance_gui is [" + std::to_string(linked_.load()) + "]");
    }
}

bool DesktopLink::ProbeGone() {
    InProcessLock check(g_Check_GUI_MUTEX, timings_.checkLockWaitMs);
    // The lock is tested first, so the handles are not touched without it. A lock timeout reads as
    // gone, and so do handles the watch thread has closed.
    return !check.held() || !desktopPresence_.IsSet() || !desktopPresence_.OwnerRunning(PresenceRule::Desktop);
}

void DesktopLink::SendGUIData(const std::string& message) {
    const char* fn = "SendGUIData";
    AgentLog(fn, "inMessage: " + message);
    AgentLog(fn, "g_connected_to_running_instance_gui is [" + std::to_string(linked_.load()) + "]");
    // Messages are not queued: one sent while unlinked is dropped.
    if (!linked_) return;
    if (ProbeGone()) {
        AgentLog(fn, "GUI not running.");
        Relink();
        if (!linked_) return;
    }
    // Runs outside the check lock, as it may wait up to sendWaitMs. That is possible because an
    // unlink leaves the agent's own mailbox open.
    switch (agentMailbox_.Append(message, timings_.sendWaitMs)) {
        case ChannelResult::Done: AgentLog(fn, "Command sent to GUI: " + message); break;
        case ChannelResult::TooLarge:
            AgentLog(fn, "The GUI's mailbox cannot take the message; it is dropped.", QPX_LOG_ERROR);
            break;
        default: AgentLog(fn, "GUI too busy to communicate!"); break;
    }
}

void DesktopLink::PollMailbox() {
    const char* fn = "main";
    if (ProbeGone()) {
        AgentLog(fn, "GUI not running.");
        // No new link is tried here; the main loop does that on a later turn once the server is
        // ready.
        linked_ = 0;
        UnlinkUnderCheckLock();
        return;
    }
    std::string copy;  // g_GUIBufferCopy
    ChannelResult taken = ChannelResult::Busy;
    {
        InProcessLock check(g_Check_GUI_MUTEX, timings_.checkLockWaitMs);
        if (!check.held()) return;
        // The check lock keeps the watch thread from closing the mailbox during the read. It is
        // released before the commands run, since they can take long and lock it again themselves.
        taken = desktopMailbox_.Take(copy, timings_.mailboxWaitMs);
    }
    if (taken != ChannelResult::Done) {
        AgentLog(fn, "GUI too busy to communicate!");
        return;
    }
    if (copy.empty()) return;
    AgentLog(fn, "Message received from GUI!");
    AgentLog(fn, copy);
    ProcessGUIData(copy);
}

void DesktopLink::ProcessGUIData(const std::string& copy) {
    const char* fn = "ProcessGUIData";
    AgentLog(fn, "Raw data from GUI:" + copy);
    // One text may carry several commands, run in order on the calling thread. Names must match
    // exactly; an unknown one is only logged.
    for (const std::string_view token : lists::SplitFields(copy)) {
        // Keeps item[0] below within a non-empty string.
        if (token.empty()) continue;
        const std::string item(token);
        AgentLog(fn, "current_item: " + item);
        AgentLog(fn, "current_item[0] = [" + std::to_string(static_cast<int>(item[0])) + "]");
        if (item == "CREATE_WHITELIST") {
            CreateWhitelist();
        } else if (item == "UPLOAD_WHITELIST") {
            UploadWhitelistCommand();
        } else if (item == "MERGE_WHITELIST") {
            AgentLog(fn, "Start whitelist merge.");
            SendSequenced(fn, 104);
            // Only a request flag is set here; the merge itself is not done in this call.
            ListSync().mergeWhitelistChecksumRequest = 1;
        } else if (item == "DOWNLOAD_WHITELIST") {
            AgentLog(fn, "Start whitelist download.");
            SendSequenced(fn, 61);
            // Stays taken when this command ends; the list sync releases it when the exchange is
            // over.
            downloadingList_.Take(timings_.activityWaitMs);
            ListSync().guiDownWhitelistRequest = 1;
        } else if (item == "ENABLE_MS_WHITELIST") {
            AgentLog(fn, "Start whitelist MS enable.");
            SendStateMessage(73, true);
        } else if (item == "DISABLE_MS_WHITELIST") {
            AgentLog(fn, "Start whitelist MS disable.");
            SendStateMessage(73, false);
        } else if (item == "ENABLE_MB_WHITELIST") {
            AgentLog(fn, "Start whitelist MB enable.");
            SendStateMessage(74, true);
        } else if (item == "DISABLE_MB_WHITELIST") {
            AgentLog(fn, "Start whitelist MB disable.");
            SendStateMessage(74, false);
        }
    }
}

void DesktopLink::SendStateMessage(int type, bool enable) {
    // Enabling type 73 at node 7 with sequence 13 sends "73|7|13|0|1"; disabling ends in "|0|0".
    SendSequenced("ProcessGUIData", type, enable ? "|0|1" : "|0|0");
}

void DesktopLink::CreateWhitelist() {
    const char* fn = "ProcessGUIData";
    AgentLog(fn, "Start whitelist creation.");
    // Held until after the completion message, and no path returns in between, so the release at
    // the end is always reached.
    creatingList_.Take(plat::INFINITE);
    SendGUIData("CREATE_WHITELIST_STARTED|");
    int result = 0;
    const std::string& path = services_.stagingListPath;
    if (path.empty()) {
        AgentLog(fn, "File name does not exist!", QPX_LOG_ERROR);
        AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
    } else if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        AgentLog(fn, path + "  opened for writing.");
        result = DetermineDrivesAndSnapshotForGUI(out, services_.hashThreads).complete ? 1 : 0;
        // Buffered data may be written only at the close, so a failed close turns a complete walk
        // into a failure.
        if (std::fclose(out) != 0) result = 0;
        AgentLog(fn, "GUI may have restarted.");
        // The walk can outlast the desktop program that asked for it; fresh handles let the
        // completion message reach a restarted one.
        Relink();
        // Called with 0 as well, after the staging file is closed; it is passed over only when
        // that file could not be opened.
        ReplaceWhitelist(result);
    } else {
        AgentLog(fn, path + " can't be opened for writing.", QPX_LOG_ERROR);
    }
    AgentLog(fn, "Whitelist creation completed.");
    // The sent status is the reverse of result: 0 reports success, 1 a failure.
    SendGUIData(result != 0 ? "CREATE_WHITELIST_COMPLETED|0|" : "CREATE_WHITELIST_COMPLETED|1|");
    creatingList_.Release();
}

void DesktopLink::UploadWhitelistCommand() {
    const char* fn = "ProcessGUIData";
    AgentLog(fn, "Start whitelist upload.");
    const bool started = UploadWhitelist(services_.liveListPath, "agent_whitelist.txt", 0);
    AgentLog(fn, "Start whitelist upload completed.");
    if (started) {
        // Taken only once the upload has started, and kept beyond this call for the list sync to
        // release at the end.
        uploadingList_.Take(timings_.activityWaitMs);
        ListSync().uploadingWhitelist = 1;
        SendGUIData("UPLOAD_WHITELIST_STARTED|0|");
    } else {
        ListSync().uploadingWhitelist = 0;
        SendGUIData("UPLOAD_WHITELIST_STARTED|1|");
        uploadingList_.Release();
    }
}

void DesktopLink::WatchThread() {
    const char* fn = "MonitorGUIThreadFunc";
    AgentLog(fn, "Inside MonitorGUIThreadFunc()");
    while (watch_.running()) {
        {
            // With a wait of 0 a busy lock just skips this round, and the next probe follows after
            // the pause.
            InProcessLock check(g_Check_GUI_MUTEX, 0);
            if (check.held() && desktopPresence_.IsSet() && !desktopPresence_.OwnerRunning(PresenceRule::Desktop)) {
                AgentLog(fn, "GUI not running.");
                // Called directly because the check lock is already held here. Clearing linked_
                // makes the main loop look for the desktop program again, while this thread keeps
                // running.
                CloseGUIObjects();
            }
        }
        // The stop ends the pause.
        watch_.WaitForWake(std::chrono::milliseconds(timings_.watchPauseMs));
    }
    AgentLog(fn, "Leaving MonitorGUIThreadFunc()");
}

void DesktopLink::CloseGUIObjects() {
    InProcessLock closing(g_MUTEX_AGENT_CloseGUIObjects, plat::INFINITE);
    // Cleared before the handles close, so that a sender testing it stops early. The agent's own
    // mailbox and presence stay open for the next link.
    linked_ = 0;
    desktopMailbox_.Close();
    desktopPresence_.Close();
}

void DesktopLink::CloseAll() {
    // The watch thread must have ended before the handles go, as it probes them. The agent's own
    // objects follow in reverse order of creation, so the mutex owned for the agent's life is
    // closed last.
    watch_.Stop();
    UnlinkUnderCheckLock();
    agentMailbox_.Close();
    agentPresence_.Close();
    downloadingList_.Close();
    uploadingList_.Close();
    creatingList_.Close();
    agentRuns_.Close();
}

}  // namespace kelvara::agent
