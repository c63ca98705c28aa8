/*
 * Runs the checksum wait queue on a worker thread and carries files between it and the main loop.
 * The queue pulls records through Collect and pushes settled files through HandOver, which uses
 * the in-memory queue or gathers lines that Flush appends to the cache copy before each pause.
 * TakeStableFiles is the receiving end on the main loop and drains that copy before the in-memory
 * queue. Both sides reach the copy under its mutex, while Transport's own fields belong to the
 * worker thread alone.
 */
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "support/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "platform/file_use.h"
#include "support/Shautil.h"
#include "support/sha.h"
#include "support/record_path.h"

using kelvara::ChannelMutex;
using namespace kelvara::lists;
using namespace kelvara::quarantine;

namespace {

constexpr const char* kSrc = "checksum_thread";
// Bounds both the records one turn takes from the copy and the time its mutex is held.
constexpr int kMainCacheLinesPerTurn = 100;
// Stable results remembered for the once-only rule.
constexpr std::size_t kHandedOverMemory = 4096;

// What a stable file was when it was handed over.
struct Identity {
    std::string checksum;
    FileIdentity file;
    bool operator==(const Identity&) const = default;
};

// Gives nullopt when the file cannot be looked up beneath the drive roots; AlreadyHandedOver then
// treats the result as new and remembers nothing.
std::optional<Identity> IdentityOf(const std::vector<std::string>& driveRoots, const StableFile& f) {
    const auto st = StatBeneath(driveRoots, f.path);
    if (!st) return std::nullopt;
    return Identity{f.checksum, FileIdentity::Of(*st)};
}

// Transport of the thread; lives on the thread's stack.
class Transport {
public:
    Transport(const ChecksumWaitLinks& links, ChecksumThreadHooks hooks)
        : links_(links), cfg_(links.config), hooks_(std::move(hooks)) {}

    // The copy is read before memory, so its records come first in the list. The hook sees them
    // after both sources were read.
    void Collect(std::vector<MainRecord>& records) {
        CollectFromCacheCopy(records);
        CollectFromMemory(records);
        if (hooks_.received)
            for (const auto& r : records) hooks_.received(r);
    }

    void HandOver(const StableFile& f) {
        const auto id = IdentityOf(DriveRoots(links_.drives), f);
        // Noted before the repeat check, so a result that is then dropped as a repeat still leaves
        // its note.
        if (f.unsettled) links_.unsettled.Note({f.path, f.checksum});
        if (AlreadyHandedOver(f, id)) {
            MsLog(kSrc, "HandOver", QPX_LOG_DEBUG, "File [%s] with checksum [%s] was handed over before.",
                  kelvara::EncodeRecordPath(f.path).c_str(), f.checksum.c_str());
            // A repeat never reaches the main loop, so its journal entry is marked done here.
            links_.journal.Done(f.path);
            return;
        }
        // The queue takes the file only while nothing waits in the files
        // before it; the rest go to the cache copy in one write per turn.
        std::vector<FileItem> one;
        one.push_back({f.fts, f.path, f.checksum, id ? id->file : FileIdentity{}});
        // The line is time field, checksum, path, the order TakeStableFiles reads. Lines from the
        // main loop carry the path before the checksum, so the two formats cannot share a parser.
        auto spill = [this](const std::vector<FileItem>& items) {
            for (const FileItem& i : items)
                waiting_.push_back(i.fts + "|" + i.checksum + "|" + kelvara::EncodeRecordPath(i.path) + "|");
        };
        if (waiting_.empty())
            links_.toMain.PutOrSpill(std::move(one), spill);
        else {
            // Once one file waits for the copy, the later ones of the same turn follow it there
            // and keep their order. This path goes around PutOrSpill, so the spill is counted by
            // hand.
            spill(one);
            links_.toMainCounts.Spilled();
        }
        if (hooks_.handedOver) hooks_.handedOver(f);
    }

