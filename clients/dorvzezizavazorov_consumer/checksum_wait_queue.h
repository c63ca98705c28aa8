// Checksum wait queue: a new executable is judged only once its content has
// stopped changing. The checksum wait thread keeps a first-in first-out queue
// of such files, re-hashes the file at its head once per turn until two
// checksums in a row agree (the checksum of an empty file never counts as
// stable), and hands the file with its stable checksum to the main loop.
// The wait is bounded: after 30 checksums without two equal ones (or with a
// writer holding the file open all along) the file is handed over on the
// bytes last read, marked unsettled, so no one keeps a file unjudged by
// rewriting it or holding it open.
// The files waiting at a stop are saved in the overflow file and taken up by
// the next start.
//
// The queue holds 1,500 items in memory; further items wait in an overflow
// file, one line "fts|checksum|path" each, and are loaded in order once the
// memory queue has drained.
//
// Transport to and from the main loop is the caller's: `collect` delivers the
// main loop's records of one turn (from its queue or its overflow copy),
// `handOver` takes each stable file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "lists/file_error_queue.h"

namespace kelvara::lists {

struct QueuedItem {
    std::string fts;            // time stamp at which the main loop saw the file
    std::string file_checksum;  // last checksum known for the file
    std::string file_path;
};

class ExeFileQueue {
public:
    static constexpr std::size_t kCapacity = 1500;

    // `counts`, when given, counts what the queue took in memory and spilled.
    ExeFileQueue(std::string overflowPath, std::string overflowNewPath, std::size_t capacity = kCapacity,
                 HandOffCounts* counts = nullptr);

    void InitExeFileQueue() { items_.clear(); }
    bool ExeQueueEmpty() const { return items_.empty(); }
    void FlushExeFileQueue() { items_.clear(); }
    std::size_t count() const { return items_.size(); }

    void ExeFileEnqueue(QueuedItem item);
    std::optional<QueuedItem> ExeFileDequeue();

    bool ExeQueueCacheFileExists() const;
    bool ExeQueueCacheFileNewExists() const;
    // Removes the overflow file.
    bool DeleteQueueCacheFile() const;
    // Loads a queue saved by an earlier run (into memory as far as it fits).
    void TakeUpSaved();
    // Writes `first` (when given), then the queue in memory, then what the
    // overflow file holds, into the overflow file, replacing it whole, and
    // empties the memory queue. False when the file could not be written
    // (the old one then stays).
    bool SaveAll(const std::optional<QueuedItem>& first);

    const std::string& overflowPath() const { return overflowPath_; }

    static std::string FormatLine(const QueuedItem& item);
    static std::optional<QueuedItem> ParseLine(std::string_view line);

private:
    // Loads the overflow file's lines in order until the queue is full; the
    // rest stays in the file in order. True when lines stayed in the file.
    bool Refill();
    bool AppendToOverflow(const QueuedItem& item) const;

    std::string overflowPath_;
    std::string overflowNewPath_;
    std::size_t capacity_;
    HandOffCounts* counts_;
    std::deque<QueuedItem> items_;
};

// A record from the main loop: the file, and the checksum the main loop took.
struct MainRecord {
    std::string fts;
    std::string path;
    std::string checksum;
    bool fromOverflowFile = false;  // read from the main loop's overflow copy, not its queue
};

// One line of the main loop's overflow copy: "fts|path|checksum|".
std::optional<MainRecord> ParseMainToChecksumLine(std::string_view line);

struct StableFile {
    std::string fts;
    std::string checksum;
    std::string path;
    // Handed over once the bound of the wait was reached, on the bytes last
    // read: the content may have changed since.
    bool unsettled = false;
};

class ChecksumWaitQueue {
public:
    struct Config {
        std::string queueOverflowPath = "./MSCHKSMWAITQUEUE.txt";
        std::string queueOverflowNewPath = "./MSCHKSMWAITQUEUE_new.txt";
        int attemptLimit = 30;
        std::chrono::milliseconds turn{100};
        // The wait while no file waits (the thread is woken when records come).
        std::chrono::milliseconds idleWait{100};
        std::size_t capacity = ExeFileQueue::kCapacity;
        // True while the file is still open for writing somewhere: such a
        // file is never stable, however equal two checksums are.
        std::function<bool(const std::string& path)> stillWritten;
        // Takes a file elsewhere instead of hashing it here (a large file);
        // true when it did. The file leaves the queue.
        std::function<bool(const std::string& fts, const std::string& path)> aside;
        // Counts what the queue took in memory and spilled, when set.
        HandOffCounts* counts = nullptr;
    };
    using ChecksumFn = std::function<std::string(const std::string& path)>;
    using HandOverFn = std::function<void(const StableFile&)>;
    using CollectFn = std::function<void(std::vector<MainRecord>& records)>;
    using SleepFn = std::function<void(std::chrono::milliseconds)>;

    // `checksum` defaults to the SHA-1 checksum text of the file (forty "0"
    // when it cannot be read).
    ChecksumWaitQueue(Config config, FileErrorQueue& errors, HandOverFn handOver, CollectFn collect = {},
                      ChecksumFn checksum = {});

    // One turn without the pause: hash the file in progress (or take the next
    // one), then take the main loop's new records.
    void Turn();
    // Thread body: takes up a queue saved by an earlier run, then, while
    // `state` is 1, takes the main loop's records each time `sleep` returns
    // and hashes the file in progress once per `turn` (a file just queued
    // first one `turn` after its record came); at its end saves the waiting
    // files, the one in progress first, in the queue's overflow file. `sleep`
    // is given the pause until the next hash, or `idleWait` while nothing
    // waits, and may return early when records arrive. The starter sets
    // `state` to 1 beforehand.
    void WaitForFileDownloadComplete(const std::atomic<int>& state, const SleepFn& sleep = {});

    // Handles one record from the main loop.
    void HandleMainRecord(const MainRecord& record);

    ExeFileQueue& queue() { return queue_; }
    bool inProgress() const { return inProgress_; }
    int attempts() const { return counter_; }
    const QueuedItem& current() const { return current_; }

private:
    void HashStep();
    void CollectStep();
    void HashCurrent();
    bool StillWritten(const std::string& path) const;

    Config config_;
    FileErrorQueue& errors_;
    HandOverFn handOver_;
    CollectFn collect_;
    ChecksumFn checksum_;
    ExeFileQueue queue_;
    int counter_;
    bool inProgress_ = false;
    QueuedItem current_;
};

}  // namespace kelvara::lists
