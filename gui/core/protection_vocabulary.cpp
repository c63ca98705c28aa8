// The conversation with the sentry (MS) and the Malware Blocker (MB): the
// paired exchanges, the handing over of a new updaters file, the sentry's
// restores for the desktop program and the notices both send on their own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "gui/core/kelvara_comm.h"
#include "lists/list_files.h"
#include "support/record_path.h"

namespace kelvara::gui {

namespace {

using Family = KelvaraComm::Family;

// The piece is copied because strtol needs a terminating zero, which a view into a longer text
// does not have. Text with no leading number gives 0.
long Value(std::string_view piece) { return std::strtol(std::string(piece).c_str(), nullptr, 10); }

// Second index of awaiting_ and lastCommand_. The values must stay 0 and 1, because SendTracked
// reaches the other program with 1 - Slot(p).
int Slot(Peer p) { return p == Peer::Sentry ? 0 : 1; }
Peer Other(Peer p) { return p == Peer::Sentry ? Peer::Blocker : Peer::Sentry; }
// First index of awaiting_ and lastCommand_, and the index of remembered_ and installFailed_.
int F(Family f) { return static_cast<int>(f); }

// Answer words of the paired exchanges with their family, log line and
// failure texts (sentry, blocker).
struct Exchange {
    // Compared as a whole and without the "|" that ends it in a sent command.
    const char* word;
    // Words of one family share their awaiting flags and their remembered answer, so enabling and
    // disabling the same thing count as one exchange.
    Family family;
    // Ends in an open bracket; the handler appends the received value and "]".
    const char* logLine;
    const char* failMS;
    const char* failMB;
    // Null where closing the exchange queues no success text. CloseExchange must not queue it for
    // such families, as a string cannot be built from null.
    const char* success;
};

// The order of the rows does not matter, since a word has to match completely:
// DELETE_FROM_WHITELIST_ALT does not hit the row of DELETE_FROM_WHITELIST. A new row also needs
// its family handled both in CloseExchange and in the switch of ProcessProtectionData.
const Exchange kExchanges[] = {
    {"ENABLE_WHITELIST", Family::Enforce, "Enable Whitelist completed with value: [",
     "Enable Authorized Software List quarantine failed to complete.\n\nASL temporarily enabled for quarantine.",
     "Enable Authorized Software List blocker failed to complete.\n\nASL temporarily enabled for blocker.",
     "Enable Authorized Software List successfully completed."},
    {"DISABLE_WHITELIST", Family::Enforce, "Disable Whitelist completed with value: [",
     "Disable Authorized Software List quarantine failed to complete.\n\nASL temporarily disabled for quarantine.",
     "Disable Authorized Software List blocker failed to complete.\n\nASL temporarily disabled for blocker.",
     "Disable Authorized Software List successfully completed."},
    {"ENABLE_AUTO_UPDATE_WHITELIST", Family::AutoUpdate, "Enable Auto Update Whitelist completed with value: [",
     "Enable Allow Software Installs quarantine failed to complete.",
     "Enable Allow Software Installs blocker failed to complete.",
     "Allow Software Installs Is Enabled.\n\nClick Ok or exit this application to disable."},
    {"DISABLE_AUTO_UPDATE_WHITELIST", Family::AutoUpdate, "Disable Auto Update Whitelist completed with value: [",
     "Disable Allow Software Installs quarantine failed to complete.",
     "Disable Allow Software Installs blocker failed to complete.", "Allow Software Installs Is Disabled."},
    {"DELETE_FROM_WHITELIST", Family::Release, "Delete from Whitelist started with value: [",
     "Delete from Authorized Software List failed to start.", "Delete from Authorized Software List failed to start.",
     nullptr},
    {"DELETE_FROM_WHITELIST_ALT", Family::Release, "Delete from Alternate Whitelist started with value: [",
     "Delete from Temporary Authorized Software List failed to start.",
     "Delete from Temporary Authorized Software List failed to start.", nullptr},
    {"GUI_RESTORE_QUARANTINED_FILE", Family::Restore,
     "Restore Quarantine Alternate Whitelist started with value: [",
     "Restore Quarantine Temporary Authorized Software List failed to start.",
     "Restore Quarantine Temporary Authorized Software List failed to start.", nullptr},
    {"DELETE_FROM_WHITELIST_COMPLETED", Family::Reload, "Delete from Whitelist completed with value: [",
     "Delete from Authorized Software List failed to complete for quarantine.",
     "Delete from Authorized Software List failed to complete for blocker.",
     "Delete from Authorized Software List completed successfully."},
    {"DELETE_FROM_WHITELIST_ALT_COMPLETED", Family::Reload, "Delete from alternate Whitelist completed with value: [",
     "Delete from Temporary Authorized Software List failed to complete for quarantine.",
     "Delete from Temporary Authorized Software List failed to complete for blocker.",
     "Delete from Temporary Authorized Software List completed successfully."},
    {"GUI_RESTORE_QUARANTINED_FILE_COMPLETED", Family::RestoreReload,
     "Restore Quarantine alternate Whitelist completed with value: [",
     "Restore Quarantine Temporary Authorized Software List failed to complete for quarantine.",
     "Restore Quarantine Temporary Authorized Software List failed to complete for blocker.", nullptr},
};

// The pointer leads into the constant table, so it stays valid; null means the word belongs to no
// paired exchange.
const Exchange* FindExchange(std::string_view word) {
    for (const auto& e : kExchanges)
        if (word == e.word) return &e;
    return nullptr;
}

// A path field of a record: "\%" back to "%", then the record path decoding.
std::string RecordPathField(std::string_view field) {
    std::string unescaped;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Drops only a backslash that stands right before "%": "a\%20b" becomes "a%20b", while the
        // backslash in "a\b" or at the very end is kept. This has to come before the decoding,
        // which works on the "%" sequences.
        if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == '%') continue;
        unescaped += field[i];
    }
    return DecodeRecordPath(unescaped);
}

}  // namespace

