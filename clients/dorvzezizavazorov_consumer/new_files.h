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

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channels/local_channels.h"
#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/large_file_lane.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/file_error_queue.h"
#include "lists/ignore_list.h"
#include "support/worker_thread.h"

// What the stage is handed.
struct NewFilesLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    const DriveInfoTable& drives;
    // Replaced only under the stage's lock.
    const kelvara::lists::IgnoreList& ignore;
    kelvara::lists::FileErrorQueue& fileErrors;
    // The white-list index is loaded (the stage waits for it).
    const std::atomic<int>& whiteLoaded;
    kelvara::sentry::WorkJournal& journal;
    kelvara::ChecksumCache& checksums;
    HandOffQueue<FileItem>& fromWatch;
    HandOffQueue<FileItem>& toChecksum;
    kelvara::WakeSignal& wake;           // the stage's own
    kelvara::WakeSignal& checksumWake;   // the checksum wait thread's
    kelvara::ChannelMutex& watchCacheCopy;
    kelvara::ChannelMutex& toChecksumCacheCopy;
    LargeFileLane& largeFiles;
    // Ports: a watch holding batches back for want of room passes them on;
    // a batch about to be decided gets one look for a starting updater.
    std::function<void()> wakeWatch;
    std::function<void()> lookForUpdater;
};

class NewFilesStage {
public:
    explicit NewFilesStage(NewFilesLinks links);
    ~NewFilesStage();
    NewFilesStage(const NewFilesStage&) = delete;
    NewFilesStage& operator=(const NewFilesStage&) = delete;

    // Runs the three steps below, woken when the watch hands files over and
    // at least every 200 ms; false when the thread cannot start.
    bool Start();
    // Clears the run flag, wakes and joins the thread, and stops the lane.
    void Stop();

    // The stage's steps; each does nothing while the white-list index is not loaded.
    // Drains up to 60 lines of the watch threads' cache copy.
    void FromWatchCache();
    // Takes what waits in the watch queue (only while no cache copy is left).
    void FromWatch();
    // Retries the head of the file error queue.
    void RetryFileErrors();

    // One batch text ("fts|path|...|fts|path|...") turned into hashed files for
    // the checksum wait thread, appended to `work`.
    void ParseChangeText(std::string_view text, std::vector<FileItem>& work);
    // Hands the hashed files to the checksum wait thread, through its queue when
    // they fit together, else through the cache file; empties `work`.
    void HandOffToChecksumThread(std::vector<FileItem>& work);
    // Sends files through the checksum wait thread to be judged (again); noted:
    // the work journal holds them already (taken up from an earlier run).
    void JudgeAgain(const std::vector<std::string>& paths, bool noted = false);

    // Held by each step of the stage, and by whoever replaces the ignore list.
    std::mutex& StepLock() { return lock_; }

private:
    void HashOrQueue(const std::string& fts, const std::string& path, const FileIdentity& id,
                     std::vector<FileItem>& work, std::int64_t size, uid_t owner);
    int ExecutableTest(const std::string& path, FileIdentity* id = nullptr, std::int64_t* size = nullptr,
                       uid_t* owner = nullptr);
    void ConsiderPath(const std::string& fts, const std::string& path, std::vector<FileItem>& work);
    bool Ready() const { return links_.whiteLoaded != 0; }
    void SpillToChecksumCache(const std::vector<FileItem>& work);
    void MergeToChecksumCache();

    NewFilesLinks links_;
    std::mutex lock_;
    // The stage's state kept between turns (under lock_).
    std::uint64_t watchCacheOffset_ = 0;
    int errorQueueCountdown_ = 1;
    // Seen files that need no decision, noted in the journal with the hand-off.
    std::vector<std::string> dropped_;
    kelvara::WorkerThread thread_;
};
