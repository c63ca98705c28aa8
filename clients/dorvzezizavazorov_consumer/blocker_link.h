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
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "platform/win_types.h"
#include "support/worker_thread.h"

// How long the sentry waits for a cache-file mutex that it shares with the
// Blocker before it leaves the file for a later turn.
inline constexpr unsigned kCacheFileMutexWaitMs = 2000;
// Lines of the Blocker's cache copy handled per watch turn.
inline constexpr int kBlockerCacheLinesPerTurn = 3;

int MBToMSCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MSToBlockerCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MSToBlockerCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg);

// Appends the records of `buffer` (each ended by "END_MSG|") to
// "./MSTOMB_CACHE.txt" and empties it.
void WriteMainBufferToBlockerCache(const kelvara::zezizav::ZezizavConfig& cfg, std::string& buffer);

// What the link is handed: the sentry's own objects towards the Blocker.
struct BlockerLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    kelvara::SlotChannel& toMain;               // watch thread -> main loop
    kelvara::ChannelMutex& toBlockerCacheFile;  // "Global\KV_MS_TO_MB_CACHE_FILE_MUTEX"
    kelvara::SlotChannel& toBlocker;            // records to the Blocker
    kelvara::Mailbox& relayToBlocker;           // the desktop program's messages it relays
};

class BlockerLink {
public:
    explicit BlockerLink(BlockerLinks links) : links_(links) {}
    BlockerLink(const BlockerLink&) = delete;
    BlockerLink& operator=(const BlockerLink&) = delete;

    int OpenInterface();  // 1 when all the Blocker's objects are open
    void CloseInterface();
    // 0 started, 1 the Blocker is not there (nothing started), 2 the stop event
    // cannot be created.
    int Start();
    // Stops the watch thread and waits for it; closes the Blocker's objects.
    void Stop();
    // At the open of the sentry's objects: -1 while the watch runs (nothing
    // done), else Start(); the link counts as started unless that gave 2.
    int StartIfIdle();
    // At their close: Stop() when the link counts as started.
    void StopIfStarted();
    // Main loop, at its turn while the watch runs: a Blocker that has ended
    // wakes the watch, which unlinks it and ends.
    void CheckPresence();

    // Turns one Blocker record into "path|checksum|time stamp" and hands it to
    // the main loop (waits while the previous one is still there, unless
    // stopping). False when the watch was stopped first.
    bool HandleData(const std::string& record);
    // Main loop: takes the record the watch thread handed over, if any.
    bool TakeItem(std::string& item);

    // Main loop, after a report record: tells the Blocker about the decided
    // file ("1|path|checksum|"), through the slot when it is free at once, else
    // appended to "./MSTOMB_CACHE_CPY.txt" (after what "./MSTOMB_CACHE.txt"
    // holds), which keeps the newest 5,000 lines (up to 500 more while a burst
    // goes on; cut back exactly by BoundCacheCopyAtStop).
    void SendRecord(const std::string& path, const std::string& checksum);
    // The same for the records of one hand-off, in order; those that go to the
    // copy are appended in one go.
    void SendRecords(const std::vector<BlockerRecord>& records);
    void BoundCacheCopyAtStop();
    // Moves "./MSTOMB_CACHE.txt" into its copy under the cache-file mutex.
    bool AppendFromMainBufferToCacheCopy();

    // Appends one message to the relay mailbox to the Blocker (1,000 ms bound).
    void SendDesktopData(const std::string& message);

    // The Blocker's objects are open.
    int accessible() const { return accessible_; }
    // The watch thread runs.
    int watchActive() const { return watchActive_; }
    // The main loop still tries to start the link.
    int attemptConnect() const { return attemptConnect_; }
    void SetAttemptConnect(int attempt) { attemptConnect_ = attempt; }
    // The link was started: StopIfStarted stops it.
    void SetMonitorStarted(bool started) { monitorStarted_ = started; }

private:
    enum class Woken { Stop, Slot, BlockerGone, Turn };

    void ReadCacheCopy(std::uint64_t& offset);
    void Gone();
    Woken WaitForBlocker(bool slot, bool turn);
    void Watch();
    bool LockSentryCacheFile();
    void UnlockSentryCacheFile();
    void BoundCacheCopy(std::size_t slack);
    void AppendToCacheCopy(const std::vector<std::string>& lines);

    BlockerLinks links_;

    kelvara::ChannelMutex presence_;   // "Global\KVMBMMS", Blocker presence
    kelvara::ChannelMutex cacheFile_;  // "Global\KV_MB_TO_MS_CACHE_FILE_MUTEX"
    // Records from the Blocker ("Global\MBWWS", "Global\MBWRS", "Global\MBSMSM").
    kelvara::SlotChannel toSentry_;

    std::atomic<int> accessible_{0};      // the Blocker's objects are open
    std::atomic<int> watchActive_{0};     // the watch thread runs
    bool monitorStarted_ = false;         // the link was started
    std::atomic<int> attemptConnect_{1};  // the main loop still tries to start it

    plat::Handle stopEvent_ = nullptr;  // auto reset: a stop, or the Blocker's end
    // The presence look and the watch's close of the Blocker's objects
    // exclude each other.
    std::mutex presenceLock_;
    std::atomic<bool> ended_{false};  // the main loop saw the Blocker end

    // The line count of the cache copy towards the Blocker, kept while
    // nobody else changed the file.
    struct CopyCount {
        std::uint64_t size = 0;
        std::size_t lines = 0;
        bool known = false;
    } copyCount_;

    kelvara::WorkerThread watch_;  // last, so it ends before the rest goes
};
