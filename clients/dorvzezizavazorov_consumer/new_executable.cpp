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

#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/journal_hold_notes.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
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
// Stable files handed over and not yet decided: a closing window's
// batch-close record waits for them.
bool StableFilesWaiting(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    return ChecksumCacheCopyExists(cfg) || !ctx.handOffs.fromChecksum.empty();
}

struct FileFacts {
    BeneathParent parent;     // the file's folder, reached beneath its drive root
    struct stat examined {};  // what the quarantine must find again
    std::string modified;
    std::string created;
    std::int32_t size = 0;
};

// One look at the file, beneath its drive root like every other look at it;
// nullopt when it cannot be reached so (gone, or behind a link).
std::optional<FileFacts> ReadFileFacts(const DriveInfoTable& drives, const std::string& path) {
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
bool SameAsJudged(const DriveInfoTable& drives, const std::string& path, const struct stat& judged) {
    const auto now = ReadFileFacts(drives, path);
    return now && now->examined.st_dev == judged.st_dev && now->examined.st_ino == judged.st_ino &&
           now->examined.st_size == judged.st_size && now->examined.st_mtim.tv_sec == judged.st_mtim.tv_sec &&
           now->examined.st_mtim.tv_nsec == judged.st_mtim.tv_nsec;
}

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

bool ShouldQuarantine(SentryContext& ctx, const std::string& path, const std::string& checksum, ItemSource source) {
    if (source == ItemSource::Blocker && !OnFixedDrive(ctx.drives.table, path)) return true;
    if (checksum == kEmptyChecksumText) return true;
    ListSet& lists = ctx.lists.set;
    int quarantine = lists.CheckExeQuarantined(checksum);
    if (quarantine == 1 && ctx.lists.altLoaded) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "g_AltWhiteListIndexLoaded = [%d]", 1);
        quarantine = lists.CheckAltExeQuarantined(checksum);
    }
    return quarantine == 1;
}

void NotifyBlockerOfAltList(SentryContext& ctx, std::string_view message) {
    ctx.reportSink->ToBlockerDesktop(std::string(message));
}

// Builds, escapes and queues one batch-close record with end time `endTime`.
void BuildBatchCloseRecord(SentryContext& ctx, const std::string& endTime) {
    const std::string now = LocalTimestamp();
    const std::string record = endTime + "|" + kBatchClosePath + "|" + now + "|" + now + "|0|" +
                               std::string(40, '0') + "|NOT_QUARANTINED|NONE|0|";
    const std::string escaped = EscapeRecordText(record);
    Log("Current created new file while agent busy: ");
    Log(escaped.c_str());
    ctx.reports.pendingFlag = 1;
    {
        std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
        ctx.updaters.FillWindow(ctx.decisions.windows);
        ctx.lists.set.AppendToAlternateWhitelist(ctx.decisions.windows, endTime, kBatchClosePath, std::string(40, '0'),
                                                 0, [&ctx](std::string_view m) { NotifyBlockerOfAltList(ctx, m); });
    }
    ctx.reportSink->AddToPending(escaped, {ctx.journal.Record("", escaped)}, /*batchClose=*/true);
}

// Records of one hand-off, after a decision: escaped text and the Blocker.
// Each record is in the work journal before it goes anywhere; a seen file
// that needs no record is retired there.
struct Gathered {
    std::string text;  // escaped records, each followed by "|"s of its fields
    std::vector<std::string> lines;  // the same, one escaped record each
    std::vector<DecisionResult> decided;
    std::vector<std::uint64_t> seqs;  // the records' journal numbers
    void Add(SentryContext& ctx, DecisionResult r, ItemSource source) {
        const std::string seen = source == ItemSource::ChecksumWait ? r.path : std::string();
        // Quarantined aside: added once that is done.
        if (r.deferred) return;
        if (!r.guiMessage.empty()) ctx.reportSink->ToDesktop(r.guiMessage);
        if (!r.hasRecord) {
            if (!seen.empty()) ctx.journal.Done(seen);
            return;
        }
        const std::string escaped = EscapeRecordText(r.record);
        if (r.journalSeq != 0) {
            // Noted when the quarantine file was placed; the seen file is
            // retired only now that the executable is gone.
            seqs.push_back(r.journalSeq);
            if (!seen.empty()) ctx.journal.Done(seen);
        } else {
            seqs.push_back(ctx.journal.Record(seen, escaped));
        }
        text += escaped;
        lines.push_back(escaped);
        decided.push_back(std::move(r));
    }
    // The records sit in the report memory or a cache file now.
    void Placed(SentryContext& ctx) const { ctx.journal.Placed(seqs); }
    // Placed records held again: new journal numbers.
    std::vector<std::uint64_t> NoteAgain(SentryContext& ctx) const {
        std::vector<std::uint64_t> again;
        for (const DecisionResult& r : decided) again.push_back(ctx.journal.Record("", EscapeRecordText(r.record)));
        return again;
    }
    void SendToBlocker(SentryContext& ctx) const {
        std::vector<BlockerRecord> records;
        for (const DecisionResult& r : decided) records.push_back({EncodeRecordPath(r.path), r.checksum});
        ctx.reportSink->ToBlocker(records);
    }
};

