#include "clients/dorvzezizavazorov_consumer/new_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/journal_hold_notes.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "support/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;
using namespace kelvara::lists;
using namespace kelvara::quarantine;
using kelvara::zezizav::ZezizavConfig;

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr int kCopyLinesPerTurn = 60;
constexpr int kStandAloneFilesPerTurn = 60;
constexpr std::size_t kReportBatchBytes = 10000;
constexpr const char* kBatchClosePath = "C:/InstallationCompleted.exe";

void Log(const char* text) { ItUpdateQPXLog(kSrc, "main", text, QPX_LOG_DEBUG); }

// "fts|checksum|path" as the checksum wait thread hands a stable file over
// (memory text, or a line of its cache copy with a final "|").
std::optional<StableFile> ParseStableFile(std::string_view text) {
    const auto fts = Field(text, 0);
    const auto checksum = Field(text, 1);
    const auto path = Field(text, 2);
    if (!fts || !checksum || !path || fts->empty() || checksum->empty() || path->empty()) return std::nullopt;
    return StableFile{std::string(*fts), std::string(*checksum), DecodeRecordPath(*path)};
}

bool ChecksumCacheCopyExists(const ZezizavConfig& cfg) {
    return FileOpensReadWrite(cfg.chksmThreadBuffOverflowCpyPath);
}

}  // namespace

struct NewExecutableDecision::FileFacts {
    BeneathParent parent;     // the file's folder, reached beneath its drive root
    struct stat examined {};  // what the quarantine must find again
    std::string modified;
    std::string created;
    std::int32_t size = 0;
};

