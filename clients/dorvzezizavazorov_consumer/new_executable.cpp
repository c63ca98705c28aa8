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

#include "clients/dorvzezizavazorov_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "clients/dorvzezizavazorov_consumer/journal_take_up.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/wake.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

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

std::mutex g_window_mutex;
InstallWindowState g_windows;
// End times of install windows whose batch-close record is deferred.
std::deque<std::string> g_completion_queue;
std::uint64_t g_checksum_copy_offset = 0;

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
bool StableFilesWaiting(const ZezizavConfig& cfg) {
    return ChecksumCacheCopyExists(cfg) || !g_from_checksum_queue.empty();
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
std::optional<FileFacts> ReadFileFacts(const std::string& path) {
    struct statx sx {};
    const auto root = DriveRootOf(DriveRoots(), path);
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
bool SameAsJudged(const std::string& path, const struct stat& judged) {
    const auto now = ReadFileFacts(path);
    return now && now->examined.st_dev == judged.st_dev && now->examined.st_ino == judged.st_ino &&
           now->examined.st_size == judged.st_size && now->examined.st_mtim.tv_sec == judged.st_mtim.tv_sec &&
           now->examined.st_mtim.tv_nsec == judged.st_mtim.tv_nsec;
}

// The quarantine folder lock of the desktop program, when it is linked.
struct QuarantineLock {
    bool held = false;
    QuarantineLock() {
        if (g_GUIMS_QUARANTINE_MUTEX.IsSet()) held = g_GUIMS_QUARANTINE_MUTEX.Take(kComponentToDesktopWaitMs);
    }
    ~QuarantineLock() {
        if (held) g_GUIMS_QUARANTINE_MUTEX.Release();
    }
};

bool ShouldQuarantine(const std::string& path, const std::string& checksum, ItemSource source) {
    if (source == ItemSource::Blocker && !OnFixedDrive(path)) return true;
    if (checksum == kEmptyChecksumText) return true;
    ListSet& lists = MsLists();
    int quarantine = lists.CheckExeQuarantined(checksum);
    if (quarantine == 1 && g_AltWhiteListIndexLoaded) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "g_AltWhiteListIndexLoaded = [%d]", 1);
        quarantine = lists.CheckAltExeQuarantined(checksum);
    }
    return quarantine == 1;
}

void NotifyBlockerOfAltList(std::string_view message) { SendBlockerGUIData(std::string(message)); }

// Builds, escapes and queues one batch-close record with end time `endTime`.
void BuildBatchCloseRecord(const ZezizavConfig& cfg, const std::string& endTime) {
    const std::string now = LocalTimestamp();
    const std::string record = endTime + "|" + kBatchClosePath + "|" + now + "|" + now + "|0|" +
                               std::string(40, '0') + "|NOT_QUARANTINED|NONE|0|";
    const std::string escaped = EscapeRecordText(record);
    Log("Current created new file while agent busy: ");
    Log(escaped.c_str());
    g_pending_flag = 1;
    {
        std::lock_guard<std::mutex> lock(g_window_mutex);
        FillUpdaterWindow(g_windows);
        MsLists().AppendToAlternateWhitelist(g_windows, endTime, kBatchClosePath, std::string(40, '0'), 0,
                                             NotifyBlockerOfAltList);
    }
    AddToPendingBuffer(cfg, escaped, {g_work_journal.Record("", escaped)}, /*batchClose=*/true);
}