    // Once per turn of the thread: what did not fit the memory goes to
    // "./MSCHKSMTHBUFF_CPY.txt" (after what "./MSCHKSMTHBUFF.txt" holds, as
    // its move into the copy would leave it).
    void Flush() {
        if (waiting_.empty()) return;
        {
            CacheLock hold(links_.cacheCopy);
            MoveCacheIntoCopy(cfg_.chksmThreadBuffOverflowPath, cfg_.chksmThreadBuffOverflowCpyPath);
            if (!AppendLinesToFile(cfg_.chksmThreadBuffOverflowCpyPath, waiting_))
                MsLog(kSrc, "HandOver", QPX_LOG_ERROR, "Could not write checksum wait thread cache file.");
        }
        waiting_.clear();
        // The inner scope has already released the mutex, so the woken main loop does not have to
        // wait for this thread to let go of it.
        links_.mainLoop.Wake();
    }

private:
    // Takes the next lines after copyOffset_, so a copy of more than 100 lines is spread over
    // several turns.
    void CollectFromCacheCopy(std::vector<MainRecord>& records) {
        const std::string& copy = cfg_.mainToChksmThreadBuffOverflowCpyPath;
        if (!MsFileExists(copy)) return;
        // Held from the read to the removal, so lines appended under the same mutex cannot land
        // between reaching the end and deleting the file.
        CacheLock hold(links_.fromMainCacheCopy);
        MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_DEBUG,
              "Main -> checksum wait thread buffer cache file present. Adding cache data to queue...");
        std::vector<std::string> lines;
        bool atEnd = false;
        if (!ReadCacheLines(copy, copyOffset_, kMainCacheLinesPerTurn, lines, atEnd)) {
            MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_ERROR, "Could not seek.");
            return;
        }
        // A line that does not parse is skipped without stopping the rest.
        for (const std::string& line : lines)
            if (auto r = ParseMainToChecksumLine(line)) records.push_back(std::move(*r));
        if (atEnd) {
            copyOffset_ = 0;
            if (std::remove(copy.c_str()) != 0)
                MsLog(kSrc, "WaitForFileDownloadComplete", QPX_LOG_DEBUG,
                      "Could not delete Main -> checksum wait thread buffer cache file copy.");
        } else {
            // The rest of the copy is taken next, without a pause.
            links_.wake.Wake();
        }
    }

    // The final false marks the record as coming from memory; HandleMainRecord treats the two
    // sources differently when hashing fails.
    void CollectFromMemory(std::vector<MainRecord>& records) {
        for (FileItem& f : links_.fromMain.Take())
            records.push_back({std::move(f.fts), std::move(f.path), std::move(f.checksum), false});
    }

    // Answers true only for a known identity equal to the remembered one with no note that the
    // path was found gone. Otherwise it stores the identity, so asking also changes the memory.
    bool AlreadyHandedOver(const StableFile& f, const std::optional<Identity>& id) {
        if (!id) return false;
        auto it = handedOver_.find(f.path);
        // Its decision found nothing at the path: the file is back there now.
        const bool foundGone = links_.foundGone.Take(f.path);
        // The note was taken above rather than inside this condition, where short-circuit
        // evaluation could skip taking it.
        if (it != handedOver_.end() && it->second == *id && !foundGone) return true;
        if (it == handedOver_.end()) {
            order_.push_back(f.path);
            // The 4097th distinct path pushes out the one first remembered. A path seen again gets
            // its new identity but keeps its old place in the order.
            if (order_.size() > kHandedOverMemory) {
                handedOver_.erase(order_.front());
                order_.pop_front();
            }
        }
        handedOver_[f.path] = *id;
        return false;
    }

    // Refers to the owner's links, which must outlive the thread's run.
    const ChecksumWaitLinks& links_;
    const kelvara::zezizav::ZezizavConfig& cfg_;
    ChecksumThreadHooks hooks_;
    std::vector<std::string> waiting_;  // cache lines of this turn's stable files
    std::uint64_t copyOffset_ = 0;
    std::map<std::string, Identity> handedOver_;
    // Paths in the order first remembered, one entry for each key of handedOver_; both must change
    // together.
    std::deque<std::string> order_;
};

