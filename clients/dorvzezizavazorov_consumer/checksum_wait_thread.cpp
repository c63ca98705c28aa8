/*
 * Runs the checksum wait queue on one background thread and carries records between it and the
 * main loop. Each direction uses a slot memory first and an overflow file when the slot can't be
 * used; the side that wrote an overflow file moves it into a copy, and the other side reads only
 * that copy. Records for the thread pass through the two collect functions into the queue, and
 * files it is done with leave through the hand-over function. The overflow paths must be set
 * before the thread starts, and stopping clears the run flag and then waits for the thread to end.
 */
#include "checksum_wait_thread.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "clients/dorvzezizavazorov_consumer/list_files.h"
#include "file_paths.h"
#include "sentry_lists.h"
#include "support/record_path.h"
#include "zezizav_log.h"
#include "zezizav_objects.h"

using namespace kelvara;
using namespace kelvara::lists;

namespace {

constexpr const char* kSrc = "checksum_wait_thread";
constexpr int kCopyLinesPerTurn = 100;

std::thread g_thread;
std::mutex g_copy_exists_mutex;  // serialises the existence tests of the copies

// Runs fn while holding an in-process copy mutex (no time limit).
template <class Fn>
auto UnderCopyMutex(ChannelMutex& m, Fn fn) {
    // Release is called only after a successful take. Where the mutex is not set, fn runs all the
    // same, without the lock.
    const bool held = m.IsSet() && m.Take(plat::INFINITE);
    auto result = fn();
    if (held) m.Release();
    return result;
}

// The main loop's overflow copy, at most 100 lines per turn.
void CollectFromCopy(std::uint64_t& offset, std::vector<MainRecord>& records) {
    // The offset outlives the call, so a long copy is read in slices: one of 250 lines takes three
    // turns. Reading and deleting happen under one hold of the copy mutex, which the main loop's
    // move also takes, so no lines can be added between reading the last one and removing the
    // file.
    if (!MainToChecksumThreadBuffCacheFileCpyExists()) return;
    UnderCopyMutex(g_MUTEX_main_checksum_wait_thread_buff_cache_cpy, [&] {
        MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_DEBUG,
              "Main -> checksum wait thread buffer cache file present. Adding cache data to queue...");
        std::vector<std::string> lines;
        bool atEnd = false;
        if (!ReadCacheLines(g_ms_main_to_chksm_thread_buff_overflow_cpy_path, offset, kCopyLinesPerTurn, lines,
                            atEnd)) {
            MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_ERROR, "Could not seek.");
            return 0;
        }
        // A line that does not parse is skipped and the rest of the slice is still used.
        for (const std::string& line : lines)
            if (auto r = ParseMainToChecksumLine(line)) records.push_back(*r);
        if (atEnd) {
            offset = 0;
            if (std::remove(g_ms_main_to_chksm_thread_buff_overflow_cpy_path.c_str()) != 0)
                MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_DEBUG,
                      "Could not delete Main -> checksum wait thread buffer cache file copy.");
        }
        return 0;
    });
}

void CollectFromMemory(std::vector<MainRecord>& records) {
    // A wait of 0 means a turn is not held up when nothing has been sent.
    if (!g_to_checksum_channel.TryTakeReader(0)) return;
    const std::string text = g_to_checksum_channel.memory().Text();
    if (!text.empty()) {
        MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_DEBUG,
              "Main signalled new file data sent to shared memory. Adding data to queue...");
        for (MainRecord& r : ParseMainToChecksumMemory(text)) records.push_back(std::move(r));
    }
    // Hands the slot back for the next write. This is also needed when the text was empty, or the
    // main loop could not send through memory again.
    g_to_checksum_channel.ReleaseWriter();
}

void HandOver(const StableFile& file) {
    const std::string item = FormatStableItem({file.fts, file.checksum, file.path});
    bool wroteMemory = false;
    // The writer side is given back at once only if the put failed. After a successful put it
    // stays taken until the receiver has emptied the slot.
    if (g_from_checksum_channel.AcquireWriter(0)) {
        wroteMemory = g_from_checksum_channel.Put(item, SlotWrite::Replace) == ChannelResult::Done;
        if (!wroteMemory) g_from_checksum_channel.ReleaseWriter();
    }
    // A line in the file ends with a bar that the memory form lacks: item "T|C|P" is stored as
    // "T|C|P|".
    if (!wroteMemory &&
        !AppendLinesToFile(g_ms_chksm_thread_buff_overflow_path, {item + "|"}))
        MsLog(kSrc, "WriteChecksumToMainThreadBufferToCache", QPX_LOG_ERROR, "Could not write the cache file.");
    // The test looks at the file and not at how this item fared, so lines that an earlier move
    // left behind are tried again at each hand-over.
    if (ChecksumThreadToMainBuffCacheFileExists()) {
        const bool moved = UnderCopyMutex(g_MUTEX_checksum_wait_thread_buff_cache_cpy, [] {
            return MoveCacheIntoCopy(g_ms_chksm_thread_buff_overflow_path, g_ms_chksm_thread_buff_overflow_cpy_path);
        });
        MsLog(kSrc, "AppendFromChecksumThreadCacheToMainCpy", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
    }
    // Signalled last, so that overflow lines moved just before are already in the copy when the
    // main loop learns of the item.
    if (wroteMemory) g_from_checksum_channel.ReleaseReader();
}

void ThreadBody() {
    ChecksumWaitQueue::Config config;
    config.queueOverflowPath = g_ms_chksm_wait_queue_overflow_path;
    config.queueOverflowNewPath = g_ms_chksm_wait_queue_overflow_path_new;
    // Captured by reference below, so it must live as long as the queue; both end with this
    // function. In each batch the copy's records come ahead of those from memory.
    std::uint64_t copyOffset = 0;
    ChecksumWaitQueue queue(config, g_file_error_queue, HandOver, [&](std::vector<MainRecord>& records) {
        CollectFromCopy(copyOffset, records);
        CollectFromMemory(records);
    });
    queue.WaitForFileDownloadComplete(g_checksum_wait_thread_state);
}

int ExistsGuarded(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_copy_exists_mutex);
    return FileOpensReadWrite(path) ? 1 : 0;
}

}  // namespace