// Records of one hand-off, after a decision: escaped text and the Blocker.
// Each record is in the work journal before it goes anywhere; a seen file
// that needs no record is retired there.
struct Gathered {
    std::string text;  // escaped records, each followed by "|"s of its fields
    std::vector<std::string> lines;  // the same, one escaped record each
    std::vector<DecisionResult> decided;
    std::vector<std::uint64_t> seqs;  // the records' journal numbers
    void Add(DecisionResult r, ItemSource source) {
        const std::string seen = source == ItemSource::ChecksumWait ? r.path : std::string();
        // Quarantined aside: added once that is done.
        if (r.deferred) return;
        if (!r.guiMessage.empty()) SendGUIData(r.guiMessage);
        if (!r.hasRecord) {
            if (!seen.empty()) g_work_journal.Done(seen);
            return;
        }
        const std::string escaped = EscapeRecordText(r.record);
        if (r.journalSeq != 0) {
            // Noted when the quarantine file was placed; the seen file is
            // retired only now that the executable is gone.
            seqs.push_back(r.journalSeq);
            if (!seen.empty()) g_work_journal.Done(seen);
        } else {
            seqs.push_back(g_work_journal.Record(seen, escaped));
        }
        text += escaped;
        lines.push_back(escaped);
        decided.push_back(std::move(r));
    }
    // The records sit in the report memory or a cache file now.
    void Placed() const { g_work_journal.Placed(seqs); }
    // Placed records held again: new journal numbers.
    std::vector<std::uint64_t> NoteAgain() const {
        std::vector<std::uint64_t> again;
        for (const DecisionResult& r : decided) again.push_back(g_work_journal.Record("", EscapeRecordText(r.record)));
        return again;
    }
    void SendToBlocker(const ZezizavConfig& cfg) const {
        std::vector<BlockerRecord> records;
        for (const DecisionResult& r : decided) records.push_back({EncodeRecordPath(r.path), r.checksum});
        SendRecordsToBlocker(cfg, records);
    }
};

// Whether an item of the checksum wait cache copy counts as seen inside a
// window that has closed since (only while a batch-close record waits).
bool SeenInsideClosedWindow(const std::string& fts) {
    if (!g_WaitingForChecksumThreadToMainBuffCacheFileCpy) return false;
    if (!g_completion_queue.empty()) {
        if (TimeStampNotLater(fts, g_completion_queue.back())) {
            Log("DateTime is in past.");
            return true;
        }
    } else {
        ItUpdateQPXLog(kSrc, "main", "Processing error has occurred!", QPX_LOG_ERROR);
    }
    std::lock_guard<std::mutex> lock(g_window_mutex);
    if (!g_windows.guiAutoUpdateWhitelistEndTime.empty() &&
        TimeStampNotLater(fts, g_windows.guiAutoUpdateWhitelistEndTime)) {
        Log("DateTime is in past for GUI.");
        return true;
    }
    const std::string updaterEnd = AutoUpdaterEndTime();
    if (!updaterEnd.empty() && TimeStampNotLater(fts, updaterEnd)) {
        Log("DateTime is in past for Auto Updater.");
        return true;
    }
    return false;
}

// Quarantines a file decided against and gives its record; `keepGoing` is
// given on the thread of large quarantines.
DecisionResult QuarantineWithRecord(const ZezizavConfig& cfg, const std::string& path, const std::string& checksum,
                                    ItemSource source, std::string record, FileFacts& examined,
                                    const std::function<bool()>& keepGoing = {}) {
    DecisionResult out;
    out.path = path;
    out.checksum = checksum;
    auto quarantinedUpTo = [&record](const QuarantineResult& r) {
        return record + EncodeRecordPath(r.quarantinePath) + "|" + r.quarantineChecksum + "|";
    };
    auto quarantined = [&](const QuarantineResult& r) { return quarantinedUpTo(r) + (r.removed ? "0|" : "1|"); };
    // The quarantine file and its record are in the journal before the file
    // takes its name, so a sentry killed at any later moment reports the file
    // it moved once and finishes its removal.
    auto config = MsQuarantineConfig(cfg);
    config.keepGoing = keepGoing;
    config.onPlacing = [&](const QuarantinePlacing& p) {
        out.journalSeq = g_work_journal.Placing({out.journalSeq, std::string(p.name), p.file.st_dev, p.file.st_ino,
                                                 p.original.st_dev, p.original.st_ino, path,
                                                 EscapeRecordText(quarantinedUpTo(p.result))});
    };
    // A file caught in the holding folder by a kill goes back or away at the
    // next start.
    config.holdNotes = JournalledHoldNotes({[](const kelvara::sentry::JournalHold& h) { g_work_journal.Holding(h); },
                                            [](const std::string& held) { g_work_journal.Released(held); }});
    QuarantineResult q;
    if (keepGoing) {
        // Aside, the desktop's folder lock is not held for the whole copy (a
        // quarantine on the main loop would wait for it); the copy takes its
        // name by one exclusive rename, so no one sees part of it.
        q = KVQuarantineFile(config, path, checksum, &examined.examined, &examined.parent);
    } else {
        QuarantineLock lock;
        q = KVQuarantineFile(config, path, checksum, &examined.examined, &examined.parent);
    }
    // This name went into the same copy before: its record was given then.
    if (q.repeated) return out;
    if (!q.quarantined && keepGoing && !SameAsJudged(path, examined.examined)) {
        // Judged aside on content that is gone by now: a file removed
        // meanwhile needs no record, and one changed since is judged again
        // on what it holds now, so one file gets one decision.
        if (out.journalSeq != 0) g_work_journal.Placed({out.journalSeq});
        out.journalSeq = 0;
        out.judgeAgain = ReadFileFacts(path).has_value();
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
        g_work_journal.Placed({out.journalSeq});
        out.journalSeq = 0;
    } else if (out.journalSeq != 0 && !q.removed) {
        // The executable stayed: the record says so, and its seen file is
        // retired in the same line.
        g_work_journal.Rewrite(out.journalSeq, source == ItemSource::ChecksumWait ? path : std::string(),
                               EscapeRecordText(record));
    }
    out.record = record;
    out.hasRecord = true;
    return out;
}

