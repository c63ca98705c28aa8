/*
 * Finds out when a file's content has stopped changing by hashing it again and comparing with the
 * checksum seen before. Collected records that do not match yet enter ExeFileQueue, a bounded
 * memory queue that spills into an overflow file and reads it back when memory is empty. HashStep
 * works on one queued file at a time until it settles, cannot be read or runs out of tries, and
 * the result goes to the hand-over callback or the file error queue. The queue and the
 * current-file state take no lock, so they belong to the thread running the loop.
 */
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lists/list_files.h"
#include "lists/list_log.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace kelvara::lists {

namespace {

constexpr const char* kSource = "checksum_wait_queue";
// Encoded paths may take three bytes per raw byte.
constexpr std::size_t kMaxQueueLine = 3 * kMaxListLine + 256;

// A failed hash is reported as the all-zero text instead of an error code; callers compare against
// that constant to detect it.
std::string ThreadChecksumText(const std::string& path) {
    std::uint32_t digest[5];
    if (SHA1File_Thread(path.c_str(), digest) != 0) return kZeroChecksumText;
    // Five 32-bit words are 160 bits, or 40 hex digits, plus the terminating null.
    char text[41];
    FormatChecksumText(digest, text);
    return text;
}

}  // namespace

ExeFileQueue::ExeFileQueue(std::string overflowPath, std::string overflowNewPath, std::size_t capacity,
                           HandOffCounts* counts)
    : overflowPath_(std::move(overflowPath)),
      overflowNewPath_(std::move(overflowNewPath)),
      capacity_(capacity),
      counts_(counts) {}

std::string ExeFileQueue::FormatLine(const QueuedItem& item) {
    return item.fts + "|" + item.file_checksum + "|" + EncodeRecordPath(item.file_path);
}

std::optional<QueuedItem> ExeFileQueue::ParseLine(std::string_view line) {
    const auto fts = Field(line, 0);
    const auto checksum = Field(line, 1);
    const auto path = Field(line, 2);
    // An empty checksum is accepted: the next hash differs from it and becomes the value to
    // compare with.
    if (!fts || !checksum || !path || fts->empty() || path->empty()) return std::nullopt;
    return QueuedItem{std::string(*fts), std::string(*checksum), DecodeRecordPath(*path)};
}

bool ExeFileQueue::ExeQueueCacheFileExists() const { return FileOpensReadWrite(overflowPath_); }
bool ExeFileQueue::ExeQueueCacheFileNewExists() const { return FileOpensReadWrite(overflowNewPath_); }

// A file that cannot be opened for reading and writing counts as absent and gives true.
bool ExeFileQueue::DeleteQueueCacheFile() const {
    if (!ExeQueueCacheFileExists()) return true;
    if (::unlink(overflowPath_.c_str()) == 0) return true;
    ListLog(kSource, "DeleteQueueCacheFile", "Error deleting original queue cache file!", QPX_LOG_ERROR);
    return false;
}

bool ExeFileQueue::AppendToOverflow(const QueuedItem& item) const {
    if (counts_) counts_->Spilled();
    ListLog(kSource, "ExeFileEnqueue", "Queue in memory is full. Adding entry to queue cache file [" +
                                           EncodeRecordPath(item.file_path) + "]");
    if (AppendLinesToFile(overflowPath_, {FormatLine(item)})) return true;
    ListLog(kSource, "ExeFileEnqueue", "Could not write queue cache file.", QPX_LOG_ERROR);
    return false;
}

