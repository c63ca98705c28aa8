// The desktop program's channel to the agent, the sentry (Zezizav Azorov)
// and the Malware Blocker: its own named objects, the link to each peer
// (opened while the peer runs, closed when it is gone), the commands it
// appends to its mailboxes, the peer poll thread that takes and dispatches
// the peers' answers once a second, and the shared state the views show.
//
// Paired exchanges with the two protection programs (enforcement, allowed
// installs, list release and reload, restore): an answer is taken as the
// last one only after both commands of the pair were sent (the pair is sent
// under the exchange lock, which the answer handling takes too), and a peer
// whose link is lost no longer counts as awaited.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "channels/local_channels.h"
#include "gui/core/gui_config.h"
#include "gui/core/popup_queue.h"
#include "lists/desktop_drop.h"
#include "support/worker_thread.h"

namespace kelvara::gui {

enum class Peer { Agent = 0, Sentry = 1, Blocker = 2 };

// One value behind its own lock; every access copies.
template <class T>
class Guarded {
public:
    T Get() const {
        std::lock_guard<std::mutex> lock(m_);
        return v_;
    }
    void Set(T v) {
        std::lock_guard<std::mutex> lock(m_);
        v_ = std::move(v);
    }

private:
    mutable std::mutex m_;
    T v_{};
};

struct SharedState {
    Guarded<bool> downloadingWhitelist;
    Guarded<bool> uploadingWhitelist;  // upload or merge
    Guarded<bool> createWhitelistInProgress;
    Guarded<bool> connectedAgent;
    Guarded<bool> connectedMS;
    Guarded<bool> connectedMB;
    Guarded<bool> whitelistEnabled;
    Guarded<bool> whitelistAutoUpdateEnabled;
    Guarded<bool> autoUpdaterRunning;
    Guarded<std::string> serverChecksum;  // at most 63 characters
    Guarded<std::string> localChecksum;

    void SetServerChecksum(std::string_view c) { serverChecksum.Set(std::string(c.substr(0, 63))); }
    void SetLocalChecksum(std::string_view c) { localChecksum.Set(std::string(c.substr(0, 63))); }
};

enum class SendResult { Sent, NotRunning, Busy, NoMailbox };

// Answer of the sentry to a restore it carries out for the desktop program.
enum class SentryRestore { Restored = 0, Failed = 1, AlreadyExists = 2, NoAnswer = 3 };

class KelvaraComm {
public:
    KelvaraComm(const GuiConfig& config, PopupQueue& popups);
    ~KelvaraComm();
    KelvaraComm(const KelvaraComm&) = delete;
    KelvaraComm& operator=(const KelvaraComm&) = delete;

    // Own objects; 1, or 0 at the first that cannot be made.
    int OpenMainInterface();
    void CloseMainInterface();

    int OpenInterface(Peer p);
    void CloseInterface(Peer p);
    int CheckInterface(Peer p);

    // One cycle of the peer poll thread, and the thread itself ("gui-poll");
    // false, logged with its reason, when the system refuses the thread.
    void PollCycle();
    bool Start();
    void Stop();

    // Commands to the agent.
    void CreateWhitelist();
    void UploadWhitelist();
    void MergeWhitelist();
    void DownloadWhitelist();

    // Pair operations with the protection programs.
    void EnableWhitelist();
    void DisableWhitelist();
    void EnableAutoUpdateWhitelist();  // after the user said yes
    void DisableAutoUpdateWhitelist(); // the install window's box was closed
    void DeleteFromWhitelist();
    void DeleteFromAltWhitelist();
    // 1 when a protection program was asked (the restore goes on with
    // onRestoreAllowed), 0 after the temporary list was replaced here.
    int BeginRestoreQuarantine();
    void LoadSoftwareUpdaters(const std::string& path);

    // The sentry restores one quarantine file (by its name in the quarantine
    // folder) into a folder the desktop user cannot write; waits for its
    // answer at most the configured time. NoAnswer when it is not linked, the
    // command could not be sent or the link was lost.
    SentryRestore RestoreThroughSentry(const std::string& quarantineName);

