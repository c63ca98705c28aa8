#include "clients/dorvzezizavazorov_consumer/new_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_utils.h"
#include "clients/dorvagent_nonservice_consumer/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/wake.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"
#include "lists/list_files.h"
#include "support/Shautil.h"
#include "support/record_path.h"

kelvara::lists::IgnoreList g_ms_ignore_list;

namespace {

constexpr const char* kSrc = "new_files";
constexpr int kWatchCacheLinesPerTurn = 60;
constexpr std::size_t kTurnFlushLimit = 9999;
constexpr std::size_t kCacheDrainFlushLimit = kelvara::kChannelMemorySize - 1;

// Main-thread state kept between turns.
std::uint64_t g_watch_cache_offset = 0;
int g_error_queue_countdown = 1;
// Seen files that need no decision, noted in the journal with the hand-off.
std::vector<std::string> g_dropped;

void WriteMainBufferToChecksumThreadToCache(std::string& work) {
    if (!kelvara::lists::AppendLinesToFile(MsConfig().mainToChksmThreadBuffOverflowPath, RecordsToCacheLines(work)))
        MsLog(kSrc, "WriteMainBufferToChecksumThreadToCache", QPX_LOG_ERROR,
              "Could not write main -> checksum wait thread cache file.");
    work.clear();
}

void MergeMainToChecksumCache() {
    if (!MsFileExists(MsConfig().mainToChksmThreadBuffOverflowPath)) return;
    CacheLock hold(g_MUTEX_main_checksum_wait_thread_buff_cache_cpy);
    const bool moved = MoveCacheIntoCopy(MsConfig().mainToChksmThreadBuffOverflowPath,
                                         MsConfig().mainToChksmThreadBuffOverflowCpyPath);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
}

void AddRecord(const std::string& fts, const std::string& path, const std::string& checksum, std::string& work,
               std::size_t flushLimit) {
    const std::string record = fts + "|" + kelvara::EncodeRecordPath(path) + "|" + checksum + "|END_MSG|";
    if (work.size() + record.size() > flushLimit) {
        WriteMainBufferToChecksumThreadToCache(work);
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Cache data sent to checksum wait thread cache file.");
    }
    work += record;
}

// The checksum of a file that passed the executable test, or a place in the
// file error queue.
void HashOrQueue(const std::string& fts, const std::string& path, std::string& work, std::size_t flushLimit) {
    const kelvara::lists::UniqueFd fd(kelvara::lists::OpenRegularBeneath(DriveRoots(), path));
    const std::string sum = fd.ok() ? FileChecksumText(kelvara::lists::DescriptorPath(fd.get()).c_str()) : kZeroChecksumText;
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Error calculating checksum.");
        g_FileErrorQueue.StoreFileErrorQueueInfo({fts, "", path});
        return;
    }
    AddRecord(fts, path, sum, work, flushLimit);
}

// 1 executable, 0 not (also for anything but a regular file reached beneath
// its drive root without a link), -1 undecided.
int ExecutableTest(const std::string& path) {
    const auto st = kelvara::lists::StatBeneath(DriveRoots(), path);
    if (!st || !S_ISREG(st->st_mode)) return 0;
    const kelvara::lists::UniqueFd fd(kelvara::lists::OpenRegularBeneath(DriveRoots(), path));
    if (!fd.ok()) return -1;
    int result = 0;
    FileIsExecutable(kelvara::lists::DescriptorPath(fd.get()).c_str(), &result);
    return result;
}

void ConsiderPath(const std::string& fts, const std::string& path, std::string& work, std::size_t flushLimit) {
    if (g_ms_ignore_list.loaded() && g_ms_ignore_list.CheckInIgnoreList(path, 1)) {
        g_dropped.push_back(path);
        return;
    }
    switch (ExecutableTest(path)) {
    case 1:
        HashOrQueue(fts, path, work, flushLimit);
        break;
    case -1:
        g_FileErrorQueue.StoreFileErrorQueueInfo({fts, "", path});
        break;
    default:
        g_dropped.push_back(path);
        break;
    }
}

bool Ready() { return g_WhiteListIndexLoaded != 0; }

}  // namespace

void ParseChangeText(std::string_view text, std::string& work, std::size_t flushLimit) {
    std::string fts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bar = text.find('|', pos);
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
        ConsiderPath(fts, kelvara::DecodeRecordPath(part), work, flushLimit);
    }
}