// Fills memory from the overflow file and returns true while lines remain in that file. With a
// capacity of 3 and five valid lines, three go to memory and two are written back. Callers use it
// only on an empty queue.
bool ExeFileQueue::Refill() {
    std::vector<std::string> rest;
    const bool read = ForEachFileLine(overflowPath_, kMaxQueueLine, [&](std::string_view line) {
        if (items_.size() < capacity_) {
            // A line that does not parse uses no slot and is not written back.
            if (auto item = ParseLine(line)) items_.push_back(std::move(*item));
        } else {
            rest.emplace_back(line);
        }
        return true;
    });
    if (!read) return false;
    if (!rest.empty()) {
        // The rest is written whole before the old file goes, so no line is lost.
        ::unlink(overflowNewPath_.c_str());
        // The rename replaces the old file in one step, so the overflow path holds either the old
        // lines or the whole rest.
        if (!AppendLinesToFile(overflowNewPath_, rest) || ::rename(overflowNewPath_.c_str(), overflowPath_.c_str()) != 0) {
            ListLog(kSource, "ExeFileEnqueue", "Could not rewrite queue cache file.", QPX_LOG_ERROR);
            // Keep the old file; drop from it what is now in memory on a later try.
            ::unlink(overflowNewPath_.c_str());
            // The old file still holds all the lines and memory was empty before the refill, so
            // clearing loses nothing and keeps the same files from being held twice.
            items_.clear();
            return true;
        }
        return true;
    }
    if (::unlink(overflowPath_.c_str()) != 0)
        ListLog(kSource, "ExeFileEnqueue", "Error deleting original queue cache file!", QPX_LOG_ERROR);
    return false;
}

void ExeFileQueue::TakeUpSaved() {
    if (items_.empty() && ExeQueueCacheFileExists()) Refill();
}

// Saves in the order of handling: with A in hand, B and C in memory and D in the file, the new
// file reads A, B, C, D. If the old file cannot be read, it returns before changing anything.
bool ExeFileQueue::SaveAll(const std::optional<QueuedItem>& first) {
    std::vector<std::string> lines;
    if (first) lines.push_back(FormatLine(*first));
    for (const QueuedItem& item : items_) lines.push_back(FormatLine(item));
    if (ExeQueueCacheFileExists() &&
        !ForEachFileLine(overflowPath_, kMaxQueueLine, [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        }))
        return false;
    items_.clear();
    if (lines.empty()) return DeleteQueueCacheFile();
    ::unlink(overflowNewPath_.c_str());
    // The lines already include those of the old overflow file, so the new file must replace it;
    // appending would store them twice.
    if (!AppendLinesToFile(overflowNewPath_, lines) || ::rename(overflowNewPath_.c_str(), overflowPath_.c_str()) != 0) {
        ListLog(kSource, "SaveAll", "Could not save the waiting files.", QPX_LOG_ERROR);
        ::unlink(overflowNewPath_.c_str());
        return false;
    }
    ListLog(kSource, "SaveAll", std::to_string(lines.size()) + " waiting file(s) saved for the next start.");
    return true;
}

// The file is read back only once memory is empty, so an item that finds room in a partly filled
// queue goes to memory even while lines wait in the file.
void ExeFileQueue::ExeFileEnqueue(QueuedItem item) {
    if (items_.size() >= capacity_) {
        AppendToOverflow(item);
        return;
    }
    if (items_.empty() && ExeQueueCacheFileExists()) {
        ListLog(kSource, "ExeFileEnqueue",
                "Queue cache file exists and queue empty. Re-populating queue from queue cache file.");
        const bool restInFile = Refill();
        // The refill may have used up the file and still filled memory to its capacity, so both
        // conditions send the new item to the file.
        if (restInFile || items_.size() >= capacity_) {
            AppendToOverflow(item);
            return;
        }
    }
    ListLog(kSource, "ExeFileEnqueue", "File [" + EncodeRecordPath(item.file_path) + "] with checksum [" +
                                           item.file_checksum + "] added to queue. Next Queue index = " +
                                           std::to_string(items_.size() + 1));
    items_.push_back(std::move(item));
    // Counts only items kept in memory; AppendToOverflow counts the others.
    if (counts_) {
        counts_->Memory();
        counts_->Depth(items_.size());
    }
}

std::optional<QueuedItem> ExeFileQueue::ExeFileDequeue() {
    if (items_.empty()) return std::nullopt;
    QueuedItem head = std::move(items_.front());
    items_.pop_front();
    // Refilled as soon as the last item leaves, because HashStep dequeues only from a queue that
    // is not empty and would otherwise leave the file's lines waiting for the next enqueue.
    if (items_.empty() && ExeQueueCacheFileExists()) {
        ListLog(kSource, "ExeFileDequeue",
                "Queue cache file exists and queue now empty. Re-populating queue from queue cache file.");
        Refill();
    }
    return head;
}