// A large file decided against, waiting for its quarantine.
struct LargeQuarantineJob {
    const ZezizavConfig& cfg;
    std::string path;
    std::string checksum;
    ItemSource source;
    std::string record;
    FileFacts examined;
};

// Quarantines of large files, one after another on a thread of their own;
// their results wait for the main loop, which delivers them as any other.
class LargeQuarantines : public AsideQueue<LargeQuarantineJob> {
public:
    bool Start() {
        return AsideThread::Start([this] { Run(); });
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
                wake_.wait(hold, [this] { return !running_ || !waiting_.empty(); });
                if (!running_) return;
                job.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            DecisionResult r = QuarantineWithRecord(job->cfg, job->path, job->checksum, job->source,
                                                    std::move(job->record), job->examined, [this] { return Running(); });
            // Cut short by a stop: nothing to report; judged again at start.
            if (!Running()) return;
            {
                std::lock_guard<std::mutex> hold(lock_);
                done_.emplace_back(std::move(r), job->source);
            }
            Wake(WakeTarget::MainLoop);
        }
    }

    std::vector<std::pair<DecisionResult, ItemSource>> done_;
};

LargeQuarantines g_large_quarantines;

}  // namespace

int g_AutoUpdateWhitelist = 0;
int g_WaitingForChecksumThreadToMainBuffCacheFileCpy = 0;

void OpenDesktopInstallWindow() {
    std::lock_guard<std::mutex> lock(g_window_mutex);
    g_windows.guiAutoUpdateWhitelist = true;
    g_windows.guiAutoUpdateWhitelistEndTime.clear();
}

void CloseDesktopInstallWindow() {
    std::lock_guard<std::mutex> lock(g_window_mutex);
    g_windows.guiAutoUpdateWhitelist = false;
    g_windows.guiAutoUpdateWhitelistEndTime = LocalTimestamp();
}

bool DesktopInstallWindowOpen() {
    std::lock_guard<std::mutex> lock(g_window_mutex);
    return g_windows.guiAutoUpdateWhitelist;
}

bool InstallWindowOpen() {
    std::lock_guard<std::mutex> lock(g_window_mutex);
    return g_AutoUpdateWhitelist != 0 || g_windows.guiAutoUpdateWhitelist || g_AutoUpdaterRunning != 0;
}

