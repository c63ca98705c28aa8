/*
 * Keeps the desktop program linked to its three peers through named objects. The poll thread runs
 * PollCycle, which opens or checks each link, takes the text waiting in the peer's mailbox and
 * hands it to the agent or protection handler. Commands go the other way through Send, into our
 * own mailboxes, which OpenMainInterface must have created first. A link's objects are opened,
 * checked and read under that link's own lock, and LinkLost settles under the exchange lock what a
 * vanished peer leaves unanswered.
 */
#include "gui/core/kelvara_comm.h"

#include <cstdio>

#include "support/ItQPX_Logging.h"
#include "support/Shautil.h"

namespace kelvara::gui {

namespace {

constexpr const char* kSrc = "KelvaraComm";

struct PeerNames {
    const char* presence;         // the peer's, opened
    MailboxNames fromPeer;        // the peer's mailbox to us, opened
    const char* ownPresence;      // ours, created owned
    MailboxNames toPeer;          // our mailbox to the peer, created
    const char* tag;              // "Agent", "MS", "MB"
};

// The rows must stand in the order of the Peer values, since Index() turns a peer straight into a
// row number.
const PeerNames kPeers[3] = {
    {names::kAgentForDesktop, names::kAgentToDesktop, names::kDesktopForAgent, names::kDesktopToAgent, "Agent"},
    {names::kZezizavAzorovForDesktop, names::kZezizavAzorovToDesktop, names::kDesktopForZezizavAzorov,
     names::kDesktopToZezizavAzorov, "MS"},
    {names::kMalwareBlockerForDesktop, names::kMalwareBlockerToDesktop, names::kDesktopForMalwareBlocker,
     names::kDesktopToMalwareBlocker, "MB"},
};

// The order is fixed: OpenInterface reads slot 0 as creating, 1 as uploading and 2 as downloading.
const char* const kActivityNames[3] = {names::kAgentCreatingList, names::kAgentUploadingList,
                                       names::kAgentDownloadingList};
const char* const kActivityLogNames[3] = {"g_TheAgentOthers_AUDIT_MUTEX", "g_TheAgentOthers_UPLOAD_WHITELIST_MUTEX",
                                          "g_TheAgentOthers_DOWNLOAD_WHITELIST_MUTEX"};

int Index(Peer p) { return static_cast<int>(p); }

}  // namespace

struct KelvaraComm::Link {
    ChannelMutex presence;
    Mailbox mailbox;
    ChannelMutex activity[3];  // the agent's only
    std::recursive_mutex check;
    std::atomic<unsigned> epoch{0};  // counts lost links
};

KelvaraComm::KelvaraComm(const GuiConfig& config, PopupQueue& popups) : config_(config), popups_(popups) {
    for (auto& l : links_) l = new Link;
    // Taking and dropping the mutex before the notify closes a gap: a waiter that has just tested
    // its condition still holds the mutex until it really waits, so the wake cannot fall between
    // the two and be lost.
    poll_.SetWakeHook([this] {
        { std::lock_guard<std::mutex> hold(restoreMutex_); }
        restoreCv_.notify_all();
    });
}

KelvaraComm::~KelvaraComm() {
    // The poll thread must end first, because it uses the links that are closed and deleted next.
    Stop();
    CloseMainInterface();
    for (auto& l : links_) delete l;
}

KelvaraComm::Link& KelvaraComm::link(Peer p) { return *links_[Index(p)]; }
unsigned KelvaraComm::LinkEpoch(Peer p) { return link(p).epoch.load(); }

void KelvaraComm::Log(const char* function, const std::string& text) {
    ItUpdateQPXLog(kSrc, function, text.c_str(), QPX_LOG_DEBUG);
}

// Stops at the first object that cannot be made. Those made before it stay until
// CloseMainInterface, which the destructor also calls.
int KelvaraComm::OpenMainInterface() {
    Log("OpenMainInterface", "Inside OpenMainInterface()");
    for (int i = 0; i < 3; ++i) {
        const PeerNames& n = kPeers[i];
        if (!ownPresence_[i].CreatePresence(n.ownPresence)) {
            Log("OpenMainInterface", std::string("Exiting GUI. CreateMutex failed: ") + n.ownPresence);
            return 0;
        }
        if (i == Index(Peer::Sentry) && !quarantineLock_.Create(names::kQuarantineFolderLock)) {
            Log("OpenMainInterface", "Exiting GUI. CreateMutex failed: g_GUIMS_QUARANTINE_MUTEX");
            return 0;
        }
        if (!ownMailbox_[i].Create(n.toPeer)) {
            Log("OpenMainInterface", std::string("Exiting GUI. CreateFileMapping failed: ") +
                                         (ownMailbox_[i].failed() ? ownMailbox_[i].failed() : n.toPeer.memory));
            return 0;
        }
    }
    return 1;
}

void KelvaraComm::CloseMainInterface() {
    for (int i = 0; i < 3; ++i) {
        CloseInterface(static_cast<Peer>(i));
        ownMailbox_[i].Close();
        ownPresence_[i].Close();
    }
    for (auto& a : link(Peer::Agent).activity) a.Close();
    quarantineLock_.Close();
}

// The poll thread calls this every cycle until it returns 1. Objects opened by an earlier try are
// kept, so a failed try goes on where it stopped. The link's lock is held through the pauses: with
// the default 100 ms a full agent open takes at least 400 ms (three activity objects and the
// mailbox), one of a protection program 100 ms.
int KelvaraComm::OpenInterface(Peer p) {
    const PeerNames& n = kPeers[Index(p)];
    const std::string fn = std::string("Open") + n.tag + "Interface";
    Link& l = link(p);
    std::lock_guard<std::recursive_mutex> lock(l.check);
    if (!l.presence.IsSet() && !l.presence.Open(n.presence)) return 0;  // the peer has not tried to link yet
    if (p == Peer::Agent) {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(config_.openPause);
            if (!l.activity[i].IsSet() && !l.activity[i].Open(kActivityNames[i])) {
                Log(fn.c_str(), std::string(kActivityLogNames[i]) + "==NULL");
                return 0;
            }
        }
    }
    std::this_thread::sleep_for(config_.openPause);
    if (!l.mailbox.IsSet() && !l.mailbox.Open(n.fromPeer)) {
        Log(fn.c_str(), std::string(l.mailbox.failed() ? l.mailbox.failed() : n.fromPeer.memory) + "==NULL");
        return 0;
    }
    if (p == Peer::Agent) {
        // An activity counts as running while another process holds its mutex, so a desktop
        // program started in the middle of one still shows it.
        state_.createWhitelistInProgress.Set(l.activity[0].HeldElsewhere());
        state_.uploadingWhitelist.Set(l.activity[1].HeldElsewhere());
        state_.downloadingWhitelist.Set(l.activity[2].HeldElsewhere());
    }
    return 1;
}