// Reads time field, path, checksum, with the path second, unlike ParseLine. The final true marks
// the record as coming from the overflow file.
std::optional<MainRecord> ParseMainToChecksumLine(std::string_view line) {
    const auto fts = Field(line, 0);
    const auto path = Field(line, 1);
    const auto checksum = Field(line, 2);
    if (!fts || !path || !checksum || fts->empty() || path->empty()) return std::nullopt;
    return MainRecord{std::string(*fts), DecodeRecordPath(*path), std::string(*checksum), true};
}

// The counter starts at the limit, which means no file is in hand, so the first HashStep fetches
// one. queue_ is built from config_, since the parameter has been moved from by then; config_ must
// therefore be declared before queue_.
ChecksumWaitQueue::ChecksumWaitQueue(Config config, FileErrorQueue& errors, HandOverFn handOver, CollectFn collect,
                                     ChecksumFn checksum)
    : config_(std::move(config)),
      errors_(errors),
      handOver_(std::move(handOver)),
      collect_(std::move(collect)),
      checksum_(checksum ? std::move(checksum) : ChecksumFn(ThreadChecksumText)),
      queue_(config_.queueOverflowPath, config_.queueOverflowNewPath, config_.capacity, config_.counts),
      counter_(config_.attemptLimit) {}

// Without a callback, no file counts as still being written.
bool ChecksumWaitQueue::StillWritten(const std::string& path) const {
    return config_.stillWritten && config_.stillWritten(path);
}

// Makes one try on the current file. Setting the counter to the limit and clearing inProgress_
// together mean finished; HashStep relies on both.
void ChecksumWaitQueue::HashCurrent() {
    if (config_.aside && config_.aside(current_.fts, current_.file_path)) {
        counter_ = config_.attemptLimit;
        inProgress_ = false;
        return;
    }
    const std::string sum = checksum_(current_.file_path);
    if (sum == kZeroChecksumText) {
        // Unreadable: the main loop retries it from the file error queue.
        errors_.StoreFileErrorQueueInfo({current_.fts, current_.file_checksum, current_.file_path});
        counter_ = config_.attemptLimit;
        inProgress_ = false;
    } else if (sum != current_.file_checksum || current_.file_checksum == kEmptyChecksumText ||
               StillWritten(current_.file_path)) {
        // The new sum becomes the one to compare with, so a changed file needs two equal hashes in
        // a row. An empty file, or one still being written, uses up a try even when its sum is
        // unchanged.
        current_.file_checksum = sum;
        ++counter_;
    } else {
        if (handOver_) handOver_({current_.fts, sum, current_.file_path});
        counter_ = config_.attemptLimit;
        inProgress_ = false;
    }
}

void ChecksumWaitQueue::HashStep() {
    if (counter_ >= config_.attemptLimit && !queue_.ExeQueueEmpty()) {
        if (auto item = queue_.ExeFileDequeue()) {
            current_ = std::move(*item);
            counter_ = 0;
            inProgress_ = true;
        }
    }
    if (counter_ < config_.attemptLimit && inProgress_) HashCurrent();
    // Finished files have cleared inProgress_, so only one that used its last try gets here. With
    // a limit of 3, the third unsettled hash raises the counter from 2 to 3 and the file is handed
    // over in the same step, flagged as unsettled.
    if (counter_ >= config_.attemptLimit && inProgress_) {
        // Still changing after every try: decided on the bytes last read.
        ListLog(kSource, "HashStep", "File [" + EncodeRecordPath(current_.file_path) + "] still changing after " +
                                         std::to_string(config_.attemptLimit) +
                                         " checksums; decided on the bytes read, checksum [" +
                                         current_.file_checksum + "].");
        if (handOver_) handOver_({current_.fts, current_.file_checksum, current_.file_path, true});
        inProgress_ = false;
    }
}

