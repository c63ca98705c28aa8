/*
 * Each turn turns paths reported by the watch into items the checksum wait thread can take, or
 * settles them as needing no decision. The paths come from the watch cache copy, the watch queue
 * or the file error queue; the first two pass through ConsiderPath, while a retry makes its own
 * checks. Hashed files gather in a local batch that HandOffToChecksumThread passes on, settled
 * paths gather in dropped_ until that same call, and large files leave through the lane. The steps
 * and JudgeAgain take lock_ themselves, while the helpers below them, which use dropped_, rely on
 * it being held already.
 */
#include "clients/dorvzezizavazorov_consumer/new_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "channels/timestamp.h"
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "support/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "support/sha.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace {

constexpr const char* kSrc = "new_files";
constexpr int kWatchCacheLinesPerTurn = 60;

// Used while work is left after a turn, so a failed file or a cache copy is looked at again
// without a wake-up.
constexpr plat::DWORD kIdleTurnMs = 200;
// With nothing left over the stage waits for a wake-up (a put, a watch
// thread's cache); this covers work that became takeable without one, such
// as batches held back until the lists were loaded.
constexpr plat::DWORD kRestingWaitMs = 1000;

}  // namespace

// links_ is declared before thread_, so it is already filled when thread_ takes the wake signal
// from it.
NewFilesStage::NewFilesStage(NewFilesLinks links) : links_(std::move(links)), thread_(links_.wake) {}
NewFilesStage::~NewFilesStage() = default;

// Records that did not fit the queue, as "fts|path|checksum|" lines.
void NewFilesStage::SpillToChecksumCache(const std::vector<FileItem>& work) {
    std::vector<std::string> lines;
    lines.reserve(work.size());
    // The path is encoded because the line is split at "|"; an item with time T, path /d/a and
    // checksum C becomes "T|/d/a|C|".
    for (const FileItem& f : work) lines.push_back(f.fts + "|" + kelvara::EncodeRecordPath(f.path) + "|" + f.checksum + "|");
    if (!kelvara::lists::AppendLinesToFile(links_.config.mainToChksmThreadBuffOverflowPath, lines))
        MsLog(kSrc, "WriteMainBufferToChecksumThreadToCache", QPX_LOG_ERROR,
              "Could not write main -> checksum wait thread cache file.");
}

// Runs after each hand-off with a non-empty batch, spilled or not, so an overflow file still
// present from an earlier turn is picked up too. FromWatchCache already holds lock_ and the watch
// copy's lock when this one is taken; keep that order.
void NewFilesStage::MergeToChecksumCache() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!MsFileExists(cfg.mainToChksmThreadBuffOverflowPath)) return;
    CacheLock hold(links_.toChecksumCacheCopy);
    const bool moved = MoveCacheIntoCopy(cfg.mainToChksmThreadBuffOverflowPath,
                                         cfg.mainToChksmThreadBuffOverflowCpyPath);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
}

// The checksum of a file that passed the executable test, or a place in the
// file error queue; large files go to the lane.
void NewFilesStage::HashOrQueue(const std::string& fts, const std::string& path, const FileIdentity& id,
                                std::vector<FileItem>& work, std::int64_t size, uid_t owner) {
    // Tested before hashing, so a large file does not hold up this thread; the lane gets it with
    // an empty checksum.
    if (size >= kLargeFileBytes) {
        links_.largeFiles.Add({fts, path, "", id}, owner);
        return;
    }
    const std::string sum = BeneathChecksumText(DriveRoots(links_.drives), path, &links_.checksums);
    // The all-zero text is how a failed checksum shows itself. The path is not added to dropped_,
    // so the journal is not told it is done while a retry is due.
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Error calculating checksum.");
        links_.fileErrors.StoreFileErrorQueueInfo({fts, "", path});
        return;
    }
    work.push_back({fts, path, sum, id});
}

// 1 executable, 0 not (also for anything but a regular file reached beneath
// its drive root without a link), -1 undecided.
int NewFilesStage::ExecutableTest(const std::string& path, FileIdentity* id, std::int64_t* size, uid_t* owner) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(links_.drives), path);
    // A file that has vanished counts as 0 as well, so ConsiderPath drops it rather than queueing
    // it for retry.
    if (!st || !S_ISREG(st->st_mode)) return 0;
    if (id) *id = FileIdentity::Of(*st);
    if (size) *size = st->st_size;
    if (owner) *owner = st->st_uid;
    const kelvara::quarantine::UniqueFd fd(kelvara::quarantine::OpenRegularBeneath(DriveRoots(links_.drives), path));
    // The file was there a moment ago but cannot be opened, so the answer stays open. The out
    // values are already filled at this point, even though the result is -1.
    if (!fd.ok()) return -1;
    return ExecutableAt(fd.get(), path);
}