// Expects the bare word, as lastCommand_ stores it. "ENABLE_WHITELIST|" with its bar finds no row
// and gives an empty text.
std::string FailureText(const std::string& word, Peer p) {
    const Exchange* e = FindExchange(word);
    if (!e) return {};
    return p == Peer::Sentry ? e->failMS : e->failMB;
}

// Sends one half of a paired exchange and notes that an answer is due. When the send fails, the
// awaiting flag is left as it was, so callers can look at the flags afterwards to learn whether
// anybody will answer.
void KelvaraComm::SendTracked(Peer p, const std::string& command, Family f, const char* function, bool withPopups) {
    const SendResult r = Send(p, command, function);
    if (r == SendResult::Sent) {
        // The lock is recursive because the paired commands below already hold it when they come
        // here.
        std::lock_guard<std::recursive_mutex> lock(exchange_);
        // Keeps the word only: "ENABLE_WHITELIST|" is stored as "ENABLE_WHITELIST".
        lastCommand_[F(f)][Slot(p)] = command.substr(0, command.find('|'));
        // If the other program owes no answer in this family, this send begins a new exchange and
        // an answer remembered from an earlier one must not close it. For the second send of a
        // pair the first program is already awaited, so nothing is dropped.
        if (!awaiting_[F(f)][1 - Slot(p)].load()) remembered_[F(f)].set = false;
        awaiting_[F(f)][Slot(p)].store(true);
        return;
    }
    // Without pop-ups the failure is not reported from here at all.
    if (!withPopups) return;
    const bool ms = p == Peer::Sentry;
    if (r == SendResult::NotRunning)
        popups_.QueueMessagePopup(ms ? "Kelvara quarantine not running." : "Kelvara blocker not running.");
    else
        popups_.QueueMessagePopup(ms ? "Kelvara quarantine too busy to communicate."
                                     : "Kelvara blocker too busy to communicate.");
}

