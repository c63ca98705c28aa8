// The main loop's work between the directory watch and the checksum wait
// thread: it takes the watch threads' batches (from their cache copy
// "./MSTHBUFF_CPY.txt" first, then from the watch memory), drops ignored
// paths and files that are not executables, computes each remaining file's
// checksum and hands the records ("fts|path|checksum|END_MSG|", paths in
// record path encoding) to the checksum wait thread through the to-checksum
// memory or, while that is busy, "./MSMAINTOCHKSMTHBUFF.txt" moved into its
// copy. Files whose test or checksum fails wait in the file error queue and
// are retried one per turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lists/ignore_list.h"

// The sentry's ignore list (folders whose new executables are left alone).
extern kelvara::lists::IgnoreList g_ms_ignore_list;

// Loop steps; each does nothing while the white-list index is not loaded.
// Drains up to 60 lines of the watch threads' cache copy.
void NewFilesFromWatchCache();
// Takes the batch in the watch memory (only while no cache copy is left).
void NewFilesFromWatch();
// Retries the head of the file error queue.
void RetryFileErrorQueue();

// One batch text ("fts|path|...|fts|path|...") turned into records for the
// checksum wait thread, appended to `work`; the work buffer goes to the cache
// file first whenever a record would take it past flushLimit bytes.
void ParseChangeText(std::string_view text, std::string& work, std::size_t flushLimit);
// Hands a non-empty work buffer to the checksum wait thread and empties it.
void HandOffToChecksumThread(std::string& work);
// Sends files through the checksum wait thread to be judged (again); noted:
// the work journal holds them already (taken up from an earlier run).
void JudgeAgain(const std::vector<std::string>& paths, bool noted = false);