// One look at the file, beneath its drive root like every other look at it;
// nullopt when it cannot be reached so (gone, or behind a link).
std::optional<NewExecutableDecision::FileFacts> NewExecutableDecision::ReadFileFacts(const DriveInfoTable& drives,
                                                                                     const std::string& path) {
    struct statx sx {};
    const auto root = DriveRootOf(DriveRoots(drives), path);
    auto parent = root ? OpenParentBeneath(*root, path) : std::nullopt;
    if (!parent || ::statx(parent->dir.get(), parent->name.c_str(), AT_SYMLINK_NOFOLLOW,
                           STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    FileFacts f;
    f.parent = std::move(*parent);
    f.examined.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    f.examined.st_ino = sx.stx_ino;
    f.examined.st_mode = sx.stx_mode;
    f.examined.st_size = static_cast<off_t>(sx.stx_size);
    f.examined.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    f.modified = FileTimeText(sx.stx_mtime.tv_sec);
    // Filesystems without a birth time give the last status change instead.
    f.created = FileTimeText((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
    f.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(sx.stx_size & 0xFFFFFFFFu));
    return f;
}

// Whether `path` still holds the file as it was judged: the same file, of
// the same size and modification time.
bool NewExecutableDecision::SameAsJudged(const DriveInfoTable& drives, const std::string& path,
                                         const struct stat& judged) {
    const auto now = ReadFileFacts(drives, path);
    return now && now->examined.st_dev == judged.st_dev && now->examined.st_ino == judged.st_ino &&
           now->examined.st_size == judged.st_size && now->examined.st_mtim.tv_sec == judged.st_mtim.tv_sec &&
           now->examined.st_mtim.tv_nsec == judged.st_mtim.tv_nsec;
}

namespace {

// The quarantine folder lock of the desktop program, when it is linked.
struct QuarantineLock {
    ChannelMutex& lock;
    bool held = false;
    explicit QuarantineLock(ChannelMutex& m) : lock(m) {
        if (lock.IsSet()) held = lock.Take(kComponentToDesktopWaitMs);
    }
    ~QuarantineLock() {
        if (held) lock.Release();
    }
};

// Records of one hand-off, after a decision: escaped text and the Blocker.
// Each record is in the work journal before it goes anywhere; a seen file
// that needs no record is retired there.
struct Gathered {
    std::string text;  // escaped records, each followed by "|"s of its fields
    std::vector<std::string> lines;  // the same, one escaped record each
    std::vector<DecisionResult> decided;
    std::vector<std::uint64_t> seqs;  // the records' journal numbers
    void Add(kelvara::sentry::WorkJournal& journal, ReportSink& sink, DecisionResult r, ItemSource source) {
        const std::string seen = source == ItemSource::ChecksumWait ? r.path : std::string();
        // Quarantined aside: added once that is done.
        if (r.deferred) return;
        if (!r.guiMessage.empty()) sink.ToDesktop(r.guiMessage);
        if (!r.hasRecord) {
            if (!seen.empty()) journal.Done(seen);
            return;
        }
        const std::string escaped = EscapeRecordText(r.record);
        if (r.journalSeq != 0) {
            // Noted when the quarantine file was placed; the seen file is
            // retired only now that the executable is gone.
            seqs.push_back(r.journalSeq);
            if (!seen.empty()) journal.Done(seen);
        } else {
            seqs.push_back(journal.Record(seen, escaped));
        }
        text += escaped;
        lines.push_back(escaped);
        decided.push_back(std::move(r));
    }
    // The records sit in the report memory or a cache file now.
    void Placed(kelvara::sentry::WorkJournal& journal) const { journal.Placed(seqs); }
    // Placed records held again: new journal numbers.
    std::vector<std::uint64_t> NoteAgain(kelvara::sentry::WorkJournal& journal) const {
        std::vector<std::uint64_t> again;
        for (const DecisionResult& r : decided) again.push_back(journal.Record("", EscapeRecordText(r.record)));
        return again;
    }
    void SendToBlocker(ReportSink& sink) const {
        std::vector<BlockerRecord> records;
        for (const DecisionResult& r : decided) records.push_back({EncodeRecordPath(r.path), r.checksum});
        sink.ToBlocker(records);
    }
};

}  // namespace

bool NewExecutableDecision::ShouldQuarantine(const std::string& path, const std::string& checksum,
                                             ItemSource source) const {
    if (source == ItemSource::Blocker && !OnFixedDrive(links_.drives, path)) return true;
    if (checksum == kEmptyChecksumText) return true;
    ListSet& lists = links_.lists.set;
    int quarantine = lists.CheckExeQuarantined(checksum);
    if (quarantine == 1 && links_.lists.altLoaded) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "g_AltWhiteListIndexLoaded = [%d]", 1);
        quarantine = lists.CheckAltExeQuarantined(checksum);
    }
    return quarantine == 1;
}

void NewExecutableDecision::NotifyBlockerOfAltList(std::string_view message) {
    Sink().ToBlockerDesktop(std::string(message));
}

// Stable files handed over and not yet decided: a closing window's
// batch-close record waits for them.
bool NewExecutableDecision::StableFilesWaiting() const {
    return ChecksumCacheCopyExists(links_.config) || !links_.fromChecksum.empty();
}

// Builds, escapes and queues one batch-close record with end time `endTime`.
void NewExecutableDecision::BuildBatchCloseRecord(const std::string& endTime) {
    const std::string now = LocalTimestamp();
    const std::string record = endTime + "|" + kBatchClosePath + "|" + now + "|" + now + "|0|" +
                               std::string(40, '0') + "|NOT_QUARANTINED|NONE|0|";
    const std::string escaped = EscapeRecordText(record);
    Log("Current created new file while agent busy: ");
    Log(escaped.c_str());
    {
        std::lock_guard<std::mutex> lock(windowLock_);
        links_.updaters.fillWindow(windows_);
        links_.lists.set.AppendToAlternateWhitelist(windows_, endTime, kBatchClosePath, std::string(40, '0'), 0,
                                                    [this](std::string_view m) { NotifyBlockerOfAltList(m); });
    }
    Sink().AddToPending(escaped, {links_.journal.Record("", escaped)}, /*batchClose=*/true);
}

// Whether an item of the checksum wait cache copy counts as seen inside a
// window that has closed since (only while a batch-close record waits).
bool NewExecutableDecision::SeenInsideClosedWindow(const std::string& fts) {
    if (!batchCloseWaiting_) return false;
    if (!completionQueue_.empty()) {
        if (TimeStampNotLater(fts, completionQueue_.back())) {
            Log("DateTime is in past.");
            return true;
        }
    } else {
        ItUpdateQPXLog(kSrc, "main", "Processing error has occurred!", QPX_LOG_ERROR);
    }
    std::lock_guard<std::mutex> lock(windowLock_);
    if (!windows_.guiAutoUpdateWhitelistEndTime.empty() &&
        TimeStampNotLater(fts, windows_.guiAutoUpdateWhitelistEndTime)) {
        Log("DateTime is in past for GUI.");
        return true;
    }
    const std::string updaterEnd = links_.updaters.endTime();
    if (!updaterEnd.empty() && TimeStampNotLater(fts, updaterEnd)) {
        Log("DateTime is in past for Auto Updater.");
        return true;
    }
    return false;
}

// Quarantines a file decided against and gives its record; `keepGoing` is
// given on the thread of large quarantines. An unsettled file (decided on
// the bytes read once its wait for stable content ended) is kept as its copy
// read it when that content is not listed either: the record gives the
// checksum of the copy.
DecisionResult NewExecutableDecision::QuarantineWithRecord(const std::string& path, const std::string& checksum,
                                                          ItemSource source, std::string record, FileFacts& examined,
                                                          bool unsettled, const std::function<bool()>& keepGoing) {
    DecisionResult out;
    out.path = path;
    out.checksum = checksum;
    // The record's last field so far is the checksum judged.
    auto judged = [&record, &checksum](const QuarantineResult& r) {
        if (r.judgedChecksum.empty()) return record;
        return record.substr(0, record.size() - checksum.size() - 1) + r.judgedChecksum + "|";
    };
    auto quarantinedUpTo = [&judged](const QuarantineResult& r) {
        return judged(r) + EncodeRecordPath(r.quarantinePath) + "|" + r.quarantineChecksum + "|";
    };
    auto quarantined = [&](const QuarantineResult& r) { return quarantinedUpTo(r) + (r.removed ? "0|" : "1|"); };
    // The quarantine file and its record are in the journal before the file
    // takes its name, so a sentry killed at any later moment reports the file
    // it moved once and finishes its removal.
    auto config = links_.quarantine.Config();
    config.keepGoing = keepGoing;
    if (unsettled)
        config.judgeCopied = [&](const std::string& copied) { return ShouldQuarantine(path, copied, source); };
    config.onPlacing = [&](const QuarantinePlacing& p) {
        out.journalSeq =
            links_.journal.Placing({out.journalSeq, std::string(p.name), p.file.st_dev, p.file.st_ino, p.original.st_dev,
                                 p.original.st_ino, path, EscapeRecordText(quarantinedUpTo(p.result))});
    };
    // A file caught in the holding folder by a kill goes back or away at the
    // next start.
    kelvara::sentry::WorkJournal& journal = links_.journal;
    config.holdNotes = JournalledHoldNotes({[&journal](const kelvara::sentry::JournalHold& h) { journal.Holding(h); },
                                            [&journal](const std::string& held) { journal.Released(held); }});
    // The file as it was before this name goes, so that its checksum stays
    // known for its other names after the removal moved its change time.
    const UniqueFd held(::openat(examined.parent.dir.get(), examined.parent.name.c_str(),
                                 O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    const bool heldSame = held.ok() && ::fstat(held.get(), &before) == 0 &&
                          before.st_dev == examined.examined.st_dev && before.st_ino == examined.examined.st_ino;
    QuarantineResult q;
    if (keepGoing) {
        // Aside, the desktop's folder lock is not held for the whole copy (a
        // quarantine on the main loop would wait for it); the copy takes its
        // name by one exclusive rename, so no one sees part of it.
        q = KVQuarantineFile(config, path, checksum, &examined.examined, &examined.parent);
    } else {
        QuarantineLock lock(links_.quarantineLock);
        q = KVQuarantineFile(config, path, checksum, &examined.examined, &examined.parent);
    }
    if (struct stat after {}; heldSame && q.quarantined && q.removed && ::fstat(held.get(), &after) == 0) {
        links_.checksums.Carry(before, after);
        NoteQuarantined(before, checksum);
    }
    // This name went into the same copy before: its record was given then.
    if (q.repeated) return out;
    if (!q.judgedChecksum.empty()) {
        record = judged(q);
        out.checksum = q.judgedChecksum;
    }
    if (!q.quarantined && keepGoing && !SameAsJudged(links_.drives, path, examined.examined)) {
        // Judged aside on content that is gone by now: a file removed
        // meanwhile needs no record, and one changed since is judged again
        // on what it holds now, so one file gets one decision.
        if (out.journalSeq != 0) links_.journal.Placed({out.journalSeq});
        out.journalSeq = 0;
        out.judgeAgain = ReadFileFacts(links_.drives, path).has_value();
        return out;
    }
    if (!q.quarantined) {
        record += "NOT_QUARANTINED|NONE|1|";
    } else {
        record = quarantined(q);
        out.guiMessage = "GUI_QUARANTINED_FILE|" + EscapeRecordText(record);
    }
    if (out.journalSeq != 0 && !q.quarantined) {
        // Not placed after all: the noted record is withdrawn for the true one.
        links_.journal.Placed({out.journalSeq});
        out.journalSeq = 0;
    } else if (out.journalSeq != 0 && !q.removed) {
        // The executable stayed: the record says so, and its seen file is
        // retired in the same line.
        links_.journal.Rewrite(out.journalSeq, source == ItemSource::ChecksumWait ? path : std::string(),
                               EscapeRecordText(record));
    }
    out.record = record;
    out.hasRecord = true;
    return out;
}

// A large file decided against, waiting for its quarantine.
struct NewExecutableDecision::LargeJob {
    std::string path;
    std::string checksum;
    ItemSource source;
    std::string record;
    FileFacts examined;
    bool unsettled = false;
};

// Quarantines of large files, one after another on a thread of their own;
// their results wait for the main loop, which delivers them as any other.
class NewExecutableDecision::LargeQuarantines : public kelvara::AsideQueue<LargeJob> {
public:
    explicit LargeQuarantines(NewExecutableDecision& decision) : decision_(decision) {}
    ~LargeQuarantines() override { Stop(); }

    bool Start() {
        return AsideThread::Start("sentry-bigcopy", [this] { Run(); });
    }
    // Decided files of large quarantines that are done, in order.
    std::vector<std::pair<DecisionResult, ItemSource>> TakeDone() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::pair<DecisionResult, ItemSource>> out;
        out.swap(done_);
        return out;
    }

private:
    void Run() {
        for (;;) {
            std::optional<LargeJob> job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return !Running() || !waiting_.empty(); });
                if (!Running()) return;
                job.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            DecisionResult r =
                decision_.QuarantineWithRecord(job->path, job->checksum, job->source, std::move(job->record),
                                               job->examined, job->unsettled, [this] { return Running(); });
            // Cut short by a stop: nothing to report; judged again at start.
            // A copy placed before the stop has its record, delivered at the stop.
            if (!Running() && r.journalSeq == 0) return;
            {
                std::lock_guard<std::mutex> hold(lock_);
                done_.emplace_back(std::move(r), job->source);
            }
            decision_.links_.mainLoop.Wake();
        }
    }

    NewExecutableDecision& decision_;
    std::vector<std::pair<DecisionResult, ItemSource>> done_;
};