// The lock is held over both sends. ProcessProtectionData needs it too before it handles an
// answer, so a quick sentry cannot be answered for while the blocker is not yet marked as awaited;
// its answer would otherwise close the exchange alone. If just one program can be reached, its
// answer alone does close it.
void KelvaraComm::EnableWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "ENABLE_WHITELIST|", Family::Enforce, "EnableMSWhitelist");
    SendTracked(Peer::Blocker, "ENABLE_WHITELIST|", Family::Enforce, "EnableMBWhitelist");
}

// Uses the same family as enabling, so the word of the closing answer decides which state is
// stored.
void KelvaraComm::DisableWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "DISABLE_WHITELIST|", Family::Enforce, "DisableMSWhitelist");
    SendTracked(Peer::Blocker, "DISABLE_WHITELIST|", Family::Enforce, "DisableMBWhitelist");
}

void KelvaraComm::EnableAutoUpdateWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "ENABLE_AUTO_UPDATE_WHITELIST|", Family::AutoUpdate, "EnableAutoUpdateMSWhitelist");
    SendTracked(Peer::Blocker, "ENABLE_AUTO_UPDATE_WHITELIST|", Family::AutoUpdate, "EnableAutoUpdateMBWhitelist");
}

// The blocker is asked first here, the reverse of enabling. The answers may come in either order,
// because the one that finds the other no longer awaited closes the exchange.
void KelvaraComm::DisableAutoUpdateWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Blocker, "DISABLE_AUTO_UPDATE_WHITELIST|", Family::AutoUpdate, "DisableAutoUpdateMBWhitelist");
    SendTracked(Peer::Sentry, "DISABLE_AUTO_UPDATE_WHITELIST|", Family::AutoUpdate, "DisableAutoUpdateMSWhitelist");
}

void KelvaraComm::DeleteFromWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "DELETE_FROM_WHITELIST|", Family::Release, "DeleteFromMSWhitelist");
    SendTracked(Peer::Blocker, "DELETE_FROM_WHITELIST|", Family::Release, "DeleteFromMBWhitelist");
    // With at least one answer due, CloseExchange replaces the list when the exchange ends. With
    // none due nothing would ever trigger that, so the empty word stands for "no exchange" and the
    // list is replaced at once.
    if (!Awaiting(Family::Release, Peer::Sentry) && !Awaiting(Family::Release, Peer::Blocker)) {
        const ListReplace r = ReplaceList(lists::DropKind::White, {});
        // Asked means there is no result to report yet, so ListInstalled is left out; the sentry's
        // GUI_INSTALL_LIST answer goes to InstallAnswered instead.
        if (r != ListReplace::Asked) ListInstalled(lists::DropKind::White, {}, r == ListReplace::Replaced);
    }
}

void KelvaraComm::DeleteFromAltWhitelist() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "DELETE_FROM_WHITELIST_ALT|", Family::Release, "DeleteFromMSAltWhitelist");
    SendTracked(Peer::Blocker, "DELETE_FROM_WHITELIST_ALT|", Family::Release, "DeleteFromMBAltWhitelist");
    // Same rule as for the main list: with nobody to answer, the replacement cannot wait for
    // CloseExchange.
    if (!Awaiting(Family::Release, Peer::Sentry) && !Awaiting(Family::Release, Peer::Blocker))
        ReplaceList(lists::DropKind::Alt, {});
}