std::atomic<int> g_checksum_wait_thread_state{0};

bool StartChecksumWaitThread() {
    // Still joinable means started and not yet joined, so a second call starts nothing. Start and
    // stop use g_thread without a lock and must not run at the same time.
    if (g_thread.joinable()) return true;
    // Set before the thread exists: its loop runs only while the state is 1, and a thread that
    // started first could see 0 and end at once.
    g_checksum_wait_thread_state = 1;
    try {
        g_thread = std::thread(ThreadBody);
    } catch (const std::system_error&) {
        g_checksum_wait_thread_state = 0;
        return false;
    }
    return true;
}

void StopChecksumWaitThread() {
    g_checksum_wait_thread_state = 0;
    // The flag must be cleared before the join, or the join would wait on a loop that goes on.
    // Once it returns, the waiting files have been saved. A std::thread destroyed while still
    // joinable ends the process, so this has to run before exit.
    if (g_thread.joinable()) g_thread.join();
}

std::string FormatStableItem(const StableItem& item) {
    return item.fts + "|" + item.checksum + "|" + EncodeRecordPath(item.path);
}

// Fields are taken by position, so "T|C|P" and the copy line "T|C|P|" give the same item. A
// missing or empty field yields nullopt.
std::optional<StableItem> ParseStableItem(std::string_view text) {
    const auto fts = Field(text, 0);
    const auto checksum = Field(text, 1);
    const auto path = Field(text, 2);
    if (!fts || !checksum || !path || fts->empty() || checksum->empty() || path->empty()) return std::nullopt;
    return StableItem{std::string(*fts), std::string(*checksum), DecodeRecordPath(*path)};
}

// The order differs from a stable item: here the path comes before the checksum. With encoded path
// P, the values "7" and "c" give "7|P|c|END_MSG|".
std::string FormatMainToChecksumRecord(std::string_view fts, std::string_view path, std::string_view checksum) {
    std::string r(fts);
    r.append("|").append(EncodeRecordPath(path)).append("|").append(checksum).append("|END_MSG|");
    return r;
}

int MainToChecksumThreadBuffCacheFileExists() {
    return FileOpensReadWrite(g_ms_main_to_chksm_thread_buff_overflow_path) ? 1 : 0;
}
int MainToChecksumThreadBuffCacheFileCpyExists() {
    return ExistsGuarded(g_ms_main_to_chksm_thread_buff_overflow_cpy_path);
}
int ChecksumThreadToMainBuffCacheFileExists() {
    return FileOpensReadWrite(g_ms_chksm_thread_buff_overflow_path) ? 1 : 0;
}
int ChecksumThreadToMainBuffCacheFileCpyExists() { return ExistsGuarded(g_ms_chksm_thread_buff_overflow_cpy_path); }

// Lines written here reach the thread only after AppendFromMainBufferToChecksumThreadCacheCpy has
// moved them, since the thread reads the copy alone.
void WriteMainBufferToChecksumThreadToCache(std::string& buffer) {
    if (!AppendLinesToFile(g_ms_main_to_chksm_thread_buff_overflow_path, RecordsToCacheLines(buffer)))
        MsLog(kSrc, "WriteMainBufferToChecksumThreadToCache", QPX_LOG_ERROR, "Could not write the cache file.");
    buffer.clear();
}

// Takes the mutex CollectFromCopy holds while it reads, so the main loop may wait here for one
// slice of at most 100 lines.
bool AppendFromMainBufferToChecksumThreadCacheCpy() {
    const bool moved = UnderCopyMutex(g_MUTEX_main_checksum_wait_thread_buff_cache_cpy, [] {
        return MoveCacheIntoCopy(g_ms_main_to_chksm_thread_buff_overflow_path,
                                 g_ms_main_to_chksm_thread_buff_overflow_cpy_path);
    });
    MsLog(kSrc, "AppendFromMainBufferToChecksumThreadCacheCpy", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
    return moved;
}
