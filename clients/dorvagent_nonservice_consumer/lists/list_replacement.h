// Putting a new list in force while the protection programs have the live
// list open: each linked program is told to close its index (its list copy
// mutex held by the agent, its list closed mutex taken while it closes), the
// staging copy replaces the live list, and each program is told to load the
// new list. One procedure in three forms: after the desktop program created a
// list, at the end of a download and at the end of a merge.
//
// Also the three server requests that pass settings or a command on to the
// protection programs: the Malware Blocker's default (102), the Zezizav
// Azorov's quarantine default (110) and the restore of a quarantined file
// (108).
#pragma once

#include <functional>
#include <string>

#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "platform/win_types.h"

namespace kelvara::agent {

struct HashedFile;  // list_file_ops.h

enum class ReplacementForm { Creation, Download, Merge };

// The numbered steps, for an observer (tests stop the agent at each).
enum class ReplacementStep {
    CopyMutexesTaken = 1,  // every program told and its copy mutex held
    ClosedMutexesTaken = 3,
    NewListInPlace = 5,
    ClosedMutexesReleased = 6,
    LoadSent = 7,
    CopyMutexesReleased = 8,
};

struct ReplacementTimings {
    plat::DWORD copyWaitMs = 180000;    // a program's copy and closed mutexes
    plat::DWORD settleMs = 500;         // after the copy mutexes are taken
};
void SetReplacementTimings(const ReplacementTimings& t);
void SetReplacementObserver(std::function<void(ReplacementStep)> observer);

// The handshake with the live list present. `staged` is the staging copy as
// it was hashed before. Returns 1 when the new list is in force (creation
// and merge); mergeChecksum is the server's checksum of the merged list
// (merge form only).
int RunListReplacement(ReplacementForm form, const HashedFile& staged, const std::string& mergeChecksum = {});

// Called after the list creation walk wrote the staging copy; result is 1
// on entry when the walk succeeded, 1 on return when the new list is in force.
void ReplaceWhitelist(int& result);

// The end of a download when no live list exists: no handshake.
void InstallDownloadWithoutLiveList(const HashedFile& staged);

void SetMalwareBlockerDefault(const ServerMessage& m);      // 102
void SetZezizavAzorovBlockDefault(const ServerMessage& m);  // 110
void SendQuarantineRestoreCommandToZezizavAzorov(const ServerMessage& m);  // 108

void RegisterListReplacementHandlers(Dispatcher& d);

}  // namespace kelvara::agent