void KelvaraComm::CloseInterface(Peer p) {
    Link& l = link(p);
    std::lock_guard<std::recursive_mutex> lock(l.check);
    Log((std::string("Close") + kPeers[Index(p)].tag + "Interface").c_str(),
        std::string("Inside Close") + kPeers[Index(p)].tag + "Interface()");
    // The agent's activity objects are not closed here but in CloseMainInterface, so a later
    // OpenInterface finds them set.
    l.presence.Close();
    l.mailbox.Close();
}

// A link that is only partly open counts as not running. Otherwise the result is whether the owner
// of the peer's presence object still runs.
int KelvaraComm::CheckInterface(Peer p) {
    Link& l = link(p);
    std::lock_guard<std::recursive_mutex> lock(l.check);
    if (!l.presence.IsSet() || !l.mailbox.IsSet()) return 0;
    if (p == Peer::Agent)
        for (auto& a : l.activity)
            if (!a.IsSet()) return 0;
    return l.presence.OwnerRunning(PresenceRule::Desktop);
}

SendResult KelvaraComm::Send(Peer p, const std::string& command, const char* function) {
    const char* tag = kPeers[Index(p)].tag;
    // The peer is checked before our mailbox, so that no command is left in a mailbox for a peer
    // that is not there to take it.
    if (CheckInterface(p) != 1) {
        Log(function, "Will not send command.");
        return SendResult::NotRunning;
    }
    Log(function, "Will send command.");
    Mailbox& box = ownMailbox_[Index(p)];
    if (!box.IsSet()) {
        Log(function, "Our mailbox does not exist. Will not send command.");
        return SendResult::NoMailbox;
    }
    const ChannelResult r = box.Append(command, kDesktopToPeerWaitMs);
    if (r == ChannelResult::Done) {
        Log(function, std::string("Command sent to ") + tag + " " + command);
        return SendResult::Sent;
    }
    Log(function, std::string(tag) + (r == ChannelResult::Busy ? " too busy to communicate!" : " mailbox is full!"));
    // A mailbox that stayed locked and one that is full both come back as Busy; only the log tells
    // them apart.
    return SendResult::Busy;
}