// Returns 1 when at least one program was reached and the list waits for its answer, and 0 when
// neither was and the list was replaced within this call.
int KelvaraComm::BeginRestoreQuarantine() {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    SendTracked(Peer::Sentry, "GUI_RESTORE_QUARANTINED_FILE|", Family::Restore, "RestoreQuarantineMSAltWhitelist");
    SendTracked(Peer::Blocker, "GUI_RESTORE_QUARANTINED_FILE|", Family::Restore, "RestoreQuarantineMBAltWhitelist");
    if (Awaiting(Family::Restore, Peer::Sentry) || Awaiting(Family::Restore, Peer::Blocker)) return 1;
    ReplaceList(lists::DropKind::Alt, {});
    return 0;
}

// Has three ways to put the new file in place: the sentry installs it when this user may not write
// the install folder, a connected sentry loads it from the given path, or this program renames it.
// In the first two the outcome arrives later as an answer in ProcessProtectionData, so returning
// from here does not mean the file is active.
void KelvaraComm::LoadSoftwareUpdaters(const std::string& path) {
    static constexpr const char* kFn = "LoadSoftwareUpdaters";
    if (!config_.installDirWritable) {
        // The copy lies in the drop folder; only the sentry may install it.
        {
            std::lock_guard<std::recursive_mutex> lock(exchange_);
            // Creates the entry if there is none and empties a leftover one, so it exists before
            // the request leaves.
            pendingInstall_[lists::DropKind::Updaters].clear();
            // Only the kind of list is named; the path is not sent.
            const SendResult r = Send(Peer::Sentry, "GUI_INSTALL_LIST|UPDATERS|", kFn);
            if (r == SendResult::Sent) return;
            // Nobody will answer a request that was not sent, so both the entry and the new file
            // are taken back.
            pendingInstall_.erase(lists::DropKind::Updaters);
            ::unlink(path.c_str());
            // Only NotRunning goes on to the failure text below; the other results have their own
            // message.
            if (r != SendResult::NotRunning) {
                popups_.QueueMessagePopup("Kelvara quarantine too busy to communicate.");
                return;
            }
        }
        Log(kFn, "The sentry, which installs the authorized updaters for this user, is not running.");
        popups_.QueueMessagePopup("Save authorized updaters failed to complete.");
        return;
    }
    if (state_.connectedMS.Get()) {
        const SendResult r = Send(Peer::Sentry, "LOAD_SOFTWARE_UPDATERS|" + path + "|", kFn);
        if (r == SendResult::Sent) return;
        // Only a sentry that is not running lets this program rename the file itself. If it is
        // busy, the active file is left alone.
        if (r != SendResult::NotRunning) {
            popups_.QueueMessagePopup("Kelvara quarantine too busy to communicate.");
            return;
        }
    }
    // One rename replaces the active file; the old one stays when it fails.
    const int renamed = PutInPlace(path, config_.updatersPath) ? 0 : -1;
    Log(kFn, "Rename result is: [" + std::to_string(renamed) + "]");
    if (renamed != 0) {
        Log(kFn, "The new authorized updaters cannot be renamed to real authorized updaters.  This is an error.");
        Log(kFn, "Could not rename new authorized updaters file.");
        popups_.QueueMessagePopup("Save authorized updaters failed to complete.");
        return;
    }
    popups_.QueueMessagePopup("Save authorized updaters completed successfully.");
}

