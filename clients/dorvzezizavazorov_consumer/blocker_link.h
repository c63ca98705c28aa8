// The sentry's link to the Malware Blocker. The Blocker reports each process
// it killed ("1|path|checksum|time stamp") through its slot channel or, while
// the slot is busy, its overflow cache "./MBTOMS_CACHE_CPY.txt"; a watch
// thread reads both and hands "path|checksum|time stamp" to the main loop.
// The watch sleeps until the slot, the Blocker's end (which the main loop
// looks for at its turn) or a stop wakes it, and ends with the Blocker;
// brandel's main loop starts it again once the Blocker is back.
// The other direction carries the sentry's records to the Blocker.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// How long the sentry waits for a cache-file mutex that it shares with the
// Blocker before it leaves the file for a later turn.
inline constexpr unsigned kCacheFileMutexWaitMs = 2000;
// Lines of the Blocker's cache copy handled per watch turn.
inline constexpr int kBlockerCacheLinesPerTurn = 3;

int OpenMalwareBlockerInterface(SentryContext& ctx);  // 1 when all the Blocker's objects are open
void CloseMalwareBlockerInterface(SentryContext& ctx);
// 0 started, 1 the Blocker is not there (nothing started), 2 the stop event
// cannot be created.
int StartMalwareBlockerMonitoring(SentryContext& ctx);
// Stops the watch thread and waits for it; closes the Blocker's objects.
void StopMalwareBlockerMonitoring(SentryContext& ctx);
// Main loop, at its turn while the watch runs: a Blocker that has ended
// wakes the watch, which unlinks it and ends.
void CheckMalwareBlockerPresence(SentryContext& ctx);

int MBToMSCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MSToBlockerCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MSToBlockerCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg);

// Turns one Blocker record into "path|checksum|time stamp" and hands it to the
// main loop (waits while the previous one is still there, unless stopping).
// False when the watch was stopped first.
bool HandleMalwareBlockerData(SentryContext& ctx, const std::string& record);

// Main loop: takes the record the watch thread handed over, if any.
bool TakeMalwareBlockerItem(SentryContext& ctx, std::string& item);

// Main loop, after a report record: tells the Blocker about the decided file
// ("1|path|checksum|"), through the slot when it is free at once, else
// appended to "./MSTOMB_CACHE_CPY.txt" (after what "./MSTOMB_CACHE.txt"
// holds), which keeps the newest 5,000 lines (up to 500 more while a burst
// goes on; cut back exactly by BoundBlockerCacheCopyAtStop).
void SendRecordToBlocker(SentryContext& ctx, const std::string& path, const std::string& checksum);
// The same for the records of one hand-off, in order; those that go to the
// copy are appended in one go.
void SendRecordsToBlocker(SentryContext& ctx, const std::vector<BlockerRecord>& records);
void BoundBlockerCacheCopyAtStop(SentryContext& ctx);
// Appends the records of `buffer` (each ended by "END_MSG|") to
// "./MSTOMB_CACHE.txt" and empties it.
void WriteMainBufferToBlockerCache(const kelvara::zezizav::ZezizavConfig& cfg, std::string& buffer);
// Moves "./MSTOMB_CACHE.txt" into its copy under the cache-file mutex.
bool AppendFromMainBufferToBlockerToCacheCpy(SentryContext& ctx);

// Appends one message to the relay mailbox to the Blocker (1,000 ms bound).
void SendBlockerGUIData(SentryContext& ctx, const std::string& message);
