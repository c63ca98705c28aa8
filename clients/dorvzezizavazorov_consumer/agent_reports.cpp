#include "clients/dorvzezizavazorov_consumer/agent_reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "lists/list_files.h"
#include "platform/stop_signal.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr std::size_t kBatchLimit = 10000;
constexpr std::size_t kPendingLimit = 9999;
constexpr int kReplayLinesPerTurn = 60;
constexpr plat::DWORD kWriterSliceMs = 100;

// The pending buffer sits in the report memory or a cache file now.
void PendingPlaced(SentryContext& ctx) {
    ctx.journal.Placed(ctx.reports.pendingSeqs);
    ctx.reports.pendingSeqs.clear();
}

// Journal names of the replay offsets.
const char* OffsetName(SentryContext& ctx, const std::uint64_t& offset) {
    return &offset == &ctx.reports.eventCacheOffset ? kEventCacheName : kBuffCacheName;
}

// How far the agent has taken a cache file; and how far it was put into the
// report memory, which a running agent takes even when this run dies first.
void NoteOffset(SentryContext& ctx, const std::uint64_t& offset) {
    ctx.journal.Offset(OffsetName(ctx, offset), offset);
    ctx.journal.Offset(std::string(OffsetName(ctx, offset)) + kSentSuffix, 0);
}
void NoteSent(SentryContext& ctx, const std::uint64_t& offset, std::uint64_t sent) {
    ctx.journal.Offset(std::string(OffsetName(ctx, offset)) + kSentSuffix, sent);
}

void Log(const char* text) { ItUpdateQPXLog(kSrc, "main", text, QPX_LOG_DEBUG); }

bool AgentBusy(SentryContext& ctx) {
    ChannelMutex& busy = ctx.agent.link.agentBusy();
    if (!busy.IsSet() || !busy.Take(0)) return true;
    busy.Release();
    return false;
}

// Appends lines to a report cache file. The append is in the work journal
// first, so a run killed around it leaves the next one to find whether the
// bytes are there: its records are then placed once, never twice.
bool AppendToReportCache(SentryContext& ctx, const std::string& path, const char* name,
                         const std::vector<std::string>& lines, const std::vector<std::uint64_t>& seqs) {
    const std::string effect = kelvara::sentry::WorkJournal::PlacedEffect(seqs);
    if (!effect.empty() && ctx.journal.IsOpen()) {
        std::string bytes;
        for (const std::string& line : lines) bytes.append(line).append(kelvara::lists::kLineEnd);
        struct stat st {};
        const std::uint64_t before = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        ctx.journal.BeginPut({name, before, bytes.size(), kelvara::sentry::WorkJournal::Checksum(bytes), effect});
    }
    const bool written = kelvara::lists::AppendLinesToFile(path, lines);
    ctx.journal.EndPut(written);
    return written;
}

// Puts a batch into the report memory and signals the agent; `effect` is
// what the put settles in the work journal.
bool PutReportBatch(SentryContext& ctx, const std::string& text, const char* logText, const std::string& effect) {
    if (!ctx.reports.writerHeld) return false;
    if (!effect.empty())
        ctx.journal.BeginPut({kelvara::sentry::kJournalReportMemory, ctx.objects.reports.memory().TextLength(),
                              text.size(), kelvara::sentry::WorkJournal::Checksum(text), effect});
    if (ctx.objects.reports.Put(text, SlotWrite::Append) != ChannelResult::Done) {
        ctx.journal.EndPut(false);
        ItUpdateQPXLog(kSrc, "main", "Report memory full; records kept for a later turn.", QPX_LOG_ERROR);
        EndReportTurn(ctx);
        return false;
    }
    if (logText) Log(logText);
    ctx.reports.writerHeld = false;
    ctx.objects.reports.ReleaseReader();
    ctx.journal.EndPut(true);
    return true;
}