DecisionResult DecideNewExecutable(const ZezizavConfig& cfg,
                                   const std::string& fts, const std::string& path, std::string checksum,
                                   ItemSource source, bool insideWindow) {
    DecisionResult out;
    out.path = path;
    // A file that is gone by now (already quarantined through an earlier
    // change of it, or removed) has nothing left to decide or report.
    // Only a file that can be reached beneath its drive root without a link
    // is judged: anything else is not the file the watch saw.
    auto examined = ReadFileFacts(path);
    if (!examined) {
        Log("File no longer exists.");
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
    ListSet& lists = MsLists();
    std::string result;
    int allowed = lists.CheckInWhiteList(checksum, result, path, g_FileErrorQueue);
    if (!allowed && lists.useAlternateWhitelist) allowed = lists.CheckInAltWhiteList(checksum, result, path, g_FileErrorQueue);
    const bool window = insideWindow || InstallWindowOpen();
    if (window) allowed = 0;
    if (allowed) return out;

    const FileFacts& facts = *examined;
    std::string record = fts + "|" + EncodeRecordPath(path) + "|" + facts.modified + "|" + facts.created + "|" +
                         std::to_string(facts.size) + "|" + checksum + "|";
    out.checksum = checksum;
    if (window) {
        std::lock_guard<std::mutex> lock(g_window_mutex);
        FillUpdaterWindow(g_windows);
        lists.AppendToAlternateWhitelist(g_windows, fts, path, checksum, facts.size, NotifyBlockerOfAltList);
    }
    if (g_ZezizavAzorovQuarantineDefault != 1 || window || !ShouldQuarantine(path, checksum, source)) {
        // A killed process that is left in place is not reported again.
        if (source == ItemSource::Blocker) return out;
        out.record = record + "NOT_QUARANTINED|NONE|0|";
        out.hasRecord = true;
        return out;
    }
    if (examined->examined.st_size >= kLargeFileBytes) {
        // Its copy would hold up every later decision: it is quarantined
        // aside, and its record delivered once it is done. Its seen file
        // stays in the journal until then, so a kill judges it again.
        g_large_quarantines.Add({cfg, path, checksum, source, std::move(record), std::move(*examined)});
        out.deferred = true;
        return out;
    }
    return QuarantineWithRecord(cfg, path, checksum, source, std::move(record), *examined);
}

void CloseInstallWindowWithRecord(const ZezizavConfig& cfg) {
    if (StableFilesWaiting(cfg)) {
        g_WaitingForChecksumThreadToMainBuffCacheFileCpy = 1;
        g_completion_queue.push_back(LocalTimestamp());
        Log("Checksum wait thread buffer cache file present. Will create installation completed message when empty.");
    }
    if (!StableFilesWaiting(cfg)) BuildBatchCloseRecord(cfg, LocalTimestamp());
}

void StepDeferredBatchClose(const ZezizavConfig& cfg) {
    if (!g_WaitingForChecksumThreadToMainBuffCacheFileCpy || StableFilesWaiting(cfg)) return;
    g_WaitingForChecksumThreadToMainBuffCacheFileCpy = 0;
    while (!g_completion_queue.empty()) {
        BuildBatchCloseRecord(cfg, g_completion_queue.front());
        g_completion_queue.pop_front();
    }
}

void StepChecksumWaitCacheCopy(const ZezizavConfig& cfg) {
    if (!ChecksumCacheCopyExists(cfg) || g_AgentWhiteListCopyInProgress) return;
    const bool busy = ReplayUnfinished() || !BeginReportTurn();
    if (busy) Log("Checksum wait thread buffer cache file present while agent busy. Processing cache data...");
    // The copy is locked only while it is read and removed, so the checksum
    // wait thread goes on appending while these files are decided.
    std::vector<std::string> lines;
    std::uint64_t next = g_checksum_copy_offset;
    bool atEnd = false;
    {
        CacheLock hold(g_MUTEX_checksum_wait_thread_buff_cache_cpy);
        if (!ReadCacheLines(cfg.chksmThreadBuffOverflowCpyPath, next, kCopyLinesPerTurn, lines, atEnd)) {
            ItUpdateQPXLog(kSrc, "main", "Could not seek.", QPX_LOG_ERROR);
            if (!busy) EndReportTurn();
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
            const bool written =
                WriteReportBatch(g.text, "Data sent to agent while processing checksum wait thread buffer cache file.",
                                 g.seqs);
            if (written) g.Placed();
            writerHeld = written && WaitReportWriter();
            // Not taken by an agent that went away: kept, and noted again.
            if (!writerHeld) AddToPendingBuffer(cfg, g.text, written ? g.NoteAgain() : g.seqs);
        } else {
            Log("Current gathered from checksum wait cache while agent busy: ");
            Log(g.text.c_str());
            for (std::size_t i = 0; i < g.decided.size(); ++i)
                AddToPendingBuffer(cfg, EscapeRecordText(g.decided[i].record), {g.seqs[i]});
        }
        g.SendToBlocker(cfg);
        g = Gathered{};
    };
    for (const std::string& line : lines) {
        const auto item = ParseStableFile(line);
        if (!item) continue;
        Log("Current executable from checksum wait cache is: ");
        Log(item->path.c_str());
        if (!inside) inside = SeenInsideClosedWindow(item->fts);
        g.Add(DecideNewExecutable(cfg, item->fts, item->path, item->checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
        if (g.text.size() >= kReportBatchBytes) deliver();
    }
    deliver();
    g_checksum_copy_offset = next;
    if (writerHeld) EndReportTurn();
    if (atEnd) {
        CacheLock hold(g_MUTEX_checksum_wait_thread_buff_cache_cpy);
        struct stat st {};
        // Lines the checksum wait thread added meanwhile are taken next turn.
        if (::stat(cfg.chksmThreadBuffOverflowCpyPath.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > g_checksum_copy_offset) {
            atEnd = false;
        } else {
            g_checksum_copy_offset = 0;
            if (std::remove(cfg.chksmThreadBuffOverflowCpyPath.c_str()) != 0)
                Log("Could not delete checksum wait thread cache file copy.");
        }
    }
    if (!atEnd && (!busy || !g_ZezizavAzorovConnectedToAgent)) {
        // Only a busy agent paces the drain; otherwise the next turn follows at once.
        Wake(WakeTarget::MainLoop);
    }
}

namespace {

// T and V share the taking from the from-checksum queue, one file per turn;
// the next turn follows at once while more wait.
bool TakeStableFile(StableFile& item) {
    std::vector<FileItem> one = g_from_checksum_queue.Take(1);
    if (one.empty()) return false;
    if (!g_from_checksum_queue.empty()) Wake(WakeTarget::MainLoop);
    item = StableFile{std::move(one[0].fts), std::move(one[0].checksum), std::move(one[0].path)};
    return true;
}

// Delivers the records of one connected-mode hand-off: at once in a report
// turn, else into the pending buffer.
void DeliverConnected(const ZezizavConfig& cfg, const std::function<DecisionResult()>& decide,
                      ItemSource source, const char* busyText, const char* pendingLog, const char* pendingSent,
                      const char* foundSent) {
    const bool busy = (source == ItemSource::Blocker && g_ms_event_cache_offset > 0) || !BeginReportTurn();
    if (busy) {
        Gathered g;
        g.Add(decide(), source);
        if (g.decided.empty()) return;
        Log(busyText);
        Log(g.text.c_str());
        AddToPendingBuffer(cfg, g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(cfg);
        return;
    }
    if (!DeliverPendingFirst(pendingLog, pendingSent)) {
        // The agent went away while reading: decide anyway, keep the record.
        Gathered g;
        g.Add(decide(), source);
        if (!g.text.empty()) AddToPendingBuffer(cfg, g.text, g.seqs);
        if (source == ItemSource::ChecksumWait) g.SendToBlocker(cfg);
        return;
    }
    Gathered g;
    g.Add(decide(), source);
    if (g.text.empty()) {
        EndReportTurn();
        return;
    }
    Log("New file(s) found: ");
    Log(g.text.c_str());
    if (WriteReportBatch(g.text, foundSent, g.seqs))
        g.Placed();
    else
        AddToPendingBuffer(cfg, g.text, g.seqs);
    if (source == ItemSource::ChecksumWait) g.SendToBlocker(cfg);
}

// Stand-alone: the records of a hand-off go to the Blocker, then one line
// each into the message cache, in one append.
void PlaceStandAlone(const ZezizavConfig& cfg, const Gathered& g, const char* logText) {
    if (g.text.empty()) return;
    Log(logText);
    Log(g.text.c_str());
    g.SendToBlocker(cfg);
    AppendToStandAloneCache(cfg, g.lines, g.seqs);
    g.Placed();
}

void DeliverStandAlone(const ZezizavConfig& cfg, const std::function<DecisionResult()>& decide, ItemSource source,
                       const char* logText) {
    Gathered g;
    g.Add(decide(), source);
    PlaceStandAlone(cfg, g, logText);
}

}  // namespace

void StepFromChecksumConnected(const ZezizavConfig& cfg) {
    if (!g_ZezizavAzorovConnectedToAgent || ChecksumCacheCopyExists(cfg) ||
        g_AgentWhiteListCopyInProgress)
        return;
    StableFile item;
    if (!TakeStableFile(item)) return;
    Log("Current executable from checksum wait thread is: ");
    Log(item.path.c_str());
    const bool inside = SeenInsideClosedWindow(item.fts);
    DeliverConnected(
        cfg,
        [&] {
            return DecideNewExecutable(cfg, LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait,
                                       inside);
        },
        ItemSource::ChecksumWait, "Current gathered new file(s) while agent busy: ",
        "New file(s) found while agent busy 2: ", "Data sent to agent 8.", "Data sent to agent 9.");
}

void StepBlockerConnected(const ZezizavConfig& cfg) {
    if (!g_ZezizavAzorovConnectedToAgent || g_AgentWhiteListCopyInProgress) return;
    std::string text;
    if (!TakeMalwareBlockerItem(text)) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "AllChanges = [%s]", text.c_str());
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverConnected(
        cfg, [&] { return DecideNewExecutable(cfg, LocalTimestamp(), decoded, "", ItemSource::Blocker); },
        ItemSource::Blocker, "Exe file sent by Malware Blocker watch thread: ",
        "New file(s) found while agent busy 3: ", "Data sent to agent 10.", "Data sent to agent 11.");
}

void StepFromChecksumStandAlone(const ZezizavConfig& cfg) {
    if (g_ZezizavAzorovConnectedToAgent) return;
    // No peer paces these: a burst is decided several files a turn, and
    // their records are placed together.
    StableFile item;
    Gathered g;
    for (int n = 0; n < kStandAloneFilesPerTurn && TakeStableFile(item); ++n) {
        const bool inside = SeenInsideClosedWindow(item.fts);
        g.Add(DecideNewExecutable(cfg, LocalTimestamp(), item.path, item.checksum, ItemSource::ChecksumWait, inside),
              ItemSource::ChecksumWait);
    }
    PlaceStandAlone(cfg, g, "New file(s) found in stand-alone mode: ");
}

void StepBlockerStandAlone(const ZezizavConfig& cfg) {
    if (g_ZezizavAzorovConnectedToAgent) return;
    std::string text;
    if (!TakeMalwareBlockerItem(text)) return;
    const auto path = Field(text, 0);
    if (!path || path->empty()) return;
    const std::string decoded = DecodeRecordPath(*path);
    DeliverStandAlone(
        cfg, [&] { return DecideNewExecutable(cfg, LocalTimestamp(), decoded, "", ItemSource::Blocker); },
        ItemSource::Blocker, "Exe file sent by Malware Blocker watch thread in stand-alone mode: ");
}

void StepLargeQuarantinesDone(const ZezizavConfig& cfg) {
    if (g_AgentWhiteListCopyInProgress) return;
    for (auto& [result, source] : g_large_quarantines.TakeDone()) {
        if (result.judgeAgain) JudgeAgain(cfg, {result.path});
        auto decided = [&] { return std::move(result); };
        if (g_ZezizavAzorovConnectedToAgent)
            DeliverConnected(cfg, decided, source, "Current gathered large file quarantined while agent busy: ",
                             "New file(s) found while agent busy 4: ", "Data sent to agent 12.",
                             "Data sent to agent 13.");
        else
            DeliverStandAlone(cfg, decided, source, "Large file quarantined in stand-alone mode: ");
    }
}

bool StartLargeQuarantines() { return g_large_quarantines.Start(); }

// A copy in progress ends at once; what was not done is judged again at the
// next start (its seen file is still in the journal).
void StopLargeQuarantines() { g_large_quarantines.Stop(); }
