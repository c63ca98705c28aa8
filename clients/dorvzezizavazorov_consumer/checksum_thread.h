// The sentry's checksum wait thread: the queue of checksum_wait_queue.h with
// its transport. It takes the main loop's files from the main loop's overflow
// copy "./MSMAINTOCHKSMTHBUFF_CPY.txt" and then from the to-checksum queue,
// and hands each stable file to the main loop through the from-checksum
// queue, or, while that has no room (or files wait before it), through
// "./MSCHKSMTHBUFF_CPY.txt" (appended once per turn of the thread). Paths in
// the files are in record path encoding.
//
// The same file with the same content is handed over once: a stable result
// whose path, checksum and file identity (device, inode, change time) were
// handed over before is dropped, so a creation and the close that ends its
// writing do not make two decisions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/local_channels.h"
#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/hash_aside.h"
#include "clients/dorvzezizavazorov_consumer/once_notes.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/file_error_queue.h"
#include "support/Shautil.h"
#include "support/worker_thread.h"

// Observers for benchmarks and tests; both run on the checksum wait thread.
struct ChecksumThreadHooks {
    std::function<void(const kelvara::lists::MainRecord&)> received;  // a record from the main loop
    std::function<void(const kelvara::lists::StableFile&)> handedOver;
};

// What the thread is handed.
struct ChecksumWaitLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    const DriveInfoTable& drives;
    kelvara::ChecksumCache& checksums;
    kelvara::lists::FileErrorQueue& fileErrors;
    kelvara::sentry::WorkJournal& journal;
    // A file that grew large since it was first hashed is hashed aside.
    const HashAside& hashAside;
    HandOffQueue<FileItem>& fromMain;  // the new-files stage's hashed files
    HandOffQueue<FileItem>& toMain;    // stable files
    HandOffCounts& waitCounts;         // the queue's own
    HandOffCounts& toMainCounts;       // stable files spilled while others wait in the copy
    kelvara::WakeSignal& wake;         // the thread's own
    kelvara::WakeSignal& mainLoop;
    // Paths a decision found gone: their next stable result goes on.
    kelvara::zezizav::OnceNotes<std::string>& foundGone;
    // Files handed over on the bytes last read.
    kelvara::zezizav::OnceNotes<std::pair<std::string, std::string>>& unsettled;
    kelvara::ChannelMutex& cacheCopy;          // "./MSCHKSMTHBUFF_CPY.txt"
    kelvara::ChannelMutex& fromMainCacheCopy;  // "./MSMAINTOCHKSMTHBUFF_CPY.txt"
    // How far the main loop read the thread's cache copy (the decision's).
    std::uint64_t& copyOffset;
};

class ChecksumWaitThread {
public:
    explicit ChecksumWaitThread(ChecksumWaitLinks links) : links_(links), thread_(links.wake) {}
    ChecksumWaitThread(const ChecksumWaitThread&) = delete;
    ChecksumWaitThread& operator=(const ChecksumWaitThread&) = delete;

    // The queue's files and timing for this installation.
    kelvara::lists::ChecksumWaitQueue::Config QueueConfig() const;

    // Starts WaitForFileDownloadComplete on its own thread; false when it cannot start.
    bool Start(kelvara::lists::ChecksumWaitQueue::Config config, ChecksumThreadHooks hooks = {});
    // The same with QueueConfig().
    bool Start();
    // Clears the run flag and joins the thread (it ends within one turn).
    void Stop();

    // Main loop side: takes the stable files waiting for it, from the copy
    // "./MSCHKSMTHBUFF_CPY.txt" first (up to maxLines lines, removed at its end)
    // and, once no copy is left, from the from-checksum queue. Appends them in
    // order; false when nothing was taken.
    bool TakeStableFiles(std::vector<kelvara::lists::StableFile>& out, int maxLines = 60);

private:
    ChecksumWaitLinks links_;
    kelvara::WorkerThread thread_;
};