// Blocks the caller until the answer comes, the link to the sentry changes, polling ends or the
// wait runs out. It must not be called on the thread that runs ProcessProtectionData, because the
// answer it waits for is stored there.
SentryRestore KelvaraComm::RestoreThroughSentry(const std::string& quarantineName) {
    static constexpr const char* kFn = "RestoreThroughSentry";
    // Read before the send, so a link lost between the send and the wait already shows as a
    // different number.
    const unsigned epoch = LinkEpoch(Peer::Sentry);
    {
        std::lock_guard<std::mutex> lock(restoreMutex_);
        // A late answer to an earlier request for the same name may still lie here and would be
        // taken for the new one.
        restoreAnswers_.erase(quarantineName);
    }
    if (Send(Peer::Sentry, "GUI_UNQUARANTINE_FILE|" + quarantineName + "|", kFn) != SendResult::Sent)
        return SentryRestore::NoAnswer;
    std::unique_lock<std::mutex> lock(restoreMutex_);
    // An answer stored before the wait begins is not lost, as the condition is tested before
    // sleeping.
    const bool answered = restoreCv_.wait_for(lock, config_.sentryRestoreWait, [&] {
        return restoreAnswers_.count(quarantineName) || LinkEpoch(Peer::Sentry) != epoch || !poll_.running();
    });
    const auto it = restoreAnswers_.find(quarantineName);
    // The wait also ends well when the link changed or polling stopped, so a true result does not
    // prove there is an answer; the entry itself has to be looked up.
    if (!answered || it == restoreAnswers_.end()) return SentryRestore::NoAnswer;
    const SentryRestore r = it->second;
    // Removed once read, so the map does not grow with each restored file.
    restoreAnswers_.erase(it);
    return r;
}

void KelvaraComm::Remember(Family f, std::string_view word, Peer p, bool ok) {
    // One answer is kept for each family and a newer one overwrites it. The word is copied because
    // the view points into the received text.
    remembered_[F(f)] = Answer{std::string(word), p, ok, true};
}

// The last awaited answer of an exchange has come (or the only other
// program was lost): finish it with that answer.
void KelvaraComm::CloseExchange(std::string_view word, Peer p, bool ok) {
    // The word must be one of the table; anything else changes nothing.
    const Exchange* e = FindExchange(word);
    if (!e) return;
    // Cleared first, so the same answer cannot close a later exchange.
    remembered_[F(e->family)].set = false;
    switch (e->family) {
        case Family::Enforce:
            if (ok) {
                // The word alone gives the direction: ENABLE_WHITELIST stores true,
                // DISABLE_WHITELIST false. A failed answer leaves the stored state as it was.
                state_.whitelistEnabled.Set(word == "ENABLE_WHITELIST");
                popups_.QueueMessagePopup(e->success);
            } else {
                popups_.QueueMessagePopup(p == Peer::Sentry ? e->failMS : e->failMB);
            }
            break;
        case Family::AutoUpdate: {
            const bool enable = word == "ENABLE_AUTO_UPDATE_WHITELIST";
            state_.whitelistAutoUpdateEnabled.Set(enable);
            // Only the enabling box is flagged, so closing it runs the pop-up queue's
            // onFlaggedClose callback; its text tells the user that Ok disables installs again.
            popups_.QueueMessagePopup(e->success, enable);
            break;
        }
        case Family::Release:
        case Family::Restore: {
            // Both other words of these two families, DELETE_FROM_WHITELIST_ALT and
            // GUI_RESTORE_QUARANTINED_FILE, concern the alternate list.
            const auto kind = word == "DELETE_FROM_WHITELIST" ? lists::DropKind::White : lists::DropKind::Alt;
            const ListReplace r = ReplaceList(kind, std::string(word));
            if (r != ListReplace::Asked) ListInstalled(kind, std::string(word), r == ListReplace::Replaced);
            break;
        }
        case Family::Reload:
        case Family::RestoreReload:
            // The programs reloaded the old list: the edit did not take.
            if (std::exchange(installFailed_[F(e->family)], false))
                popups_.QueueMessagePopup(e->failMS);
            else if (e->family == Family::RestoreReload)
                PostRestoreAllowed();
            else
                popups_.QueueMessagePopup(e->success);
            break;
        // No row of the table has this family; the case only completes the switch.
        case Family::Count:
            break;
    }
}