NewExecutableDecision::NewExecutableDecision(NewExecutableLinks links)
    : links_(std::move(links)), large_(std::make_unique<LargeQuarantines>(*this)) {}
NewExecutableDecision::~NewExecutableDecision() = default;

void NewExecutableDecision::NoteQuarantined(const struct stat& file, const std::string& checksum) {
    std::lock_guard<std::mutex> lock(quarantinedLock_);
    if (quarantined_.size() >= 4096) quarantined_.clear();
    quarantined_.insert({file.st_dev, file.st_ino, checksum});
}

bool NewExecutableDecision::Quarantined(const struct stat& file, const std::string& checksum) {
    std::lock_guard<std::mutex> lock(quarantinedLock_);
    return quarantined_.count({file.st_dev, file.st_ino, checksum}) != 0;
}

void NewExecutableDecision::OpenDesktopInstallWindow() {
    std::lock_guard<std::mutex> lock(windowLock_);
    windows_.guiAutoUpdateWhitelist = true;
    windows_.guiAutoUpdateWhitelistEndTime.clear();
}

void NewExecutableDecision::CloseDesktopInstallWindow() {
    std::lock_guard<std::mutex> lock(windowLock_);
    windows_.guiAutoUpdateWhitelist = false;
    windows_.guiAutoUpdateWhitelistEndTime = LocalTimestamp();
}