void ChecksumWaitQueue::CollectStep() {
    if (collect_) {
        std::vector<MainRecord> records;
        collect_(records);
        for (const auto& r : records) HandleMainRecord(r);
    }
}

void ChecksumWaitQueue::Turn() {
    HashStep();
    CollectStep();
}

// Hashes the file once on arrival: an unchanged one is handed over at once without entering the
// queue, an unsettled one is queued, and a failed hash goes to the error queue.
void ChecksumWaitQueue::HandleMainRecord(const MainRecord& record) {
    static constexpr const char* kFn = "HandleMainRecord";
    if (record.fts.empty() || record.path.empty()) return;
    if (config_.aside && config_.aside(record.fts, record.path)) return;
    const std::string sum = checksum_(record.path);
    if (sum != kZeroChecksumText &&
        (sum != record.checksum || record.checksum == kEmptyChecksumText || StillWritten(record.path))) {
        // The record's checksum is queued, not the new sum. If the record says A and the file now
        // gives B, the first try stores B and the next one that reads B again can hand it over.
        queue_.ExeFileEnqueue({record.fts, record.checksum, record.path});
    } else if (sum == record.checksum) {
        if (!record.fromOverflowFile) ListLog(kSource, kFn, "Checksum is already stable.");
        if (handOver_) handOver_({record.fts, record.checksum, record.path});
    } else {
        ListLog(kSource, kFn, "Error calculating checksum.");
        errors_.StoreFileErrorQueueInfo({record.fts, record.checksum, record.path});
        // After a failed hash, a record from the overflow file stops at the error queue. One from
        // memory is also handed over with the checksum it came with, unless that is the checksum
        // of an empty file.
        if (record.fromOverflowFile) return;
        if (record.checksum != kEmptyChecksumText) {
            if (handOver_) handOver_({record.fts, record.checksum, record.path});
        } else {
            ListLog(kSource, kFn, "For file passed in [" + EncodeRecordPath(record.path) +
                                      "] the checksum could not be obtained on this 0 size file. New executable "
                                      "not processed.");
        }
    }
}

// Collects on every pass but hashes at most once per config_.turn, so early wakes bring in new
// records without using up a file's tries. Any state other than 1 ends the loop after the current
// pass.
void ChecksumWaitQueue::WaitForFileDownloadComplete(const std::atomic<int>& state, const SleepFn& sleep) {
    static constexpr const char* kFn = "WaitForFileDownloadComplete";
    ListLog(kSource, kFn, "Checksum wait thread started!");
    queue_.InitExeFileQueue();
    // Takes up what SaveAll left in the overflow file, before new records are collected.
    queue_.TakeUpSaved();
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextHash = Clock::now();
    while (state.load() == 1) {
        if (Clock::now() >= nextHash) {
            HashStep();
            // Measured from the end of the hashing, so a slow hash is still followed by a full
            // turn.
            nextHash = Clock::now() + config_.turn;
        }
        // A file queued now, with none before it, is hashed again one full
        // turn after its record's checksum was compared.
        const bool waiting = inProgress_ || !queue_.ExeQueueEmpty();
        CollectStep();
        if (!waiting && !queue_.ExeQueueEmpty()) nextHash = Clock::now() + config_.turn;
        // Judged after collecting, so a file that was just queued already shortens the pause.
        const bool idle = !inProgress_ && queue_.ExeQueueEmpty();
        // Rounding up matters: 0.4 ms left would truncate to 0 and spin, while ceil gives 1 ms.
        // The lower bound of 0 covers a hash time that passed during collecting.
        const auto pause =
            idle ? config_.idleWait
                 : std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(nextHash - Clock::now()));
        if (sleep)
            sleep(pause);
        else
            std::this_thread::sleep_for(pause);
    }
    // The file in hand is no longer in the queue, so it is passed separately. Its latest checksum
    // is saved but not its try count, so the next start gives it the full number of tries.
    queue_.SaveAll(inProgress_ ? std::optional<QueuedItem>(current_) : std::nullopt);
    inProgress_ = false;
    ListLog(kSource, kFn, "Checksum wait thread exited!");
}

}  // namespace kelvara::lists