// Whether an item of the checksum wait cache copy counts as seen inside a
// window that has closed since (only while a batch-close record waits).
bool SeenInsideClosedWindow(SentryContext& ctx, const std::string& fts) {
    if (!ctx.decisions.batchCloseWaiting) return false;
    if (!ctx.decisions.completionQueue.empty()) {
        if (TimeStampNotLater(fts, ctx.decisions.completionQueue.back())) {
            Log("DateTime is in past.");
            return true;
        }
    } else {
        ItUpdateQPXLog(kSrc, "main", "Processing error has occurred!", QPX_LOG_ERROR);
    }
    std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
    if (!ctx.decisions.windows.guiAutoUpdateWhitelistEndTime.empty() &&
        TimeStampNotLater(fts, ctx.decisions.windows.guiAutoUpdateWhitelistEndTime)) {
        Log("DateTime is in past for GUI.");
        return true;
    }
    const std::string updaterEnd = ctx.updaters.EndTime();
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
DecisionResult QuarantineWithRecord(SentryContext& ctx, const std::string& path, const std::string& checksum,
                                    ItemSource source, std::string record, FileFacts& examined, bool unsettled,
                                    const std::function<bool()>& keepGoing = {}) {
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
    auto config = ctx.quarantine.Config();
    config.keepGoing = keepGoing;
    if (unsettled)
        config.judgeCopied = [&](const std::string& copied) { return ShouldQuarantine(ctx, path, copied, source); };
    config.onPlacing = [&](const QuarantinePlacing& p) {
        out.journalSeq =
            ctx.journal.Placing({out.journalSeq, std::string(p.name), p.file.st_dev, p.file.st_ino, p.original.st_dev,
                                 p.original.st_ino, path, EscapeRecordText(quarantinedUpTo(p.result))});
    };
    // A file caught in the holding folder by a kill goes back or away at the
    // next start.
    config.holdNotes = JournalledHoldNotes({[&ctx](const kelvara::sentry::JournalHold& h) { ctx.journal.Holding(h); },
                                            [&ctx](const std::string& held) { ctx.journal.Released(held); }});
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
        QuarantineLock lock(ctx.gui.quarantineLock());
        q = KVQuarantineFile(config, path, checksum, &examined.examined, &examined.parent);
    }
    if (struct stat after {}; heldSame && q.quarantined && q.removed && ::fstat(held.get(), &after) == 0) {
        ctx.checksums.Carry(before, after);
        ctx.decisions.NoteQuarantined(before, checksum);
    }
    // This name went into the same copy before: its record was given then.
    if (q.repeated) return out;
    if (!q.judgedChecksum.empty()) {
        record = judged(q);
        out.checksum = q.judgedChecksum;
    }
    if (!q.quarantined && keepGoing && !SameAsJudged(ctx.drives.table, path, examined.examined)) {
        // Judged aside on content that is gone by now: a file removed
        // meanwhile needs no record, and one changed since is judged again
        // on what it holds now, so one file gets one decision.
        if (out.journalSeq != 0) ctx.journal.Placed({out.journalSeq});
        out.journalSeq = 0;
        out.judgeAgain = ReadFileFacts(ctx.drives.table, path).has_value();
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
        ctx.journal.Placed({out.journalSeq});
        out.journalSeq = 0;
    } else if (out.journalSeq != 0 && !q.removed) {
        // The executable stayed: the record says so, and its seen file is
        // retired in the same line.
        ctx.journal.Rewrite(out.journalSeq, source == ItemSource::ChecksumWait ? path : std::string(),
                            EscapeRecordText(record));
    }
    out.record = record;
    out.hasRecord = true;
    return out;
}