bool NewExecutableDecision::DesktopInstallWindowOpen() {
    std::lock_guard<std::mutex> lock(windowLock_);
    return windows_.guiAutoUpdateWhitelist;
}

bool NewExecutableDecision::InstallWindowOpen() {
    std::lock_guard<std::mutex> lock(windowLock_);
    return links_.agentInstallWindow != 0 || windows_.guiAutoUpdateWhitelist || links_.updaters.running();
}

DecisionResult NewExecutableDecision::Decide(const std::string& fts, const std::string& path, std::string checksum,
                                             ItemSource source, bool insideWindow) {
    DecisionResult out;
    out.path = path;
    const bool unsettled = source == ItemSource::ChecksumWait && links_.unsettled.Take({path, checksum});
    // A file that is gone by now (already quarantined through an earlier
    // change of it, or removed) has nothing left to decide or report.
    // Only a file that can be reached beneath its drive root without a link
    // is judged: anything else is not the file the watch saw.
    auto examined = ReadFileFacts(links_.drives, path);
    if (!examined) {
        Log("File no longer exists.");
        // Its folder may have been renamed away: a later sighting of the
        // file, under this name or another, is judged.
        if (source == ItemSource::ChecksumWait) links_.foundGone.Note(path);
        return out;
    }
    // The name may hold another file by now (a document saved over it): only
    // an executable is ever judged.
    {
        const UniqueFd fd(OpenNameBeneath(examined->parent.dir.get(), examined->parent.name,
                                          O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_ino != examined->examined.st_ino ||
            st.st_dev != examined->examined.st_dev || !S_ISREG(st.st_mode) || ExecutableAt(fd.get(), path) != 1) {
            Log("File is no executable now.");
            return out;
        }
    }
    ListSet& lists = links_.lists.set;
    std::string result;
    int allowed = lists.CheckInWhiteList(checksum, result, path, links_.lists.fileErrors);
    if (!allowed && lists.useAlternateWhitelist)
        allowed = lists.CheckInAltWhiteList(checksum, result, path, links_.lists.fileErrors);
    const bool window = insideWindow || InstallWindowOpen();
    if (window) allowed = 0;
    if (allowed) return out;

    const FileFacts& facts = *examined;
    std::string record = fts + "|" + EncodeRecordPath(path) + "|" + facts.modified + "|" + facts.created + "|" +
                         std::to_string(facts.size) + "|" + checksum + "|";
    out.checksum = checksum;
    if (window) {
        std::lock_guard<std::mutex> lock(windowLock_);
        links_.updaters.fillWindow(windows_);
        lists.AppendToAlternateWhitelist(windows_, fts, path, checksum, facts.size,
                                         [this](std::string_view m) { NotifyBlockerOfAltList(m); });
    }
    if (links_.config.quarantineDefault != 1 || window || !ShouldQuarantine(path, checksum, source)) {
        // A killed process that is left in place is not reported again.
        if (source == ItemSource::Blocker) return out;
        out.record = record + "NOT_QUARANTINED|NONE|0|";
        out.hasRecord = true;
        return out;
    }
    if (examined->examined.st_size >= kLargeFileBytes || Quarantined(examined->examined, checksum)) {
        // Its copy would hold up every later decision (or, for another name
        // of a file quarantined already, its many names would): it is
        // quarantined aside, and its record delivered once it is done. Its
        // seen file stays in the journal until then, so a kill judges it again.
        large_->Add({path, checksum, source, std::move(record), std::move(*examined), unsettled});
        out.deferred = true;
        return out;
    }
    return QuarantineWithRecord(path, checksum, source, std::move(record), *examined, unsettled);
}

void NewExecutableDecision::CloseInstallWindowWithRecord() {
    if (StableFilesWaiting()) {
        batchCloseWaiting_ = 1;
        completionQueue_.push_back(LocalTimestamp());
        Log("Checksum wait thread buffer cache file present. Will create installation completed message when empty.");
    }
    if (!StableFilesWaiting()) BuildBatchCloseRecord(LocalTimestamp());
}

void NewExecutableDecision::StepDeferredBatchClose() {
    if (!batchCloseWaiting_ || StableFilesWaiting()) return;
    batchCloseWaiting_ = 0;
    while (!completionQueue_.empty()) {
        BuildBatchCloseRecord(completionQueue_.front());
        completionQueue_.pop_front();
    }
}

void NewExecutableDecision::StepChecksumWaitCacheCopy() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!ChecksumCacheCopyExists(cfg) || links_.lists.copyInProgress()) return;
    ReportSink& sink = Sink();
    kelvara::sentry::WorkJournal& journal = links_.journal;
    const bool busy = sink.ReplayUnfinished() || !sink.BeginTurn();
    if (busy) Log("Checksum wait thread buffer cache file present while agent busy. Processing cache data...");
    // The copy is locked only while it is read and removed, so the checksum
    // wait thread goes on appending while these files are decided.
    std::vector<std::string> lines;
    std::uint64_t next = links_.checksumCopyOffset;
    bool atEnd = false;
    {
        CacheLock hold(links_.checksumCacheCopy);
        if (!ReadCacheLines(cfg.chksmThreadBuffOverflowCpyPath, next, kCopyLinesPerTurn, lines, atEnd)) {
            ItUpdateQPXLog(kSrc, "main", "Could not seek.", QPX_LOG_ERROR);
            if (!busy) sink.EndTurn();
            return;
        }
    }
    bool inside = false;
    bool writerHeld = !busy;
    Gathered g;
    // Records go to the agent about 10,000 bytes at a time.
    auto deliver = [&] {
        if (g.text.empty()) return;
        if (writerHeld) {
            // Placed once signalled: a running agent takes it even if this
            // run ends while it waits.
            const bool written = sink.WriteBatch(
                g.text, "Data sent to agent while processing checksum wait thread buffer cache file.", g.seqs);
            if (written) g.Placed(journal);
            writerHeld = written && sink.WaitWriter();
            // Not taken by an agent that went away: kept, and noted again.
            if (!writerHeld) sink.AddToPending(g.text, written ? g.NoteAgain(journal) : g.seqs);
        } else {
            Log("Current gathered from checksum wait cache while agent busy: ");
            Log(g.text.c_str());
            for (std::size_t i = 0; i < g.decided.size(); ++i)
                sink.AddToPending(EscapeRecordText(g.decided[i].record), {g.seqs[i]});
        }
        g.SendToBlocker(sink);
        g = Gathered{};
    };
    for (const std::string& line : lines) {
        const auto item = ParseStableFile(line);
        if (!item) continue;
        Log("Current executable from checksum wait cache is: ");
        Log(item->path.c_str());
        if (!inside) inside = SeenInsideClosedWindow(item->fts);
        g.Add(journal, sink, Decide(item->fts, item->path, item->checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
        if (g.text.size() >= kReportBatchBytes) deliver();
    }
    deliver();
    links_.checksumCopyOffset = next;
    if (writerHeld) sink.EndTurn();
    if (atEnd) {
        CacheLock hold(links_.checksumCacheCopy);
        struct stat st {};
        // Lines the checksum wait thread added meanwhile are taken next turn.
        if (::stat(cfg.chksmThreadBuffOverflowCpyPath.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > links_.checksumCopyOffset) {
            atEnd = false;
        } else {
            links_.checksumCopyOffset = 0;
            if (std::remove(cfg.chksmThreadBuffOverflowCpyPath.c_str()) != 0)
                Log("Could not delete checksum wait thread cache file copy.");
        }
    }
    if (!atEnd && (!busy || !links_.agentConnected)) {
        // Only a busy agent paces the drain; otherwise the next turn follows at once.
        links_.mainLoop.Wake();
    }
}

namespace {

// The connected and the stand-alone steps share the taking from the
// from-checksum queue, one file per turn; the next turn follows at once
// while more wait.
bool TakeStableFile(const NewExecutableLinks& links, StableFile& item) {
    std::vector<FileItem> one = links.fromChecksum.Take(1);
    if (one.empty()) return false;
    if (!links.fromChecksum.empty()) links.mainLoop.Wake();
    item = StableFile{std::move(one[0].fts), std::move(one[0].checksum), std::move(one[0].path)};
    return true;
}

// Stand-alone: the records of a hand-off go to the Blocker, then one line
// each into the message cache, in one append.
void PlaceStandAlone(kelvara::sentry::WorkJournal& journal, ReportSink& sink, const Gathered& g, const char* logText) {
    if (g.text.empty()) return;
    Log(logText);
    Log(g.text.c_str());
    g.SendToBlocker(sink);
    sink.AppendToStandAloneCache(g.lines, g.seqs);
    g.Placed(journal);
}

}  // namespace

// Delivers the records of one connected-mode hand-off: at once in a report
// turn, else into the pending buffer.
void NewExecutableDecision::DeliverConnected(const std::function<DecisionResult()>& decide, ItemSource source,
                                             const char* busyText, const char* pendingLog, const char* pendingSent,
                                             const char* foundSent) {
    ReportSink& sink = Sink();
    kelvara::sentry::WorkJournal& journal = links_.journal;
    const bool busy = (source == ItemSource::Blocker && sink.StandAloneReplayUnfinished()) || !sink.BeginTurn();
    if (busy) {
        Gathered g;
        g.Add(journal, sink, decide(), source);
        if (g.decided.empty()) return;
        Log(busyText);
        Log(g.text.c_str());
        sink.AddToPending(g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(sink);
        return;
    }
    if (!sink.DeliverPendingFirst(pendingLog, pendingSent)) {
        // The agent went away while reading: decide anyway, keep the record.
        Gathered g;
        g.Add(journal, sink, decide(), source);
        if (!g.text.empty()) sink.AddToPending(g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(sink);
        return;
    }
    Gathered g;
    g.Add(journal, sink, decide(), source);
    if (g.text.empty()) {
        sink.EndTurn();
        return;
    }
    Log("New file(s) found: ");
    Log(g.text.c_str());
    if (sink.WriteBatch(g.text, foundSent, g.seqs))
        g.Placed(journal);
    else
        sink.AddToPending(g.text, g.seqs);
    if (source == ItemSource::ChecksumWait) g.SendToBlocker(sink);
}

void NewExecutableDecision::DeliverStandAlone(const std::function<DecisionResult()>& decide, ItemSource source,
                                              const char* logText) {
    Gathered g;
    g.Add(links_.journal, Sink(), decide(), source);
    PlaceStandAlone(links_.journal, Sink(), g, logText);
}

void NewExecutableDecision::StepFromChecksumConnected() {
    if (!links_.agentConnected || ChecksumCacheCopyExists(links_.config) || links_.lists.copyInProgress()) return;
    StableFile item;
    if (!TakeStableFile(links_, item)) return;
    Log("Current executable from checksum wait thread is: ");
    Log(item.path.c_str());
    const bool inside = SeenInsideClosedWindow(item.fts);
    DeliverConnected(
        [&] { return Decide(LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait, inside); },
        ItemSource::ChecksumWait, "Current gathered new file(s) while agent busy: ",
        "New file(s) found while agent busy 2: ", "Data sent to agent 8.", "Data sent to agent 9.");
}

void NewExecutableDecision::StepBlockerConnected() {
    if (!links_.agentConnected || links_.lists.copyInProgress()) return;
    std::string text;
    if (!links_.takeBlockerItem(text)) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "AllChanges = [%s]", text.c_str());
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverConnected([&] { return Decide(LocalTimestamp(), decoded, "", ItemSource::Blocker); }, ItemSource::Blocker,
                     "Exe file sent by Malware Blocker watch thread: ", "New file(s) found while agent busy 3: ",
                     "Data sent to agent 10.", "Data sent to agent 11.");
}

void NewExecutableDecision::StepFromChecksumStandAlone() {
    if (links_.agentConnected) return;
    // No peer paces these: a burst is decided several files a turn, and
    // their records are placed together.
    StableFile item;
    Gathered g;
    for (int n = 0; n < kStandAloneFilesPerTurn && TakeStableFile(links_, item); ++n) {
        const bool inside = SeenInsideClosedWindow(item.fts);
        g.Add(links_.journal, Sink(),
              Decide(LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
    }
    PlaceStandAlone(links_.journal, Sink(), g, "New file(s) found in stand-alone mode: ");
}

void NewExecutableDecision::StepBlockerStandAlone() {
    if (links_.agentConnected) return;
    std::string text;
    if (!links_.takeBlockerItem(text)) return;
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverStandAlone([&] { return Decide(LocalTimestamp(), decoded, "", ItemSource::Blocker); },
                      ItemSource::Blocker, "Exe file sent by Malware Blocker watch thread in stand-alone mode: ");
}

void NewExecutableDecision::StepLargeQuarantinesDone() {
    if (links_.lists.copyInProgress()) return;
    for (auto& [result, source] : large_->TakeDone()) {
        if (result.judgeAgain) links_.judgeAgain({result.path});
        auto decided = [&] { return std::move(result); };
        if (links_.agentConnected)
            DeliverConnected(decided, source, "Current gathered large file quarantined while agent busy: ",
                             "New file(s) found while agent busy 4: ", "Data sent to agent 12.",
                             "Data sent to agent 13.");
        else
            DeliverStandAlone(decided, source, "Large file quarantined in stand-alone mode: ");
    }
}

bool NewExecutableDecision::StartLargeQuarantines() { return large_->Start(); }

// A copy in progress ends at once; what was not done is judged again at the
// next start (its seen file is still in the journal). The records of what was
// done wait in the pending buffer, which the stop keeps in the stand-alone
// cache.
void NewExecutableDecision::StopLargeQuarantines() {
    large_->Stop();
    for (auto& [result, source] : large_->TakeDone()) {
        Gathered g;
        g.Add(links_.journal, Sink(), std::move(result), source);
        if (!g.text.empty()) Sink().AddToPending(g.text, g.seqs);
    }
}