void NewFilesStage::ConsiderPath(const std::string& fts, const std::string& path, std::vector<FileItem>& work) {
    // While no ignore list is loaded nothing is ignored, and the path goes on to the executable
    // test.
    if (links_.ignore.loaded() && links_.ignore.CheckInIgnoreList(path, 1)) {
        dropped_.push_back(path);
        return;
    }
    FileIdentity id;
    std::int64_t size = 0;
    uid_t owner = 0;
    switch (ExecutableTest(path, &id, &size, &owner)) {
        case 1:
            HashOrQueue(fts, path, id, work, size, owner);
            break;
        case -1:
            links_.fileErrors.StoreFileErrorQueueInfo({fts, "", path});
            break;
        default:
            dropped_.push_back(path);
            break;
    }
}

// A time stamp holds for the paths after it until the next one: "T1|/a|/b|T2|/c|" gives /a and /b
// the time T1 and /c the time T2. Nothing carries over to the next call, so each cache line stands
// by itself.
void NewFilesStage::ParseChangeText(std::string_view text, std::vector<FileItem>& work) {
    std::string fts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bar = text.find('|', pos);
        // Without a closing "|" the last part runs to the end of the text; pos then lands one past
        // the end and the loop stops.
        if (bar == std::string_view::npos) bar = text.size();
        const std::string part(text.substr(pos, bar - pos));
        pos = bar + 1;
        if (part.empty()) continue;
        if (IsStringTimestamp(part.c_str())) {
            fts = part;
            continue;
        }
        // A path before any time stamp gets the time it is seen.
        if (fts.empty()) fts = LocalTimestamp();
        ConsiderPath(fts, kelvara::DecodeRecordPath(part), work);
    }
}

void NewFilesStage::HandOffToChecksumThread(std::vector<FileItem>& work) {
    // Comes before the test for an empty batch, since a turn may consist of dropped paths alone
    // and the journal must still hear of them.
    if (!dropped_.empty()) {
        links_.journal.Done(dropped_);
        dropped_.clear();
    }
    if (work.empty()) return;
    // One look for a starting updater per batch, before any of it is decided.
    links_.lookForUpdater();
    // The checksum wait thread drains the cache copy before the queue.
    const bool spilled = !links_.toChecksum.PutOrSpill(
        std::move(work), [this](const std::vector<FileItem>& rest) { SpillToChecksumCache(rest); });
    // The batch was moved from; clearing it gives the caller a vector that is certainly empty.
    work.clear();
    MergeToChecksumCache();
    // Woken only after the merge, so the thread can find the spilled lines in the copy.
    if (spilled) links_.checksumWake.Wake();
}

// Takes lock_, which is not recursive, so it must not be called from within a step. Unlike the
// steps it does not wait for the white-list index.
void NewFilesStage::JudgeAgain(const std::vector<std::string>& paths, bool noted) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<FileItem> work;
    const std::string fts = LocalTimestamp();
    // The journal learns of the paths before they are considered, because ConsiderPath may drop
    // one and the hand-off then reports it done.
    if (!noted) {
        std::vector<kelvara::sentry::JournalBacklog::Seen> seen;
        for (const std::string& path : paths) seen.push_back({fts, path});
        links_.journal.Seen(seen);
    }
    for (const std::string& path : paths) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Judged again: %s", kelvara::EncodeRecordPath(path).c_str());
        ConsiderPath(fts, path, work);
    }
    HandOffToChecksumThread(work);
}

