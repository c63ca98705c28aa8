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

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/file_error_queue.h"
#include "support/Shautil.h"

// The queue's files and timing for this installation.
kelvara::lists::ChecksumWaitQueue::Config ChecksumWaitConfig(SentryContext& ctx);

// Observers for benchmarks and tests; both run on the checksum wait thread.
struct ChecksumThreadHooks {
    std::function<void(const kelvara::lists::MainRecord&)> received;  // a record from the main loop
    std::function<void(const kelvara::lists::StableFile&)> handedOver;
};

// Starts WaitForFileDownloadComplete on its own thread; false when it cannot start.
bool StartChecksumWaitThread(SentryContext& ctx, kelvara::lists::ChecksumWaitQueue::Config config,
                             ChecksumThreadHooks hooks = {});
// The same with ChecksumWaitConfig(ctx).
bool StartChecksumWaitThread(SentryContext& ctx);
// Clears the run flag and joins the thread (it ends within one turn).
void StopChecksumWaitThread(SentryContext& ctx);

// Main loop side: takes the stable files waiting for it, from the copy
// "./MSCHKSMTHBUFF_CPY.txt" first (up to maxLines lines, removed at its end)
// and, once no copy is left, from the from-checksum queue. Appends them in
// order; false when nothing was taken.
bool TakeStableFiles(SentryContext& ctx, std::vector<kelvara::lists::StableFile>& out, int maxLines = 60);
