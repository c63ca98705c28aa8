// The new-files stage between the directory watch and the checksum wait
// thread, on a thread of its own so that the main loop's turns go to
// decisions while new files are tested and hashed: it takes the watch threads' batches (from their cache copy
// "./MSTHBUFF_CPY.txt" first, then from the watch queue), drops ignored
// paths and files that are not executables, computes each remaining file's
// checksum and hands the files to the checksum wait thread through its queue
// or, while that has no room, "./MSMAINTOCHKSMTHBUFF.txt" (lines
// "fts|path|checksum|", paths in record path encoding) moved into its copy. Files whose test or checksum fails wait in the file error queue and
// are retried one per turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/ignore_list.h"

// Runs the three steps below, woken when the watch hands files over and at
// least every 200 ms; false when the thread cannot start.
bool StartNewFilesThread(SentryContext& ctx);
// Clears the run flag, wakes and joins the thread.
void StopNewFilesThread(SentryContext& ctx);

// The stage's steps; each does nothing while the white-list index is not loaded.
// Drains up to 60 lines of the watch threads' cache copy.
void NewFilesFromWatchCache(SentryContext& ctx);
// Takes what waits in the watch queue (only while no cache copy is left).
void NewFilesFromWatch(SentryContext& ctx);
// Retries the head of the file error queue.
void RetryFileErrorQueue(SentryContext& ctx);

// A file that grew to the size of a large file is hashed aside, off the path
// of the others: true when it went there.
bool HashAsideIfLarge(SentryContext& ctx, const std::string& fts, const std::string& path);

// One batch text ("fts|path|...|fts|path|...") turned into hashed files for
// the checksum wait thread, appended to `work`.
void ParseChangeText(SentryContext& ctx, std::string_view text, std::vector<FileItem>& work);
// Hands the hashed files to the checksum wait thread, through its queue when
// they fit together, else through the cache file; empties `work`.
void HandOffToChecksumThread(SentryContext& ctx, std::vector<FileItem>& work);
// Sends files through the checksum wait thread to be judged (again); noted:
// the work journal holds them already (taken up from an earlier run).
void JudgeAgain(SentryContext& ctx, const std::vector<std::string>& paths, bool noted = false);
