/*
 * Builds the desktop program's software list as text in a stream that the caller opened and still
 * owns afterwards. The walk hands over one directory at a time; its lines are gathered in one
 * string, written with a single fwrite, and the walk's counters are added to the result once the
 * drive is done. The session is touched on the way: its message sequence moves on for each
 * executable listed.
 */
#include "clients/dorvagent_nonservice_consumer/lists/list_creation.h"

#include <ctime>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/audit/audit_text.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"
#include "channels/timestamp.h"
#include "platform/drives.h"
#include "support/record_path.h"

namespace kelvara::agent {

namespace {

constexpr const char* kFn = "DetermineDrivesAndSnapshotForGUI";

// Leaving the scope clears the flag on an early exit or exception too. It sets 0 rather than the
// earlier value, so a nested scope would clear the flag while the outer run goes on.
struct AuditRunningScope {
    AuditRunningScope() { Session().auditRunning = 1; }
    ~AuditRunningScope() { Session().auditRunning = 0; }
};

}  // namespace

std::string ListCreationLine(const std::string& directory, const std::string& name, const std::string& checksum,
                             std::int64_t size, const std::string& timeStamp) {
    return EscapePercent(EncodeRecordPath(directory)) + "/" + EncodeRecordPath(name) + "|" + checksum + "|" +
           std::to_string(size) + "|" + timeStamp + "\r\n";
}

ListCreationResult DetermineDrivesAndSnapshotForGUI(std::FILE* out, unsigned hashThreads) {
    ListCreationResult result;
    result.complete = true;
    AuditRunningScope running;
    AgentLog(kFn, "The beginning time is: " + LastWriteText(std::time(nullptr)));
    const plat::DriveTable drives = plat::QueryDriveTable();
    for (const plat::LogicalDrive& drive : drives) {
        if (!drive.used() || drive.type != plat::DRIVE_FIXED) continue;
        std::uint64_t total = 0, freeBytes = 0;
        // A drive skipped here leaves `complete` true, since that flag speaks only of writing.
        if (!plat::GetDiskFreeSpaceEx(drive.root, nullptr, &total, &freeBytes)) continue;
        const WalkStats walked =
            WalkDrive(drive.root, DigestKind::Sha1, HashThreadsFor(drive.root, hashThreads),
                      [&](const WalkedDirectory& dir) {
                          std::string lines;
                          for (const WalkedFile& file : dir.executables) {
                              // Each executable advances the sequence of later server messages.
                              Session().NextSequence();
                              lines += ListCreationLine(dir.path, file.name, file.checksum, file.size,
                                                        LocalTimestamp());
                          }
                          // A directory without executables writes 0 of 0 bytes and passes. After
                          // a failure the walk goes on, and only the first failure is logged.
                          if (std::fwrite(lines.data(), 1, lines.size(), out) != lines.size()) {
                              if (result.complete) AgentLog(kFn, "The list file could not be written.", QPX_LOG_ERROR);
                              result.complete = false;
                          }
                      });
        result.stats.directories += walked.directories;
        result.stats.files += walked.files;
        result.stats.executables += walked.executables;
        result.stats.bytesHashed += walked.bytesHashed;
        AgentLog(kFn, " Type: DRIVE_FIXED, Disk Space: " + std::to_string(total) + ", Free: " +
                          std::to_string(freeBytes));
    }
    // fwrite may only have filled the stream's buffer, so a full disk can first show here.
    if (std::fflush(out) != 0) result.complete = false;
    AgentLog(kFn, "The ending time is: " + LastWriteText(std::time(nullptr)));
    return result;
}

}  // namespace kelvara::agent