void HandOffToChecksumThread(std::string& work) {
    if (!g_dropped.empty()) {
        g_work_journal.Done(g_dropped);
        g_dropped.clear();
    }
    if (work.empty()) return;
    // One look for a starting updater per batch, before any of it is decided.
    if (g_AutoUpdaterRunning == 0) RequestAutoUpdaterScan();
    bool inMemory = false;
    if (g_to_checksum_channel.AcquireWriter(0)) {
        inMemory = g_to_checksum_channel.Put(work, kelvara::SlotWrite::Replace) == kelvara::ChannelResult::Done;
        if (inMemory)
            g_to_checksum_channel.ReleaseReader();
        else
            g_to_checksum_channel.ReleaseWriter();
    }
    const std::size_t records = RecordsToCacheLines(work).size();
    g_main_to_checksum.Depth(records);
    if (inMemory) {
        g_main_to_checksum.Memory(records);
        work.clear();
    } else {
        g_main_to_checksum.Spilled(records);
        WriteMainBufferToChecksumThreadToCache(work);
    }
    MergeMainToChecksumCache();
    Wake(WakeTarget::ChecksumThread);
}

void JudgeAgain(const std::vector<std::string>& paths, bool noted) {
    std::string work;
    const std::string fts = LocalTimestamp();
    if (!noted) {
        std::vector<kelvara::sentry::JournalBacklog::Seen> seen;
        for (const std::string& path : paths) seen.push_back({fts, path});
        g_work_journal.Seen(seen);
    }
    for (const std::string& path : paths) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Judged again: %s", kelvara::EncodeRecordPath(path).c_str());
        ConsiderPath(fts, path, work, kTurnFlushLimit);
    }
    HandOffToChecksumThread(work);
}

void NewFilesFromWatchCache() {
    static constexpr const char* kFn = "main";
    const std::string& copy = MsConfig().threadBuffOverflowCpyPath;
    if (!Ready() || !MsFileExists(copy)) return;
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Inside if(ThreadBuffCacheFileCpyExists())");
    CacheLock hold(g_MUTEX_drive_watch_thread_buff_cache_cpy);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Drive watch thread buffer cache file present. Searching for executables...");
    std::vector<std::string> lines;
    bool atEnd = false;
    if (!ReadCacheLines(copy, g_watch_cache_offset, kWatchCacheLinesPerTurn, lines, atEnd)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "if (g_ThreadBuffOverFlowFileCpy_fin == NULL)");
        return;
    }
    std::string work;
    for (const std::string& line : lines) ParseChangeText(line, work, kCacheDrainFlushLimit);
    if (!work.empty()) MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Cache data sent to checksum wait thread.");
    HandOffToChecksumThread(work);
    if (atEnd) {
        g_watch_cache_offset = 0;
        if (std::remove(copy.c_str()) != 0)
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not delete thread cache file copy.");
    } else {
        // No peer waits on this drain: the next turn follows at once.
        Wake(WakeTarget::MainLoop);
    }
}

void NewFilesFromWatch() {
    static constexpr const char* kFn = "main";
    if (!Ready() || MsFileExists(MsConfig().threadBuffOverflowCpyPath)) return;
    if (!g_watch_channel.TryTakeReader(0)) return;
    if (!g_watch_channel.AcquireWriter(0)) {
        // A watch thread is writing; the batch is taken next turn.
        g_watch_channel.ReleaseReader();
        return;
    }
    const std::string text = g_watch_channel.TakeText();
    g_watch_channel.ReleaseWriter();
    g_SEM_data_received.Release();
    WakeDriveWatchThreads();
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "strlen(pBuf) = [%zu]", text.size());
    if (text.empty()) return;
    std::string work;
    ParseChangeText(text, work, kTurnFlushLimit);
    if (!work.empty()) MsLog(kSrc, kFn, QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %s", work.c_str());
    HandOffToChecksumThread(work);
}

void RetryFileErrorQueue() {
    static constexpr const char* kFn = "main";
    if (!Ready()) return;
    if (g_error_queue_countdown > 0) --g_error_queue_countdown;
    if (g_error_queue_countdown != 0 || g_FileErrorQueue.size() == 0) return;
    g_error_queue_countdown = 1;
    auto entry = g_FileErrorQueue.PopFront();
    if (!entry) return;
    if (!MsFileExists(entry->path)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "File no longer exists.");
        g_work_journal.Done(entry->path);
        return;
    }
    std::string work;
    const bool knownChecksum = !entry->checksum.empty() && entry->checksum != kZeroChecksumText;
    if (knownChecksum) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Process executable file.");
    } else {
        if (entry->fts.empty()) entry->fts = LocalTimestamp();
        const int exe = ExecutableTest(entry->path);
        if (exe == 0) {
            g_work_journal.Done(entry->path);
            return;
        }
        if (exe == -1) {
            g_FileErrorQueue.StoreFileErrorQueueInfo(std::move(*entry));
            return;
        }
    }
    const std::string sum = FileChecksumText(entry->path.c_str());
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Error calculating checksum.");
        g_FileErrorQueue.StoreFileErrorQueueInfo(std::move(*entry));
        return;
    }
    AddRecord(entry->fts, entry->path, sum, work, kTurnFlushLimit);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %s", work.c_str());
    HandOffToChecksumThread(work);
}