// All three fields are required. An empty checksum is refused here, while ParseMainToChecksumLine
// accepts one.
std::optional<StableFile> ParseStable(std::string_view fts, std::string_view checksum, std::string_view path) {
    if (fts.empty() || checksum.empty() || path.empty()) return std::nullopt;
    return StableFile{std::string(fts), std::string(checksum), kelvara::DecodeRecordPath(path)};
}

}  // namespace

// Sets only what depends on the installation; the capacity, turn and attempt limit keep the
// defaults of Config.
ChecksumWaitQueue::Config ChecksumWaitThread::QueueConfig() const {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    ChecksumWaitQueue::Config c;
    c.queueOverflowPath = cfg.chksmWaitQueueOverflowPath;
    c.queueOverflowNewPath = cfg.chksmWaitQueueOverflowNewPath;
    // Every hand-off from the main loop wakes the thread, and so does a stop.
    c.idleWait = std::chrono::milliseconds(1000);
    // Looked at beneath the drive root, like every other look at the file.
    c.stillWritten = [&drives = links_.drives](const std::string& path) {
        // A path that does not open counts as not being written, so an unreadable file is left for
        // the checksum step to report.
        const UniqueFd fd(OpenRegularBeneath(DriveRoots(drives), path));
        return fd.ok() && plat::QueryFileWriteUse(fd.get()) == plat::FileWriteUse::Writing;
    };
    // A file that grew large since it was first hashed is hashed aside too.
    c.aside = links_.hashAside;
    c.counts = &links_.waitCounts;
    return c;
}

bool ChecksumWaitThread::Start(ChecksumWaitQueue::Config config, ChecksumThreadHooks hooks) {
    // The lambda is mutable because its body moves the captured config and hooks out, which makes
    // it good for one run.
    return thread_.Start("sentry-checksum", [this, config = std::move(config), hooks = std::move(hooks)]() mutable {
        Transport transport(links_, std::move(hooks));
        // Declared after transport and so destroyed before it, because the queue's callbacks refer
        // to transport.
        ChecksumWaitQueue queue(
            std::move(config), links_.fileErrors, [&](const StableFile& f) { transport.HandOver(f); },
            [&](std::vector<MainRecord>& records) { transport.Collect(records); },
            [this](const std::string& path) { return BeneathChecksumText(DriveRoots(links_.drives), path, &links_.checksums); });
        // Flushing before the wait puts a turn's spilled files in the copy before the thread
        // sleeps.
        queue.WaitForFileDownloadComplete(thread_.runFlag(), [&](std::chrono::milliseconds pause) {
            transport.Flush();
            thread_.WaitForWake(pause);
        });
        transport.Flush();
    });
}

bool ChecksumWaitThread::Start() { return Start(QueueConfig()); }

void ChecksumWaitThread::Stop() { thread_.Stop(); }

// maxLines limits the lines read, not the files added, since malformed lines are skipped. A false
// result can therefore also follow a read that yielded no usable line.
bool ChecksumWaitThread::TakeStableFiles(std::vector<StableFile>& out, int maxLines) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    // The offset lives outside this object, so reading resumes where the previous call stopped.
    std::uint64_t& copyOffset = links_.copyOffset;
    const std::size_t before = out.size();
    const std::string& copy = cfg.chksmThreadBuffOverflowCpyPath;
    if (MsFileExists(copy)) {
        CacheLock hold(links_.cacheCopy);
        std::vector<std::string> lines;
        bool atEnd = false;
        if (ReadCacheLines(copy, copyOffset, maxLines, lines, atEnd)) {
            for (const std::string& line : lines) {
                auto f = ParseStable(Field(line, 0).value_or(""), Field(line, 1).value_or(""),
                                     Field(line, 2).value_or(""));
                if (f) out.push_back(std::move(*f));
            }
            if (atEnd) {
                copyOffset = 0;
                std::remove(copy.c_str());
            }
        }
        // Memory is not touched in this call even if the copy was just removed; its files come
        // with the next call.
        return out.size() > before;
    }
    // FileItem holds the path before the checksum and StableFile the reverse, so the order of
    // these initialisers matters.
    for (FileItem& f : links_.toMain.Take())
        out.push_back({std::move(f.fts), std::move(f.checksum), std::move(f.path)});
    return out.size() > before;
}