// A large file decided against, waiting for its quarantine.
struct LargeQuarantineJob {
    std::string path;
    std::string checksum;
    ItemSource source;
    std::string record;
    FileFacts examined;
    bool unsettled = false;
};

}  // namespace

// Quarantines of large files, one after another on a thread of their own;
// their results wait for the main loop, which delivers them as any other.
class LargeQuarantines : public kelvara::AsideQueue<LargeQuarantineJob> {
public:
    explicit LargeQuarantines(SentryContext& ctx) : ctx_(ctx) {}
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
            std::optional<LargeQuarantineJob> job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return !Running() || !waiting_.empty(); });
                if (!Running()) return;
                job.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            DecisionResult r = QuarantineWithRecord(ctx_, job->path, job->checksum, job->source, std::move(job->record),
                                                    job->examined, job->unsettled, [this] { return Running(); });
            // Cut short by a stop: nothing to report; judged again at start.
            // A copy placed before the stop has its record, delivered at the stop.
            if (!Running() && r.journalSeq == 0) return;
            {
                std::lock_guard<std::mutex> hold(lock_);
                done_.emplace_back(std::move(r), job->source);
            }
            ctx_.handOffs.mainLoop.Wake();
        }
    }

    SentryContext& ctx_;
    std::vector<std::pair<DecisionResult, ItemSource>> done_;
};

namespace kelvara::zezizav {

DecisionState::DecisionState(SentryContext& ctx) : large(std::make_unique<LargeQuarantines>(ctx)) {}

void DecisionState::NoteQuarantined(const struct stat& file, const std::string& checksum) {
    std::lock_guard<std::mutex> lock(quarantinedLock_);
    if (quarantined_.size() >= 4096) quarantined_.clear();
    quarantined_.insert({file.st_dev, file.st_ino, checksum});
}

bool DecisionState::Quarantined(const struct stat& file, const std::string& checksum) {
    std::lock_guard<std::mutex> lock(quarantinedLock_);
    return quarantined_.count({file.st_dev, file.st_ino, checksum}) != 0;
}
DecisionState::~DecisionState() = default;

}  // namespace kelvara::zezizav

void OpenDesktopInstallWindow(SentryContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
    ctx.decisions.windows.guiAutoUpdateWhitelist = true;
    ctx.decisions.windows.guiAutoUpdateWhitelistEndTime.clear();
}

void CloseDesktopInstallWindow(SentryContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
    ctx.decisions.windows.guiAutoUpdateWhitelist = false;
    ctx.decisions.windows.guiAutoUpdateWhitelistEndTime = LocalTimestamp();
}

bool DesktopInstallWindowOpen(SentryContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
    return ctx.decisions.windows.guiAutoUpdateWhitelist;
}

bool InstallWindowOpen(SentryContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
    return ctx.agent.installWindow != 0 || ctx.decisions.windows.guiAutoUpdateWhitelist || ctx.updaters.running != 0;
}