// One text may hold several messages in a row, each a word followed by its values. Every branch
// moves i past the values it uses, so the loop continues at the next word; an unknown word is
// skipped alone. Branches tested with ms accept their word from the sentry only. The pieces are
// views into text, which must stay alive during the call.
void KelvaraComm::ProcessProtectionData(Peer p, std::string_view text) {
    const bool ms = p == Peer::Sentry;
    const char* fn = ms ? "ProcessMSData" : "ProcessMBData";
    Log(fn, std::string(ms ? "Raw data from MS! " : "Raw data from MB! ") + std::string(text));
    auto pieces = lists::SplitFields(text);
    // Otherwise the empty rest would count as a value: "ENABLE_WHITELIST|" splits into the word
    // and "", and take(1) would accept it. After the pop one piece is left and the message counts
    // as cut off.
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();  // after the last "|"
    const Peer o = Other(p);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view item = pieces[i];
        if (item.empty()) continue;
        Log(fn, "current_item: " + std::string(item));
        // Takes the next n pieces; false when the text ends first.
        auto take = [&](std::size_t n) {
            // Only checks; the callers advance i themselves. For "ENABLE_WHITELIST|0|" there are
            // two pieces, so at i = 0 one value is there (0 + 1 < 2) but two are not. On false the
            // callers leave the loop and drop the incomplete message.
            if (i + n >= pieces.size()) return false;
            return true;
        };

        if (const Exchange* e = FindExchange(item)) {
            if (!take(1)) break;
            const std::string_view v = pieces[++i];
            Log(fn, e->logLine + std::string(v) + "]");
            const bool ok = Value(v) == 0;
            const std::string fail = ms ? e->failMS : e->failMB;
            // Waits until a paired command on another thread has marked both programs as awaited.
            std::lock_guard<std::recursive_mutex> lock(exchange_);
            std::atomic<bool>& mine = awaiting_[F(e->family)][Slot(p)];
            const bool otherAwaited = awaiting_[F(e->family)][Slot(o)].load();
            switch (e->family) {
                case Family::Enforce:
                    // Tests and clears in one step. The value was already consumed, so an ignored
                    // answer does not disturb the next message.
                    if (!mine.exchange(false)) break;  // not asked: ignored
                    if (!ok) {
                        popups_.QueueMessagePopup(fail);
                    } else {
                        const bool enable = item == "ENABLE_WHITELIST";
                        // Yields for example "ENABLE_MS_WHITELIST|" for the sentry and
                        // "DISABLE_MB_WHITELIST|" for the blocker, so the agent hears of each
                        // program separately.
                        const std::string word = std::string(enable ? "ENABLE_" : "DISABLE_") + (ms ? "MS" : "MB") +
                                                 "_WHITELIST|";
                        SendToAgent(word, fn, "Kelvara too busy to communicate.",
                                    "Kelvara not communicating with the server.");
                    }
                    if (awaiting_[F(e->family)][Slot(o)].load())
                        Remember(e->family, item, p, ok);  // the other's answer closes it
                    else
                        CloseExchange(item, p, ok);
                    break;
                case Family::AutoUpdate:
                case Family::Release:
                case Family::Restore:
                case Family::Reload:
                case Family::RestoreReload:
                    // A nonzero value shows its text and does not run CloseExchange. With 0 from
                    // both, the first answer is remembered and the second closes the exchange, so
                    // the list is replaced or the success shown once.
                    if (!ok)
                        popups_.QueueMessagePopup(fail);
                    else if (otherAwaited)
                        Remember(e->family, item, p, ok);
                    else
                        CloseExchange(item, p, ok);
                    // Cleared before exchange_ is released, so the other program's answer finds
                    // this one settled and can close the exchange.
                    mine.store(false);
                    break;
                case Family::Count:
                    break;
            }
            continue;
        }

        if (ms && item == "GUI_QUARANTINED_FILE") {
            // All nine values must be present though only the second, the path, is used. Stepping
            // over all of them keeps a file's fields from being read as message words.
            if (!take(9)) break;
            Log(fn, "Quarantine file message received.");
            const std::string path = RecordPathField(pieces[i + 2]);
            i += 9;
            popups_.QueueMessagePopup(
                "Kelvara has quarantined a file not on the authorized software list:\n\n" + path);
        } else if (!ms && item == "GUI_BLOCKED_FILE") {
            if (!take(4)) break;
            Log(fn, "Blocked process message received.");
            const std::string path = RecordPathField(pieces[i + 2]);
            i += 4;
            popups_.QueueMessagePopup("Kelvara has blocked a file not on the authorized software list:\n\n" + path);
        } else if (item == "WHITELIST_SERVER_CHECKSUM" || item == "WHITELIST_LOCAL_CHECKSUM") {
            if (!take(1)) break;
            const std::string_view c = pieces[++i];
            const bool server = item == "WHITELIST_SERVER_CHECKSUM";
            Log(fn, std::string(server ? "Whitelist server checksum value: [" : "Whitelist local checksum value: [") +
                        std::string(c) + "]");
            Guarded<std::string>& stored = server ? state_.serverChecksum : state_.localChecksum;
            // The first value received wins: a checksum is stored only while none is known.
            if (stored.Get().empty()) server ? state_.SetServerChecksum(c) : state_.SetLocalChecksum(c);
        } else if (item == "CURRENT_ENABLED_WHITELIST") {
            if (!take(1)) break;
            const std::string_view v = pieces[++i];
            Log(fn, "Whitelist enabled value: [" + std::string(v) + "]");
            // Here nonzero means on, unlike the completion values above, where 0 means success.
            state_.whitelistEnabled.Set(Value(v) != 0);
        } else if (item == "CURRENT_AUTO_UPDATE_ENABLED_WHITELIST") {
            if (!take(1)) break;
            const std::string_view v = pieces[++i];
            Log(fn, "Whitelist auto update enabled value: [" + std::string(v) + "]");
            state_.whitelistAutoUpdateEnabled.Set(Value(v) != 0);
        } else if (ms && item == "LOAD_SOFTWARE_UPDATERS") {
            if (!take(1)) break;
            const std::string_view v = pieces[++i];
            Log(fn, "Load authorized updaters completed with value: [" + std::string(v) + "]");
            popups_.QueueMessagePopup(Value(v) == 0 ? "Save authorized updaters completed successfully."
                                                    : "Save authorized updaters failed to complete.");
        } else if (ms && item == "GUI_INSTALL_LIST") {
            if (!take(2)) break;
            const std::string_view v = pieces[i + 1];
            // The second value names the list; an unknown name gives null and is only logged.
            const lists::DropKindInfo* kind = lists::FindDropKind(pieces[i + 2]);
            i += 2;
            Log(fn, "Install by the sentry of the " + std::string(pieces[i]) + " list ended with value: [" +
                        std::string(v) + "]");
            if (kind) InstallAnswered(kind->kind, Value(v) == 0);
        } else if (ms && item == "CURRENT_AUTO_UPDATER_RUNNING") {
            if (!take(1)) break;
            const std::string_view v = pieces[++i];
            Log(fn, "Auto Updater Running value: [" + std::string(v) + "]");
            state_.autoUpdaterRunning.Set(Value(v) != 0);
        } else if (ms && item == "GUI_UNQUARANTINE_FILE") {
            if (!take(2)) break;
            const long v = Value(pieces[i + 1]);
            const std::string name(pieces[i + 2]);
            i += 2;
            Log(fn, "Restore by the sentry of " + name + " ended with value: [" + std::to_string(v) + "]");
            {
                std::lock_guard<std::mutex> lock(restoreMutex_);
                // Stored under the name that RestoreThroughSentry sent and looks up. For this
                // answer 0 is restored, 2 is a file already there, and any other number a failure.
                restoreAnswers_[name] = v == 0   ? SentryRestore::Restored
                                        : v == 2 ? SentryRestore::AlreadyExists
                                                 : SentryRestore::Failed;
            }
            restoreCv_.notify_all();
        }
    }
}

}  // namespace kelvara::gui