// Replays one cache file from its offset: at most 60 lines, in batches of
// about 10,000 bytes. The offset advances only over lines that reached the
// agent, so an agent lost in the middle misses nothing. True when the file
// was read to its end.
bool ReplayCacheFile(SentryContext& ctx, const std::string& path, std::uint64_t& offset, const char* fullText,
                     const char* restText) {
    std::string batch;
    std::uint64_t pos = offset;
    bool atEnd = false;
    for (int n = 0; n < kReplayLinesPerTurn && !atEnd; ++n) {
        std::vector<std::string> lines;
        if (!ReadCacheLines(path, pos, 1, lines, atEnd)) {
            ItUpdateQPXLog(kSrc, "main", "Could not seek.", QPX_LOG_ERROR);
            break;
        }
        if (!lines.empty()) batch += lines[0];
        if (batch.size() >= kBatchLimit) {
            const std::string sent = std::string(OffsetName(ctx, offset)) + kSentSuffix;
            if (!PutReportBatch(ctx, batch, fullText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos)))
                return false;
            NoteSent(ctx, offset, pos);
            batch.clear();
            // Passed only once the agent has taken it: a batch left in the
            // memory of an agent that went away is sent again.
            if (!WaitReportWriter(ctx)) return false;
            offset = pos;
            NoteOffset(ctx, offset);
        }
    }
    if (!batch.empty()) {
        const std::string sent = std::string(OffsetName(ctx, offset)) + kSentSuffix;
        if (!PutReportBatch(ctx, batch, restText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos))) return false;
        NoteSent(ctx, offset, pos);
        if (!WaitReportWriter(ctx)) return false;
    }
    EndReportTurn(ctx);
    offset = pos;
    NoteOffset(ctx, offset);
    return atEnd;
}

}  // namespace

bool ReplayUnfinished(const kelvara::zezizav::ReportState& reports) {
    return reports.eventCacheOffset > 0 || reports.buffCacheOffset > 0;
}

bool BeginReportTurn(SentryContext& ctx) {
    if (!ctx.agent.connected || AgentBusy(ctx)) return false;
    if (!ctx.objects.reports.AcquireWriter(0)) return false;
    ctx.reports.writerHeld = true;
    return true;
}

bool WriteReportBatch(SentryContext& ctx, const std::string& text, const char* logText,
                      const std::vector<std::uint64_t>& seqs) {
    return PutReportBatch(ctx, text, logText, kelvara::sentry::WorkJournal::PlacedEffect(seqs));
}

bool WaitReportWriter(SentryContext& ctx) {
    while (!ctx.objects.reports.AcquireWriter(kWriterSliceMs)) {
        if (plat::StopRequested() || !ctx.agent.connected || ctx.agent.link.CheckAgentInterface() != 1) return false;
    }
    ctx.reports.writerHeld = true;
    return true;
}

void EndReportTurn(SentryContext& ctx) {
    if (!ctx.reports.writerHeld) return;
    ctx.reports.writerHeld = false;
    ctx.objects.reports.ReleaseWriter();
}