    // Dispatch of a peer's mailbox text (poll thread).
    void ProcessAgentData(std::string_view text);
    void ProcessProtectionData(Peer p, std::string_view text);

    SharedState& state() { return state_; }
    const GuiConfig& config() const { return config_; }
    PopupQueue& popups() { return popups_; }

    // Posted command 32781: the peers accepted the new temporary list.
    std::function<void()> onRestoreAllowed;

    // Awaiting flags of one family; index Sentry or Blocker.
    enum class Family { Enforce, AutoUpdate, Release, Reload, Restore, RestoreReload, Count };
    bool Awaiting(Family f, Peer p) const;

private:
    struct Link;
    Link& link(Peer p);
    unsigned LinkEpoch(Peer p);
    SendResult Send(Peer p, const std::string& command, const char* function);
    void SendTracked(Peer p, const std::string& command, Family f, const char* function, bool withPopups = true);
    void SendToAgent(const std::string& command, const char* function, const char* busyPopup,
                     const char* notLinkedPopup);
    void TakeMailbox(Peer p);
    void LinkLost(Peer p);
    // Puts an edit copy in place: by one rename here when this user may
    // write the installation directory, else the sentry installs it from
    // the drop folder and ListInstalled goes on at its answer.
    enum class ListReplace { Replaced, Failed, Asked };
    ListReplace ReplaceList(lists::DropKind kind, const std::string& word);
    // After the list of `word` (the release or restore answer that led to
    // it; empty when no program was asked) was put in place or not: the
    // programs reload it, and a list that was not installed ends the
    // exchange with the sentry's failure text.
    void ListInstalled(lists::DropKind kind, const std::string& word, bool installed);
    void InstallAnswered(lists::DropKind kind, bool installed);
    void StoreLocalChecksumOf(const std::string& path);
    void PostRestoreAllowed();
    void Log(const char* function, const std::string& text);

    GuiConfig config_;
    PopupQueue& popups_;
    SharedState state_;

    Link* links_[3];
    ChannelMutex ownPresence_[3];
    ChannelMutex quarantineLock_;
    Mailbox ownMailbox_[3];

    std::atomic<bool> awaiting_[static_cast<int>(Family::Count)][2]{};
    std::string lastCommand_[static_cast<int>(Family::Count)][2];  // under exchange_
    // A program's answer that came while the other was still awaited.
    struct Answer {
        std::string word;
        Peer peer = Peer::Sentry;
        bool ok = false;
        bool set = false;
    };
    Answer remembered_[static_cast<int>(Family::Count)];  // under exchange_
    void Remember(Family f, std::string_view word, Peer p, bool ok);
    void CloseExchange(std::string_view word, Peer p, bool ok);
    // Held while both commands of a pair are sent and while an answer is
    // judged, so no answer is taken as the last before the pair is out.
    std::recursive_mutex exchange_;
    // Installs asked of the sentry, with the word they continue (under exchange_).
    std::map<lists::DropKind, std::string> pendingInstall_;
    // The reload that follows was of a list that could not be installed.
    bool installFailed_[static_cast<int>(Family::Count)]{};  // under exchange_

    std::mutex restoreMutex_;
    std::condition_variable restoreCv_;
    std::map<std::string, SentryRestore> restoreAnswers_;

    // Its run flag also ends a restore's wait for the sentry.
    WorkerThread poll_;

public:
    ChannelMutex& quarantineLock() { return quarantineLock_; }
};

// Renames an edit copy over the live file in one step, after giving the copy
// the live file's owner, group and mode; false when the rename failed (the
// old file stays).
bool PutInPlace(const std::string& copy, const std::string& live);
// Checksum text of a file, forty "0" when it cannot be read.
std::string ReplacementChecksumText(const std::string& path);
// The text that tells the user a protection program's answer to `word`
// (a command word of a paired exchange) failed.
std::string FailureText(const std::string& word, Peer p);

}  // namespace kelvara::gui