DecisionResult DecideNewExecutable(SentryContext& ctx, const std::string& fts, const std::string& path,
                                   std::string checksum, ItemSource source, bool insideWindow) {
    DecisionResult out;
    out.path = path;
    const bool unsettled = source == ItemSource::ChecksumWait && ctx.decisions.unsettled.Take({path, checksum});
    // A file that is gone by now (already quarantined through an earlier
    // change of it, or removed) has nothing left to decide or report.
    // Only a file that can be reached beneath its drive root without a link
    // is judged: anything else is not the file the watch saw.
    auto examined = ReadFileFacts(ctx.drives.table, path);
    if (!examined) {
        Log("File no longer exists.");
        // Its folder may have been renamed away: a later sighting of the
        // file, under this name or another, is judged.
        if (source == ItemSource::ChecksumWait) ctx.handOffs.foundGone.Note(path);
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
    ListSet& lists = ctx.lists.set;
    std::string result;
    int allowed = lists.CheckInWhiteList(checksum, result, path, ctx.lists.fileErrors);
    if (!allowed && lists.useAlternateWhitelist)
        allowed = lists.CheckInAltWhiteList(checksum, result, path, ctx.lists.fileErrors);
    const bool window = insideWindow || InstallWindowOpen(ctx);
    if (window) allowed = 0;
    if (allowed) return out;

    const FileFacts& facts = *examined;
    std::string record = fts + "|" + EncodeRecordPath(path) + "|" + facts.modified + "|" + facts.created + "|" +
                         std::to_string(facts.size) + "|" + checksum + "|";
    out.checksum = checksum;
    if (window) {
        std::lock_guard<std::mutex> lock(ctx.decisions.windowLock);
        ctx.updaters.FillWindow(ctx.decisions.windows);
        lists.AppendToAlternateWhitelist(ctx.decisions.windows, fts, path, checksum, facts.size,
                                         [&ctx](std::string_view m) { NotifyBlockerOfAltList(ctx, m); });
    }
    if (ctx.config.quarantineDefault != 1 || window || !ShouldQuarantine(ctx, path, checksum, source)) {
        // A killed process that is left in place is not reported again.
        if (source == ItemSource::Blocker) return out;
        out.record = record + "NOT_QUARANTINED|NONE|0|";
        out.hasRecord = true;
        return out;
    }
    if (examined->examined.st_size >= kLargeFileBytes ||
        ctx.decisions.Quarantined(examined->examined, checksum)) {
        // Its copy would hold up every later decision (or, for another name
        // of a file quarantined already, its many names would): it is
        // quarantined aside, and its record delivered once it is done. Its
        // seen file stays in the journal until then, so a kill judges it again.
        ctx.decisions.large->Add({path, checksum, source, std::move(record), std::move(*examined), unsettled});
        out.deferred = true;
        return out;
    }
    return QuarantineWithRecord(ctx, path, checksum, source, std::move(record), *examined, unsettled);
}

void CloseInstallWindowWithRecord(SentryContext& ctx) {
    if (StableFilesWaiting(ctx)) {
        ctx.decisions.batchCloseWaiting = 1;
        ctx.decisions.completionQueue.push_back(LocalTimestamp());
        Log("Checksum wait thread buffer cache file present. Will create installation completed message when empty.");
    }
    if (!StableFilesWaiting(ctx)) BuildBatchCloseRecord(ctx, LocalTimestamp());
}

void StepDeferredBatchClose(SentryContext& ctx) {
    if (!ctx.decisions.batchCloseWaiting || StableFilesWaiting(ctx)) return;
    ctx.decisions.batchCloseWaiting = 0;
    while (!ctx.decisions.completionQueue.empty()) {
        BuildBatchCloseRecord(ctx, ctx.decisions.completionQueue.front());
        ctx.decisions.completionQueue.pop_front();
    }
}

void StepChecksumWaitCacheCopy(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!ChecksumCacheCopyExists(cfg) || ctx.lists.copyInProgress()) return;
    const bool busy = ctx.reportSink->ReplayUnfinished() || !ctx.reportSink->BeginTurn();
    if (busy) Log("Checksum wait thread buffer cache file present while agent busy. Processing cache data...");
    // The copy is locked only while it is read and removed, so the checksum
    // wait thread goes on appending while these files are decided.
    std::vector<std::string> lines;
    std::uint64_t next = ctx.decisions.checksumCopyOffset;
    bool atEnd = false;
    {
        CacheLock hold(ctx.objects.checksumCacheCopy);
        if (!ReadCacheLines(cfg.chksmThreadBuffOverflowCpyPath, next, kCopyLinesPerTurn, lines, atEnd)) {
            ItUpdateQPXLog(kSrc, "main", "Could not seek.", QPX_LOG_ERROR);
            if (!busy) ctx.reportSink->EndTurn();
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
            const bool written = ctx.reportSink->WriteBatch(
                g.text, "Data sent to agent while processing checksum wait thread buffer cache file.", g.seqs);
            if (written) g.Placed(ctx);
            writerHeld = written && ctx.reportSink->WaitWriter();
            // Not taken by an agent that went away: kept, and noted again.
            if (!writerHeld) ctx.reportSink->AddToPending(g.text, written ? g.NoteAgain(ctx) : g.seqs);
        } else {
            Log("Current gathered from checksum wait cache while agent busy: ");
            Log(g.text.c_str());
            for (std::size_t i = 0; i < g.decided.size(); ++i)
                ctx.reportSink->AddToPending(EscapeRecordText(g.decided[i].record), {g.seqs[i]});
        }
        g.SendToBlocker(ctx);
        g = Gathered{};
    };
    for (const std::string& line : lines) {
        const auto item = ParseStableFile(line);
        if (!item) continue;
        Log("Current executable from checksum wait cache is: ");
        Log(item->path.c_str());
        if (!inside) inside = SeenInsideClosedWindow(ctx, item->fts);
        g.Add(ctx, DecideNewExecutable(ctx, item->fts, item->path, item->checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
        if (g.text.size() >= kReportBatchBytes) deliver();
    }
    deliver();
    ctx.decisions.checksumCopyOffset = next;
    if (writerHeld) ctx.reportSink->EndTurn();
    if (atEnd) {
        CacheLock hold(ctx.objects.checksumCacheCopy);
        struct stat st {};
        // Lines the checksum wait thread added meanwhile are taken next turn.
        if (::stat(cfg.chksmThreadBuffOverflowCpyPath.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > ctx.decisions.checksumCopyOffset) {
            atEnd = false;
        } else {
            ctx.decisions.checksumCopyOffset = 0;
            if (std::remove(cfg.chksmThreadBuffOverflowCpyPath.c_str()) != 0)
                Log("Could not delete checksum wait thread cache file copy.");
        }
    }
    if (!atEnd && (!busy || !ctx.agent.connected)) {
        // Only a busy agent paces the drain; otherwise the next turn follows at once.
        ctx.handOffs.mainLoop.Wake();
    }
}

namespace {

// The connected and the stand-alone steps share the taking from the
// from-checksum queue, one file per turn; the next turn follows at once
// while more wait.
bool TakeStableFile(SentryContext& ctx, StableFile& item) {
    std::vector<FileItem> one = ctx.handOffs.fromChecksum.Take(1);
    if (one.empty()) return false;
    if (!ctx.handOffs.fromChecksum.empty()) ctx.handOffs.mainLoop.Wake();
    item = StableFile{std::move(one[0].fts), std::move(one[0].checksum), std::move(one[0].path)};
    return true;
}

// Delivers the records of one connected-mode hand-off: at once in a report
// turn, else into the pending buffer.
void DeliverConnected(SentryContext& ctx, const std::function<DecisionResult()>& decide, ItemSource source,
                      const char* busyText, const char* pendingLog, const char* pendingSent, const char* foundSent) {
    const bool busy = (source == ItemSource::Blocker && ctx.reports.eventCacheOffset > 0) || !ctx.reportSink->BeginTurn();
    if (busy) {
        Gathered g;
        g.Add(ctx, decide(), source);
        if (g.decided.empty()) return;
        Log(busyText);
        Log(g.text.c_str());
        ctx.reportSink->AddToPending(g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(ctx);
        return;
    }
    if (!ctx.reportSink->DeliverPendingFirst(pendingLog, pendingSent)) {
        // The agent went away while reading: decide anyway, keep the record.
        Gathered g;
        g.Add(ctx, decide(), source);
        if (!g.text.empty()) ctx.reportSink->AddToPending(g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(ctx);
        return;
    }
    Gathered g;
    g.Add(ctx, decide(), source);
    if (g.text.empty()) {
        ctx.reportSink->EndTurn();
        return;
    }
    Log("New file(s) found: ");
    Log(g.text.c_str());
    if (ctx.reportSink->WriteBatch(g.text, foundSent, g.seqs))
        g.Placed(ctx);
    else
        ctx.reportSink->AddToPending(g.text, g.seqs);
    if (source == ItemSource::ChecksumWait) g.SendToBlocker(ctx);
}

// Stand-alone: the records of a hand-off go to the Blocker, then one line
// each into the message cache, in one append.
void PlaceStandAlone(SentryContext& ctx, const Gathered& g, const char* logText) {
    if (g.text.empty()) return;
    Log(logText);
    Log(g.text.c_str());
    g.SendToBlocker(ctx);
    ctx.reportSink->AppendToStandAloneCache(g.lines, g.seqs);
    g.Placed(ctx);
}

void DeliverStandAlone(SentryContext& ctx, const std::function<DecisionResult()>& decide, ItemSource source,
                       const char* logText) {
    Gathered g;
    g.Add(ctx, decide(), source);
    PlaceStandAlone(ctx, g, logText);
}

}  // namespace

void StepFromChecksumConnected(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!ctx.agent.connected || ChecksumCacheCopyExists(cfg) || ctx.lists.copyInProgress()) return;
    StableFile item;
    if (!TakeStableFile(ctx, item)) return;
    Log("Current executable from checksum wait thread is: ");
    Log(item.path.c_str());
    const bool inside = SeenInsideClosedWindow(ctx, item.fts);
    DeliverConnected(
        ctx,
        [&] {
            return DecideNewExecutable(ctx, LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait,
                                       inside);
        },
        ItemSource::ChecksumWait, "Current gathered new file(s) while agent busy: ",
        "New file(s) found while agent busy 2: ", "Data sent to agent 8.", "Data sent to agent 9.");
}

void StepBlockerConnected(SentryContext& ctx) {
    if (!ctx.agent.connected || ctx.lists.copyInProgress()) return;
    std::string text;
    if (!ctx.takeBlockerItem(text)) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "AllChanges = [%s]", text.c_str());
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverConnected(
        ctx, [&] { return DecideNewExecutable(ctx, LocalTimestamp(), decoded, "", ItemSource::Blocker); },
        ItemSource::Blocker, "Exe file sent by Malware Blocker watch thread: ",
        "New file(s) found while agent busy 3: ", "Data sent to agent 10.", "Data sent to agent 11.");
}

void StepFromChecksumStandAlone(SentryContext& ctx) {
    if (ctx.agent.connected) return;
    // No peer paces these: a burst is decided several files a turn, and
    // their records are placed together.
    StableFile item;
    Gathered g;
    for (int n = 0; n < kStandAloneFilesPerTurn && TakeStableFile(ctx, item); ++n) {
        const bool inside = SeenInsideClosedWindow(ctx, item.fts);
        g.Add(ctx,
              DecideNewExecutable(ctx, LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
    }
    PlaceStandAlone(ctx, g, "New file(s) found in stand-alone mode: ");
}

void StepBlockerStandAlone(SentryContext& ctx) {
    if (ctx.agent.connected) return;
    std::string text;
    if (!ctx.takeBlockerItem(text)) return;
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverStandAlone(
        ctx, [&] { return DecideNewExecutable(ctx, LocalTimestamp(), decoded, "", ItemSource::Blocker); },
        ItemSource::Blocker, "Exe file sent by Malware Blocker watch thread in stand-alone mode: ");
}

void StepLargeQuarantinesDone(SentryContext& ctx) {
    if (ctx.lists.copyInProgress()) return;
    for (auto& [result, source] : ctx.decisions.large->TakeDone()) {
        if (result.judgeAgain) ctx.judgeAgain({result.path});
        auto decided = [&] { return std::move(result); };
        if (ctx.agent.connected)
            DeliverConnected(ctx, decided, source, "Current gathered large file quarantined while agent busy: ",
                             "New file(s) found while agent busy 4: ", "Data sent to agent 12.",
                             "Data sent to agent 13.");
        else
            DeliverStandAlone(ctx, decided, source, "Large file quarantined in stand-alone mode: ");
    }
}

bool StartLargeQuarantines(SentryContext& ctx) { return ctx.decisions.large->Start(); }

// A copy in progress ends at once; what was not done is judged again at the
// next start (its seen file is still in the journal). The records of what was
// done wait in the pending buffer, which the stop keeps in the stand-alone
// cache.
void StopLargeQuarantines(SentryContext& ctx) {
    ctx.decisions.large->Stop();
    for (auto& [result, source] : ctx.decisions.large->TakeDone()) {
        Gathered g;
        g.Add(ctx, std::move(result), source);
        if (!g.text.empty()) ctx.reportSink->AddToPending(g.text, g.seqs);
    }
}