// A null text means that outcome gets no pop-up. A missing mailbox of our own is shown to the user
// as busy.
void KelvaraComm::SendToAgent(const std::string& command, const char* function, const char* busyPopup,
                              const char* notLinkedPopup) {
    const SendResult r = Send(Peer::Agent, command, function);
    if (r == SendResult::NotRunning && notLinkedPopup) popups_.QueueMessagePopup(notLinkedPopup);
    if ((r == SendResult::Busy || r == SendResult::NoMailbox) && busyPopup) popups_.QueueMessagePopup(busyPopup);
}

void KelvaraComm::TakeMailbox(Peer p) {
    const char* tag = kPeers[Index(p)].tag;
    std::string text;
    ChannelResult r;
    {
        // The link's lock covers the take only. ReplaceList holds the exchange lock while Send
        // takes this one; dispatching with this lock still held would let an answer handler take
        // the two in the opposite order, and both threads could wait for each other.
        Link& l = link(p);
        std::lock_guard<std::recursive_mutex> lock(l.check);
        r = l.mailbox.Take(text, kDesktopToPeerWaitMs);
    }
    if (r == ChannelResult::Busy) {
        Log("MonitorKVThreadFunc", std::string(tag) + " too busy to communicate!");
        return;
    }
    if (r != ChannelResult::Done || text.empty()) return;
    Log("MonitorKVThreadFunc", std::string("Message received from ") + tag + "! " + text);
    if (p == Peer::Agent)
        ProcessAgentData(text);
    else
        ProcessProtectionData(p, text);
}

void KelvaraComm::PollCycle() {
    for (Peer p : {Peer::Agent, Peer::Sentry, Peer::Blocker}) {
        Guarded<bool>& connected = p == Peer::Agent    ? state_.connectedAgent
                                   : p == Peer::Sentry ? state_.connectedMS
                                                       : state_.connectedMB;
        const char* tag = kPeers[Index(p)].tag;
        // A linked peer is checked before its mailbox is read. One found gone is closed and its
        // leftovers settled in this cycle, and a new open is first tried in the next one.
        if (connected.Get()) {
            if (CheckInterface(p) == 1) {
                TakeMailbox(p);
                continue;
            }
            CloseInterface(p);
            Log("MonitorKVThreadFunc", std::string(tag) + " interface closed.");
            connected.Set(false);
            LinkLost(p);
            continue;
        }
        if (OpenInterface(p) != 1) continue;
        Log("MonitorKVThreadFunc", std::string(tag) + " interface opened.");
        connected.Set(true);
        if (p == Peer::Agent && state_.createWhitelistInProgress.Get())
            popups_.QueueMessagePopup("Create Authorized Software List is in progress.");
        // Text may already be waiting when the link opens, so it is taken at once instead of one
        // interval later.
        TakeMailbox(p);
    }
}

