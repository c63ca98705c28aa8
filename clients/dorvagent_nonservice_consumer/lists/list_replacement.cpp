/*
 * Swaps a finished staging list for the live list while linked programs may have the live list
 * open, and passes three server requests on to those programs. RunListReplacement is the full
 * handshake: copy mutexes, closed mutexes, the new list, load commands, release; a program that
 * fails on the way is left out of the later commands. ReplaceWhitelist uses it when a live list
 * exists and a plain rename when none does, and InstallDownloadWithoutLiveList is the plain rename
 * for a download. The hash taken before the rename is carried along, so the live digest can be
 * compared with the expected checksum. Paths, checksums and flags sit in the shared ListSync()
 * state.
 */
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"

#include <cstdio>
#include <cstring>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_file_ops.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "platform/clock.h"
#include "support/Shautil.h"

namespace kelvara::agent {

namespace {

ReplacementTimings g_timings;
std::function<void(ReplacementStep)> g_observer;

// The three arrays hold the same three components in different orders. A new component has to go
// into each of them, or it would be told to close without being told to load again, or the
// reverse.
constexpr Component kCloseOrder[] = {Component::ZezizavAzorov, Component::MalwareBlocker, Component::DeviceWatch};
constexpr Component kClosedMutexOrder[] = {Component::DeviceWatch, Component::ZezizavAzorov,
                                           Component::MalwareBlocker};
constexpr Component kLoadOrder[] = {Component::MalwareBlocker, Component::ZezizavAzorov, Component::DeviceWatch};

// The observer runs on the calling thread between two steps, so the handshake waits, with its
// mutexes held, until the observer returns.
void Observe(ReplacementStep step) {
    if (g_observer) g_observer(step);
}

bool Participates(Component c) {
    const ComponentLinkState& s = LinkState(c);
    return s.initialized && s.enabled;
}

// Clearing both flags makes Participates false, so the later loops skip the program. Mutexes
// already taken for it are not touched here; the caller's held arrays keep track of those.
void DropIfFailed(Component c) {
    ComponentLinkState& s = LinkState(c);
    if (s.fail) s.initialized = s.enabled = 0;
}

void Log(const char* fn, const std::string& text) { AgentLog(fn, text); }

// An existing alternate list is kept as it is, because MergeWhitelists still has to append its
// bytes to the live list. A failure is only logged and does not change the caller's result.
void CreateAltIfMissing(const char* fn, const char* error) {
    const std::string& alt = ListSync().paths.alt;
    if (FileExists(alt)) return;
    if (!CreateEmptyFile(alt)) {
        Log(fn, error);
        Log(fn, alt);
    }
}

// Puts the staging copy in place; true on success.
bool RenameStaging(const char* fn) {
    const ListPaths& p = ListSync().paths;
    const int rc = InstallByRename(p.staging, p.live);
    // The log shows 0 or -1, not the errno: a failure with errno 13 appears as -1.
    Log(fn, "Rename result is: [" + std::to_string(rc == 0 ? 0 : -1) + "]");
    if (rc == 0) return true;
    Log(fn, "The new white list cannot be renamed to real white list.  This is an error.");
    Log(fn, "Could not rename new white list file.");
    return false;
}

// Removes the staging copy after an empty server list; true when removed.
bool RemoveStagingOfEmptyList(const char* fn) {
    const int rc = std::remove(ListSync().paths.staging.c_str());
    Log(fn, "Remove result is: [" + std::to_string(rc) + "]");
    if (rc == 0) return true;
    Log(fn, "The new white list cannot be removed.  This is an error.");
    Log(fn, "Could not delete bad white list file.");
    return false;
}

// Step 5 of the creation and download forms; false on any failure.
bool PutNewListInPlace(ReplacementForm form, const HashedFile& staged, const char* fn) {
    ListSyncState& st = ListSync();
    // The server's checksum decides the branch. An empty server list means that no live list
    // should exist, so nothing is renamed in that case.
    if (!ServerListEmpty()) {
        // The staging copy replaces the live list in one rename: the old list
        // stays whole under its name until the new one is complete.
        const bool renamed = RenameStaging(fn);
        // Only a download creates a missing alternate list here. ReplaceWhitelist has already done
        // so before a creation, and a merge takes PutMergedListInPlace.
        if (renamed && form == ReplacementForm::Download)
            CreateAltIfMissing(fn, "Cannot open alternate whitelist for writing to create.");
        // Reported after a failed rename too. The digest is then that of the old live list, which
        // fails the comparison below unless the old list has the same content.
        const std::string digest = ReportLiveDigest(&staged);
        if (digest != st.serverChecksum) {
            Log(fn, "Checksums for white list files DO NOT match!  Will use this bad whitelist.");
            return false;
        }
        // Equal digests are not enough: the old live list may hold the same bytes although the
        // rename failed, so the rename has the last word.
        return renamed;
    }
    // The server holds an empty list: the live list goes.
    const int removed = std::remove(st.paths.live.c_str());
    Log(fn, "Remove result is: [" + std::to_string(removed) + "]");
    // The empty local checksum is reported only once the file is really gone; otherwise the last
    // reported digest stands.
    if (removed == 0) ReportLiveListRemoved();
    else {
        Log(fn, "The real white list cannot be removed.  This is an error.");
        Log(fn, "Could not delete bad white list file.");
    }
    Log(fn, "Server whitelist is empty.  Remove whitelist and downloaded file.");
    // The staging copy is removed first in this expression, so it goes even when the live list
    // could not be removed. True needs both removals.
    return RemoveStagingOfEmptyList(fn) && removed == 0;
}

// Step 5 of the merge form. The expected checksum is an argument because the shared server
// checksum is still the one from before the merge; it is recorded here whether or not the digests
// agree.
bool PutMergedListInPlace(const std::string& checksum, const HashedFile& staged, const char* fn) {
    ListSyncState& st = ListSync();
    const bool renamed = RenameStaging(fn);
    const std::string digest = ReportLiveDigest(&staged);
    RecordServerChecksum(checksum);
    if (digest != checksum) {
        Log(fn, "Checksums for white list files DO NOT match!  Will use this bad whitelist.");
        return false;
    }
    Log(fn, "Checksums for white list files match!  Merge was successful.");
    // The alternate list's bytes are now part of the live list, so it is emptied; otherwise the
    // next merge would append them again. After a mismatch the return above keeps them.
    if (!CreateEmptyFile(st.paths.alt)) {
        Log(fn, "Cannot open whitelist for writing to clear.");
        Log(fn, st.paths.alt);
    }
    return renamed;
}

int Num(const ServerMessage& m, std::size_t i) { return m.Int(i).value_or(0); }

// 102 and 110 share their steps.
void SetDefault(const ServerMessage& m, Component c) {
    const bool blocker = c == Component::MalwareBlocker;
    const char* fn = blocker ? "SetMalwareBlockerDefault" : "SetZezizavAzorovBlockDefault";
    const int value = Num(m, 3);
    int sent;
    if (blocker) {
        g_ExeBlockerDefault = value;
        Log(fn, "Malware Blocker default obtained from server! default = [" + std::to_string(value) + "]");
        sent = SendMalwareBlockerDefaultToMalwareBlocker();
    } else {
        g_ZezizavAzorovBlockDefault = value;
        Log(fn, "Zezizav Azorov quarantine default obtained from server! default = [" + std::to_string(value) + "]");
        sent = SendZezizavAzorovBlockDefaultToZezizavAzorov();
    }
    // A nonzero result counts as sent, and the setting is then reported to the server. With value
    // 1, field 1 = 17 and field 2 = 5, the blocker's text is -8|1|17|3|1|1|5 and the desktop
    // program gets ENABLE_MB_WHITELIST_COMPLETED|1|.
    if (sent != 0) {
        PublishMessage(PubTopic::Control, "-8|1|" + std::to_string(Num(m, 1)) + "|" + (blocker ? "3" : "2") + "|" +
                                              std::to_string(value) + "|1|" + std::to_string(Num(m, 2)));
        const char* word = blocker ? "MB_WHITELIST_COMPLETED|1|" : "MS_WHITELIST_COMPLETED|1|";
        SendGuiData(std::string(value != 0 ? "ENABLE_" : "DISABLE_") + word);
    } else if (g_WhiteListObtained) {
        if (blocker) SendWhiteListLoadCommandToMalwareBlocker();
        else SendWhiteListLoadCommandToZezizavAzorov();
    }
}

}  // namespace

void SetReplacementTimings(const ReplacementTimings& t) { g_timings = t; }
void SetReplacementObserver(std::function<void(ReplacementStep)> observer) { g_observer = std::move(observer); }

// Blocks the calling thread. Each mutex may take up to copyWaitMs, so with the default 180000 ms
// the three copy mutexes alone can cost nine minutes.
int RunListReplacement(ReplacementForm form, const HashedFile& staged, const std::string& mergeChecksum) {
    constexpr const char* fn = "RunListReplacement";
    // These record what this run really took. A program can drop out between taking and releasing,
    // so its link flags cannot tell which mutexes have to be released.
    bool copyHeld[kComponentCount] = {};
    bool closedHeld[kComponentCount] = {};
    const auto idx = [](Component c) { return static_cast<int>(c); };

    // 1. Every linked program closes its index while its copy mutex is held.
    for (Component c : kCloseOrder) {
        if (!Participates(c)) continue;
        Log(fn, std::string("Sending command to ") + ComponentTitle(c) + " to SET its white list busy value.");
        SendComponentCommand(c, "SET_WHITELIST_COPY|");
        // The command goes out before the wait, so the program can begin to let go of the list
        // meanwhile. A timeout marks the program as failed and drops it, and the replacement goes
        // on without it.
        copyHeld[idx(c)] = LinkObjects(c).listCopy.Take(g_timings.copyWaitMs);
        if (!copyHeld[idx(c)]) LinkState(c).fail = 1;
        DropIfFailed(c);
    }
    Observe(ReplacementStep::CopyMutexesTaken);
    // Gives the programs time to act on the command. Without the pause the next loop could take a
    // closed mutex before its program has begun to close.
    plat::Sleep(g_timings.settleMs);
    // 3. A program that is still closing holds its closed mutex.
    for (Component c : kClosedMutexOrder) {
        ChannelMutex& closed = LinkObjects(c).listClosed;
        // Participates is not asked, since a program dropped above may still be closing. IsSet
        // comes first so that Take is called only on a mutex that is set.
        closedHeld[idx(c)] = closed.IsSet() && closed.Take(g_timings.copyWaitMs);
    }
    Observe(ReplacementStep::ClosedMutexesTaken);

    // 4, 5. The new list.
    const bool ok = form == ReplacementForm::Merge ? PutMergedListInPlace(mergeChecksum, staged, fn)
                                                   : PutNewListInPlace(form, staged, fn);
    Observe(ReplacementStep::NewListInPlace);

    // Released before the load commands, so that no program is told to load while the agent still
    // holds its closed mutex.
    for (Component c : kClosedMutexOrder)
        if (closedHeld[idx(c)]) LinkObjects(c).listClosed.Release();
    Observe(ReplacementStep::ClosedMutexesReleased);

    // Sent while the copy mutexes are still held. A program whose load command fails is dropped
    // and gets no reset command below.
    for (Component c : kLoadOrder) {
        if (!Participates(c)) continue;
        Log(fn, std::string("Sending command to ") + ComponentTitle(c) + " to load its local white list.");
        SendComponentCommand(c, "LOAD_WHITE_LIST|");
        DropIfFailed(c);
    }
    Observe(ReplacementStep::LoadSent);

    for (Component c : kLoadOrder) {
        if (Participates(c)) {
            Log(fn, std::string("Sending command to ") + ComponentTitle(c) + " to RESET its white list busy value.");
            SendComponentCommand(c, "RESET_WHITELIST_COPY|");
            DropIfFailed(c);
        }
        // Also for a program that dropped out: a copy mutex kept would keep
        // it from its list once it is linked again.
        if (copyHeld[idx(c)]) LinkObjects(c).listCopy.Release();
    }
    Observe(ReplacementStep::CopyMutexesReleased);

    ListSyncState& st = ListSync();
    // Clearing the request first lets the desktop program be answered once. A merge is answered by
    // SendAgentWhitelist instead.
    if (form == ReplacementForm::Download && st.guiDownWhitelistRequest) {
        st.guiDownWhitelistRequest = 0;
        SendGuiData("DOWNLOAD_WHITELIST_COMPLETED|0|");
        ReleaseDownloadActivity();
    }
    return ok ? 1 : 0;
}

void ReplaceWhitelist(int& result) {
    constexpr const char* fn = "ReplaceWhitelist";
    ListSyncState& st = ListSync();
    const ListPaths& p = st.paths;
    HashedFile staged;
    if (result == 1) {
        Log(fn, "Getting checksum for:");
        Log(fn, p.staging);
        // The descriptor in staged stays open from here on, so ReportLiveDigest can later
        // recognise the renamed file without reading it again.
        staged = FlushAndHash(p.staging);
        const std::string& actual = staged.checksum;
        Log(fn, "ActualSha1 = [" + actual + "]");
        if (actual == kZeroChecksumText) result = 0;
        else st.serverChecksum = actual;  // the new list is its own server checksum
        Log(fn, "g_ZezizavAzorovServerWLChecksum = [" + st.serverChecksum + "]");
    }
    // Asked a second time because a staging copy that could not be read has just turned result to
    // 0.
    if (result == 1) {
        Log(fn, "Checksums for white list files match!");
        if (AgentWhiteListExists()) {
            CreateAltIfMissing(fn, "Cannot open whitelist for writing to create.");
            result = RunListReplacement(ReplacementForm::Creation, staged);
        } else {
            if (!ServerListEmpty()) {
                // With no live list there is nothing for the programs to close, so a rename
                // without the handshake is enough.
                if (!RenameStaging(fn)) {
                    result = 0;
                } else if (ReportLiveDigest(&staged) != st.serverChecksum) {
                    Log(fn, "Checksums for white list files DO NOT match!");
                    result = 0;
                } else {
                    Log(fn, "Checksums for white list files match!");
                }
                if (AgentWhiteListExists()) CreateAltIfMissing(fn, "Cannot open whitelist for writing to create.");
            } else {
                Log(fn, "Server whitelist is empty.  Remove downloaded whitelist.");
                if (!RemoveStagingOfEmptyList(fn)) result = 0;
            }
            // The handshake sends its own load commands; this branch did not run it, so they are
            // sent here.
            SendLoadToProtectionPrograms();
        }
        g_WhiteListObtained = 1;
    } else {
        Log(fn, "Whitelist creation failed!");
        // A failed creation must not leave its partial staging copy behind. A live list from
        // earlier is not touched and stays in use.
        if (std::remove(p.staging.c_str()) != 0) {
            Log(fn, "The white list cannot be updated.  This is an error.");
            Log(fn, "Could not delete bad white list file.");
        }
        Log(fn, g_WhiteListObtained ? "Whitelist file for node has already been obtained!"
                                    : "Whitelist file for node has not been obtained!");
        if (AgentWhiteListExists()) {
            Log(fn, "Use existing white list for node!");
            CreateAltIfMissing(fn, "Cannot open whitelist for writing to create.");
            g_WhiteListObtained = 1;
        } else {
            Log(fn, "No white list can be obtained for node. All New executable info will be sent!");
        }
    }
    // Set on success and on failure alike: ready means that the attempt is over, not that a list
    // exists.
    g_WhiteListReady = 1;
    g_agent_whitelist_corrupted = 0;
}

// The caller has already found the staging checksum equal to the server's, so the digest after the
// rename confirms that the live name now holds that content.
void InstallDownloadWithoutLiveList(const HashedFile& staged) {
    constexpr const char* fn = "GetZezizavAzorovAgentWhitelist";
    ListSyncState& st = ListSync();
    bool ok;
    if (!ServerListEmpty()) {
        ok = RenameStaging(fn);
        if (ok) {
            CreateAltIfMissing(fn, "Cannot open alternate whitelist for writing to create.");
            ok = ReportLiveDigest(&staged) == st.serverChecksum;
            Log(fn, ok ? "Checksums for white list files match!" : "Checksums for white list files DO NOT match!");
        }
    } else {
        Log(fn, "Server whitelist is empty.  Remove downloaded whitelist.");
        ok = RemoveStagingOfEmptyList(fn);
    }
    if (st.guiDownWhitelistRequest) {
        st.guiDownWhitelistRequest = 0;
        // The last field is 0 for success and 1 for failure. The request flag is cleared before,
        // so a later download started without the desktop program sends no answer.
        SendGuiData(ok ? "DOWNLOAD_WHITELIST_COMPLETED|0|" : "DOWNLOAD_WHITELIST_COMPLETED|1|");
        ReleaseDownloadActivity();
    }
    SendLoadToProtectionPrograms();
}

void SetMalwareBlockerDefault(const ServerMessage& m) { SetDefault(m, Component::MalwareBlocker); }
void SetZezizavAzorovBlockDefault(const ServerMessage& m) { SetDefault(m, Component::ZezizavAzorov); }

void SendQuarantineRestoreCommandToZezizavAzorov(const ServerMessage& m) {
    const std::string path(m.Field(3)), checksum(m.Field(4)), origPath(m.Field(5)), origChecksum(m.Field(6));
    Log("SendQuarantineRestoreCommandToZezizavAzorov",
        "Command obtained from server to restore quarantined file! path = [" + path + "] checksum = [" + checksum +
            "] orig path = [" + origPath + "] orig chksm [" + origChecksum + "]");
    // The four fields go on in the order received and without a closing separator. Fields q, c1, f
    // and c2 give UNQUARANTINE_FILE|q|c1|f|c2.
    const std::string command = "UNQUARANTINE_FILE|" + path + "|" + checksum + "|" + origPath + "|" + origChecksum;
    SendCommandToZezizavAzorov(command.c_str());
}

// Called from RegisterListSyncHandlers, so one call there registers the handlers of both parts.
void RegisterListReplacementHandlers(Dispatcher& d) {
    d.Register(102, SetMalwareBlockerDefault);
    d.Register(110, SetZezizavAzorovBlockDefault);
    d.Register(108, SendQuarantineRestoreCommandToZezizavAzorov);
}

}  // namespace kelvara::agent