void AddToPendingBuffer(SentryContext& ctx, const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                        bool batchClose) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (escapedRecord.size() + ctx.reports.pending.size() > kPendingLimit) {
        const std::vector<std::string> lines = RecordsToCacheLines(ctx.reports.pending);
        if (!AppendToReportCache(ctx, cfg.buffOverflowPath, kBuffCacheName, lines, ctx.reports.pendingSeqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        ctx.handOffs.reportsPending.Spilled(lines.size());
        ctx.reports.pending.clear();
        PendingPlaced(ctx);
    }
    ctx.handOffs.reportsPending.Memory();
    ctx.reports.pending += escapedRecord;
    ctx.reports.pending += "END_MSG|";
    ctx.reports.pendingSeqs.insert(ctx.reports.pendingSeqs.end(), seqs.begin(), seqs.end());
    ctx.handOffs.reportsPending.Depth(ctx.reports.pendingSeqs.size());
    ctx.reports.pendingFlag = 1;
    if (batchClose && MainBuffCacheFileExists(cfg)) {
        if (!AppendToReportCache(ctx, cfg.buffOverflowPath, kBuffCacheName, RecordsToCacheLines(ctx.reports.pending),
                                 ctx.reports.pendingSeqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        ctx.reports.pending.clear();
        PendingPlaced(ctx);
        ctx.reports.pendingFlag = 0;
    }
}

void AppendToStandAloneCache(SentryContext& ctx, const std::vector<std::string>& lines,
                             const std::vector<std::uint64_t>& seqs) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!AppendToReportCache(ctx, cfg.eventCachePath, kEventCacheName, lines, seqs))
        ItUpdateQPXLog(kSrc, "main", "Could not write message cache file.", QPX_LOG_ERROR);
}

void SavePendingBufferToStandAloneCache(SentryContext& ctx) {
    if (!ctx.reports.pendingFlag || ctx.reports.pending.empty()) return;
    ctx.reports.pendingFlag = 0;
    Log("Data present in memory buffer. Caching data to file in stand-alone mode: ");
    Log(ctx.reports.pending.c_str());
    AppendToStandAloneCache(ctx, {EscapeRecordText(ctx.reports.pending)}, ctx.reports.pendingSeqs);
    ctx.reports.pending.clear();
    PendingPlaced(ctx);
}

void StepReplayEventCache(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!ctx.reports.replayPending || !BeginReportTurn(ctx)) return;
    ctx.reports.replayPending = 0;
    if (!CacheFileExists(cfg)) {
        EndReportTurn(ctx);
        return;
    }
    Log("Message cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(ctx, cfg.eventCachePath, ctx.reports.eventCacheOffset, "Data sent to agent 1.",
                                       "Data sent to agent 2.");
    Log("Cached message data sent to agent.");
    if (atEnd) ctx.reports.eventCacheOffset = 0;
    if (ctx.reports.eventCacheOffset > 0 || !atEnd) {
        ctx.reports.replayPending = 1;
        return;
    }
    Log(std::remove(cfg.eventCachePath.c_str()) != 0 ? "Could not delete message cache file."
                                                            : "Message cache file deleted successfully!");
    NoteOffset(ctx, ctx.reports.eventCacheOffset);
}

void SendReadFailNotice(SentryContext& ctx) {
    if (!ctx.agent.connected) return;
    if (!WaitReportWriter(ctx)) return;
    ctx.objects.reports.Put("FILE_SYS_CHANGE_READ_FAIL", SlotWrite::Replace);
    Log("Data sent to agent 3.");
    ctx.reports.writerHeld = false;
    ctx.objects.reports.ReleaseReader();
}

bool DeliverPendingFirst(SentryContext& ctx, const char* logText, const char* sentText) {
    if (ctx.reports.pending.empty()) return true;
    Log(logText);
    Log(ctx.reports.pending.c_str());
    if (!WriteReportBatch(ctx, EscapeRecordText(ctx.reports.pending), sentText, ctx.reports.pendingSeqs)) return false;
    ctx.reports.pending.clear();
    PendingPlaced(ctx);
    ctx.reports.pendingFlag = 0;
    return WaitReportWriter(ctx);
}

void StepDeliverPending(SentryContext& ctx) {
    if (!ctx.reports.pendingFlag || ctx.reports.pending.empty() || ctx.lists.copyInProgress() ||
        ReplayUnfinished(ctx.reports))
        return;
    if (!BeginReportTurn(ctx)) return;
    Log("New file(s) found while agent busy 1: ");
    Log(ctx.reports.pending.c_str());
    if (WriteReportBatch(ctx, EscapeRecordText(ctx.reports.pending), "Data sent to agent 4.",
                         ctx.reports.pendingSeqs)) {
        ctx.reports.pendingFlag = 0;
        ctx.reports.pending.clear();
        PendingPlaced(ctx);
    }
}

void StepReplayBuffCache(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!MainBuffCacheFileExists(cfg) || ctx.lists.copyInProgress() || ctx.reports.eventCacheOffset > 0) return;
    if (!BeginReportTurn(ctx)) return;
    Log("Main buffer cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(ctx, cfg.buffOverflowPath, ctx.reports.buffCacheOffset, "Data sent to agent 5.",
                                       "Data sent to agent 6.");
    Log("Main buffer cache data sent to agent.");
    if (!atEnd) return;
    ctx.reports.buffCacheOffset = 0;
    Log(std::remove(cfg.buffOverflowPath.c_str()) != 0 ? "Could not delete main buffer cache file."
                                                              : "Main buffer cache file deleted successfully!");
    NoteOffset(ctx, ctx.reports.buffCacheOffset);
}