void KelvaraComm::LinkLost(Peer p) {
    link(p).epoch.fetch_add(1);
    if (p == Peer::Agent) {
        state_.createWhitelistInProgress.Set(false);
        // The transfer flags are read before they are cleared, because a set flag is the only sign
        // that a transfer was cut off and the user must be told.
        if (state_.uploadingWhitelist.Get())
            popups_.QueueMessagePopup("Upload Authorized Software List UNSUCCESSFULLY completed.");
        if (state_.downloadingWhitelist.Get())
            popups_.QueueMessagePopup("Download Authorized Software List UNSUCCESSFULLY completed.");
        state_.uploadingWhitelist.Set(false);
        state_.downloadingWhitelist.Set(false);
        return;
    }
    // A peer that is gone will not answer: it no longer counts as awaited,
    // as if it had not been linked when the commands went out. An answer
    // the other program gave meanwhile then closes the exchange; without
    // one the exchange ends as failed.
    {
        std::lock_guard<std::recursive_mutex> lock(exchange_);
        // The flags have two slots: the sentry (1) uses 0 and the blocker (2) uses 1, so 1 - me is
        // the other one. The agent has already returned above, so the index cannot be -1.
        const int me = Index(p) - 1;
        const int other = 1 - me;
        for (int f = 0; f < static_cast<int>(Family::Count); ++f) {
            // The exchange clears the flag and tells in the same step whether an answer was
            // awaited, so a family with nothing open is skipped.
            if (!awaiting_[f][me].exchange(false)) continue;
            if (awaiting_[f][other].load()) continue;  // the other's answer closes it
            // If the sentry has answered and the blocker is lost, the sentry's remembered answer
            // closes the exchange with its own result. With nothing remembered, the failure text
            // names the lost peer and its last command.
            const Answer a = remembered_[f];
            if (a.set && a.peer != p)
                CloseExchange(a.word, a.peer, a.ok);  // as if the other had answered last
            else
                popups_.QueueMessagePopup(FailureText(lastCommand_[f][me], p));
        }
    }
    if (p != Peer::Sentry) return;
    restoreCv_.notify_all();
    // Installs the sentry was asked for will not come: the lists stay as they were.
    std::map<lists::DropKind, std::string> pending;
    {
        // InstallAnswered erases entries from the map, which would break a loop over the map
        // itself, so the loop runs over a copy. An entry that was answered in between is no longer
        // found there and is ignored.
        std::lock_guard<std::recursive_mutex> lock(exchange_);
        pending = pendingInstall_;
    }
    for (const auto& entry : pending) InstallAnswered(entry.first, false);
}

// A second call while the thread runs changes nothing. The first cycle runs at once; after it the
// thread waits one poll interval or until it is woken.
bool KelvaraComm::Start() {
    if (poll_.running()) return true;
    if (poll_.Start("gui-poll", [this] {
            Log("MonitorKVThreadFunc", "Inside MonitorKVThreadFunc()");
            while (poll_.running()) {
                PollCycle();
                poll_.WaitForWake(config_.pollInterval);
            }
            Log("MonitorKVThreadFunc", "Leaving MonitorKVThreadFunc()");
        }))
        return true;
    Log("MonitorKVThreadFunc", "The poll thread could not start: " + poll_.error().message());
    return false;
}

void KelvaraComm::Stop() { poll_.Stop(); }

std::string ReplacementChecksumText(const std::string& path) {
    std::uint32_t digest[5] = {0, 0, 0, 0, 0};
    // A failed read may leave part of a digest behind, so all five words are set back to zero.
    // Five words of eight hex digits make the 40 characters, and the 41st is the final null.
    if (SHA1File_Thread(path.c_str(), digest) != 0)
        for (auto& w : digest) w = 0;
    char text[41];
    FormatChecksumText(digest, text);
    return text;
}

void KelvaraComm::StoreLocalChecksumOf(const std::string& path) {
    const std::string sum = ReplacementChecksumText(path);
    Log("LocalReplaceWhitelist", "Checksum: is [" + sum + "]");
    // Forty zeros mean the file could not be read; the checksum known before is then kept.
    if (sum != std::string(40, '0')) state_.SetLocalChecksum(sum);
}

void KelvaraComm::PostRestoreAllowed() {
    if (onRestoreAllowed) {
        Log("ProcessMSData", "AfxGetApp()->m_pMainWnd != NULL ");
        onRestoreAllowed();
    } else {
        Log("ProcessMSData", "AfxGetApp()->m_pMainWnd == NULL ");
    }
}

bool KelvaraComm::Awaiting(Family f, Peer p) const {
    // The agent has no awaiting flags and its index would be -1, so it must be ruled out before
    // the array is read.
    return p != Peer::Agent && awaiting_[static_cast<int>(f)][Index(p) - 1].load();
}

}  // namespace kelvara::gui