void NewFilesStage::FromWatchCache() {
    static constexpr const char* kFn = "main";
    const std::string& copy = links_.config.threadBuffOverflowCpyPath;
    if (!Ready() || !MsFileExists(copy)) return;
    std::lock_guard<std::mutex> lock(lock_);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Inside if(ThreadBuffCacheFileCpyExists())");
    CacheLock hold(links_.watchCacheCopy);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Drive watch thread buffer cache file present. Searching for executables...");
    std::vector<std::string> lines;
    bool atEnd = false;
    // The offset carries the position between turns: a copy of 130 lines is read as 60, 60 and 10.
    if (!ReadCacheLines(copy, watchCacheOffset_, kWatchCacheLinesPerTurn, lines, atEnd)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "if (g_ThreadBuffOverFlowFileCpy_fin == NULL)");
        return;
    }
    std::vector<FileItem> work;
    for (const std::string& line : lines) ParseChangeText(line, work);
    if (!work.empty()) MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Cache data sent to checksum wait thread.");
    HandOffToChecksumThread(work);
    if (atEnd) {
        // The offset belongs to the copy just finished; left standing, it would make the next copy
        // start in its middle.
        watchCacheOffset_ = 0;
        if (std::remove(copy.c_str()) != 0)
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not delete thread cache file copy.");
    } else {
        // No peer waits on this drain: the next turn follows at once.
        links_.wake.Wake();
    }
}

void NewFilesStage::FromWatch() {
    // The queue waits until the cache copy is gone, so batches that overflowed earlier are handled
    // first.
    if (!Ready() || MsFileExists(links_.config.threadBuffOverflowCpyPath)) return;
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<FileItem> seen = links_.fromWatch.Take();
    if (seen.empty()) return;
    // A watch thread holding batches back for want of room passes them on now.
    links_.wakeWatch();
    std::vector<FileItem> work;
    for (const FileItem& f : seen) ConsiderPath(f.fts, f.path, work);
    if (!work.empty())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %zu", work.size());
    HandOffToChecksumThread(work);
}

void NewFilesStage::RetryFileErrors() {
    static constexpr const char* kFn = "main";
    if (!Ready()) return;
    std::lock_guard<std::mutex> lock(lock_);
    // The countdown starts at 1, drops to 0 and is set back to 1 when an entry is taken, which
    // gives one retry a turn. With an empty queue it rests at 0, so a new entry is taken on the
    // next turn.
    if (errorQueueCountdown_ > 0) --errorQueueCountdown_;
    if (errorQueueCountdown_ != 0 || links_.fileErrors.size() == 0) return;
    errorQueueCountdown_ = 1;
    auto entry = links_.fileErrors.PopFront();
    if (!entry) return;
    // Looked at beneath the drive root only, never through a link.
    if (!kelvara::quarantine::StatBeneath(DriveRoots(links_.drives), entry->path)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "File no longer exists.");
        links_.journal.Done(entry->path);
        return;
    }
    std::vector<FileItem> work;
    // A known checksum only spares the executable test; the sum is still computed afresh below, as
    // the file may have changed while it waited.
    const bool knownChecksum = !entry->checksum.empty() && entry->checksum != kZeroChecksumText;
    if (knownChecksum) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Process executable file.");
    } else {
        if (entry->fts.empty()) entry->fts = LocalTimestamp();
        const int exe = ExecutableTest(entry->path);
        if (exe == 0) {
            links_.journal.Done(entry->path);
            return;
        }
        if (exe == -1) {
            links_.fileErrors.StoreFileErrorQueueInfo(std::move(*entry));
            return;
        }
    }
    // Applies to entries with a known checksum too, so a large file is not hashed on this thread
    // during a retry either.
    if (links_.largeFiles.AddIfLarge(entry->fts, entry->path)) return;
    const std::string sum = BeneathChecksumText(DriveRoots(links_.drives), entry->path, &links_.checksums);
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Error calculating checksum.");
        links_.fileErrors.StoreFileErrorQueueInfo(std::move(*entry));
        return;
    }
    work.push_back({entry->fts, entry->path, sum, {}});
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %s",
          kelvara::EncodeRecordPath(entry->path).c_str());
    HandOffToChecksumThread(work);
}

bool NewFilesStage::Start() {
    // The lane starts first because the stage's thread may hand it a file in its very first turn.
    if (!links_.largeFiles.Start()) return false;
    return thread_.Start("sentry-newfiles", [this] {
        while (thread_.running()) {
            FromWatchCache();
            FromWatch();
            RetryFileErrors();
            // Judged after the three steps: a single entry left in the error queue means a wait of
            // at most 200 ms, nothing left means up to 1000 ms.
            const bool leftOver = links_.fileErrors.size() != 0 || !links_.fromWatch.empty() ||
                                  MsFileExists(links_.config.threadBuffOverflowCpyPath);
            thread_.WaitForWake(std::chrono::milliseconds(leftOver ? kIdleTurnMs : kRestingWaitMs));
        }
    });
}

void NewFilesStage::Stop() {
    // The stage's thread ends before the lane, so its last turn can still add large files.
    thread_.Stop();
    links_.largeFiles.Stop();
}
