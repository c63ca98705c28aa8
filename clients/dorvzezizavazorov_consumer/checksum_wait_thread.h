// The checksum wait thread of the sentry and the two channels between it and
// the main loop, each a slot memory with an overflow file and its "_CPY" copy:
//   main -> thread: records "fts|path|checksum|END_MSG|" in the to-checksum
//     memory, or lines "fts|path|checksum|" in MSMAINTOCHKSMTHBUFF(_CPY).txt;
//   thread -> main: one item "fts|checksum|path" in the from-checksum memory,
//     or lines "fts|checksum|path|" in MSCHKSMTHBUFF(_CPY).txt.
// Paths travel in record path encoding.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

extern std::atomic<int> g_checksum_wait_thread_state;  // 1 while the thread may run

// Starts WaitForFileDownloadComplete on its own thread; false when it cannot.
bool StartChecksumWaitThread();
// Clears the run flag and joins the thread.
void StopChecksumWaitThread();

// A stable file as the thread hands it to the main loop.
struct StableItem {
    std::string fts;
    std::string checksum;
    std::string path;  // raw
};
std::string FormatStableItem(const StableItem& item);  // memory form
std::optional<StableItem> ParseStableItem(std::string_view text);  // memory form or a copy line

// Main loop side of the main -> thread direction.
std::string FormatMainToChecksumRecord(std::string_view fts, std::string_view path, std::string_view checksum);
int MainToChecksumThreadBuffCacheFileExists();
int MainToChecksumThreadBuffCacheFileCpyExists();
// Appends the records of `buffer` as lines to MSMAINTOCHKSMTHBUFF.txt and
// empties it.
void WriteMainBufferToChecksumThreadToCache(std::string& buffer);
// Moves MSMAINTOCHKSMTHBUFF.txt into its copy under the copy's mutex.
bool AppendFromMainBufferToChecksumThreadCacheCpy();

// Thread -> main direction, as the main loop sees it.
int ChecksumThreadToMainBuffCacheFileExists();
int ChecksumThreadToMainBuffCacheFileCpyExists();
