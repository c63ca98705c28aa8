#include "clients/dorvzezizavazorov_consumer/agent_reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "lists/list_files.h"
#include "platform/stop_signal.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr std::size_t kBatchLimit = 10000;
constexpr std::size_t kPendingLimit = 9999;
constexpr int kReplayLinesPerTurn = 60;
constexpr plat::DWORD kWriterSliceMs = 100;

bool g_writer_held = false;
// Journal numbers of the records in the pending buffer.
std::vector<std::uint64_t> g_pending_seqs;

// The pending buffer sits in the report memory or a cache file now.
void PendingPlaced() {
    g_work_journal.Placed(g_pending_seqs);
    g_pending_seqs.clear();
}

// Journal names of the replay offsets.
const char* OffsetName(const std::uint64_t& offset) {
    return &offset == &g_ms_event_cache_offset ? kEventCacheName : kBuffCacheName;
}

// How far the agent has taken a cache file; and how far it was put into the
// report memory, which a running agent takes even when this run dies first.
void NoteOffset(const std::uint64_t& offset) {
    g_work_journal.Offset(OffsetName(offset), offset);
    g_work_journal.Offset(std::string(OffsetName(offset)) + kSentSuffix, 0);
}
void NoteSent(const std::uint64_t& offset, std::uint64_t sent) {
    g_work_journal.Offset(std::string(OffsetName(offset)) + kSentSuffix, sent);
}

void Log(const char* text) { ItUpdateQPXLog(kSrc, "main", text, QPX_LOG_DEBUG); }

bool AgentBusy() {
    if (!g_ZezizavAzorov_AUDIT_MUTEX.IsSet() || !g_ZezizavAzorov_AUDIT_MUTEX.Take(0)) return true;
    g_ZezizavAzorov_AUDIT_MUTEX.Release();
    return false;
}

// Appends lines to a report cache file. The append is in the work journal
// first, so a run killed around it leaves the next one to find whether the
// bytes are there: its records are then placed once, never twice.
bool AppendToReportCache(const std::string& path, const char* name, const std::vector<std::string>& lines,
                         const std::vector<std::uint64_t>& seqs) {
    const std::string effect = kelvara::sentry::WorkJournal::PlacedEffect(seqs);
    if (!effect.empty() && g_work_journal.IsOpen()) {
        std::string bytes;
        for (const std::string& line : lines) bytes.append(line).append(kelvara::lists::kLineEnd);
        struct stat st {};
        const std::uint64_t before = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        g_work_journal.BeginPut({name, before, bytes.size(), kelvara::sentry::WorkJournal::Checksum(bytes), effect});
    }
    const bool written = kelvara::lists::AppendLinesToFile(path, lines);
    g_work_journal.EndPut(written);
    return written;
}

// Puts a batch into the report memory and signals the agent; `effect` is
// what the put settles in the work journal.
bool PutReportBatch(const std::string& text, const char* logText, const std::string& effect) {
    if (!g_writer_held) return false;
    if (!effect.empty())
        g_work_journal.BeginPut({kelvara::sentry::kJournalReportMemory, g_report_channel.memory().TextLength(),
                                 text.size(), kelvara::sentry::WorkJournal::Checksum(text), effect});
    if (g_report_channel.Put(text, SlotWrite::Append) != ChannelResult::Done) {
        g_work_journal.EndPut(false);
        ItUpdateQPXLog(kSrc, "main", "Report memory full; records kept for a later turn.", QPX_LOG_ERROR);
        EndReportTurn();
        return false;
    }
    if (logText) Log(logText);
    g_writer_held = false;
    g_report_channel.ReleaseReader();
    g_work_journal.EndPut(true);
    return true;
}

// Replays one cache file from its offset: at most 60 lines, in batches of
// about 10,000 bytes. The offset advances only over lines that reached the
// agent, so an agent lost in the middle misses nothing. True when the file
// was read to its end.
bool ReplayCacheFile(const std::string& path, std::uint64_t& offset, const char* fullText, const char* restText) {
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
            const std::string sent = std::string(OffsetName(offset)) + kSentSuffix;
            if (!PutReportBatch(batch, fullText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos))) return false;
            NoteSent(offset, pos);
            batch.clear();
            // Passed only once the agent has taken it: a batch left in the
            // memory of an agent that went away is sent again.
            if (!WaitReportWriter()) return false;
            offset = pos;
            NoteOffset(offset);
        }
    }
    if (!batch.empty()) {
        const std::string sent = std::string(OffsetName(offset)) + kSentSuffix;
        if (!PutReportBatch(batch, restText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos))) return false;
        NoteSent(offset, pos);
        if (!WaitReportWriter()) return false;
    }
    EndReportTurn();
    offset = pos;
    NoteOffset(offset);
    return atEnd;
}

}  // namespace

std::string g_output_to_send;
int g_pending_flag = 0;
int g_replay_pending = 0;
std::uint64_t g_ms_event_cache_offset = 0;
std::uint64_t g_ms_buff_cache_offset = 0;

bool ReplayUnfinished() { return g_ms_event_cache_offset > 0 || g_ms_buff_cache_offset > 0; }

bool BeginReportTurn() {
    if (!g_ZezizavAzorovConnectedToAgent || AgentBusy()) return false;
    if (!g_report_channel.AcquireWriter(0)) return false;
    g_writer_held = true;
    return true;
}

bool WriteReportBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) {
    return PutReportBatch(text, logText, kelvara::sentry::WorkJournal::PlacedEffect(seqs));
}

bool WaitReportWriter() {
    while (!g_report_channel.AcquireWriter(kWriterSliceMs)) {
        if (plat::StopRequested() || !g_ZezizavAzorovConnectedToAgent || CheckAgentInterface() != 1) return false;
    }
    g_writer_held = true;
    return true;
}

ReportSlotAtStart ProbeReportSlot(plat::DWORD settleMs) {
    ReportSlotAtStart slot;
    slot.settleMs = settleMs;
    if (!g_report_channel.IsSet() || !g_report_channel.existed()) return slot;
    slot.kept = true;
    slot.text = g_report_channel.memory().Text();
    return slot;
}

namespace {
bool WriterFree(ReportSlotAtStart& slot) {
    if (!slot.writerFree) slot.writerFree = g_report_channel.AcquireWriter(slot.settleMs);
    return *slot.writerFree;
}
}  // namespace

bool ReportSlotHolds(ReportSlotAtStart& slot, std::uint64_t before, std::uint64_t length,
                     const std::string& checksum) {
    if (!slot.kept) return false;
    if (length > 0 && before + length <= slot.text.size() &&
        kelvara::sentry::WorkJournal::Checksum(std::string_view(slot.text).substr(before, length)) == checksum)
        return true;
    // The writer is the sentry's from the put on; only the agent's read frees it.
    return WriterFree(slot);
}

void RecoverReportSlot(ReportSlotAtStart& slot) {
    if (!slot.kept) return;
    if (WriterFree(slot)) {
        g_report_channel.ReleaseWriter();
        return;
    }
    // Text already signalled: the agent reads it and frees the writer itself.
    if (g_report_channel.TryTakeReader(0)) {
        g_report_channel.ReleaseReader();
        return;
    }
    if (g_report_channel.memory().TextLength() > 0) {
        Log("Report slot held by an earlier run; its records are signalled to the agent now.");
        g_report_channel.ReleaseReader();
    } else {
        Log("Report slot held by an earlier run; freed.");
        g_report_channel.ReleaseWriter();
    }
}

void EndReportTurn() {
    if (!g_writer_held) return;
    g_writer_held = false;
    g_report_channel.ReleaseWriter();
}

void AddToPendingBuffer(const kelvara::zezizav::ZezizavConfig& cfg, const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                        bool batchClose) {
    if (escapedRecord.size() + g_output_to_send.size() > kPendingLimit) {
        const std::vector<std::string> lines = RecordsToCacheLines(g_output_to_send);
        if (!AppendToReportCache(cfg.buffOverflowPath, kBuffCacheName, lines, g_pending_seqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        g_reports_pending.Spilled(lines.size());
        g_output_to_send.clear();
        PendingPlaced();
    }
    g_reports_pending.Memory();
    g_output_to_send += escapedRecord;
    g_output_to_send += "END_MSG|";
    g_pending_seqs.insert(g_pending_seqs.end(), seqs.begin(), seqs.end());
    g_reports_pending.Depth(g_pending_seqs.size());
    g_pending_flag = 1;
    if (batchClose && MainBuffCacheFileExists(cfg)) {
        if (!AppendToReportCache(cfg.buffOverflowPath, kBuffCacheName, RecordsToCacheLines(g_output_to_send),
                                 g_pending_seqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        g_output_to_send.clear();
        PendingPlaced();
        g_pending_flag = 0;
    }
}

void AppendToStandAloneCache(const kelvara::zezizav::ZezizavConfig& cfg, const std::vector<std::string>& lines,
                             const std::vector<std::uint64_t>& seqs) {
    if (!AppendToReportCache(cfg.eventCachePath, kEventCacheName, lines, seqs))
        ItUpdateQPXLog(kSrc, "main", "Could not write message cache file.", QPX_LOG_ERROR);
}

void SavePendingBufferToStandAloneCache(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!g_pending_flag || g_output_to_send.empty()) return;
    g_pending_flag = 0;
    Log("Data present in memory buffer. Caching data to file in stand-alone mode: ");
    Log(g_output_to_send.c_str());
    AppendToStandAloneCache(cfg, {EscapeRecordText(g_output_to_send)}, g_pending_seqs);
    g_output_to_send.clear();
    PendingPlaced();
}

void StepReplayEventCache(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!g_replay_pending || !BeginReportTurn()) return;
    g_replay_pending = 0;
    if (!CacheFileExists(cfg)) {
        EndReportTurn();
        return;
    }
    Log("Message cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(cfg.eventCachePath, g_ms_event_cache_offset, "Data sent to agent 1.",
                                       "Data sent to agent 2.");
    Log("Cached message data sent to agent.");
    if (atEnd) g_ms_event_cache_offset = 0;
    if (g_ms_event_cache_offset > 0 || !atEnd) {
        g_replay_pending = 1;
        return;
    }
    Log(std::remove(cfg.eventCachePath.c_str()) != 0 ? "Could not delete message cache file."
                                                            : "Message cache file deleted successfully!");
    NoteOffset(g_ms_event_cache_offset);
}

void SendReadFailNotice() {
    if (!g_ZezizavAzorovConnectedToAgent) return;
    if (!WaitReportWriter()) return;
    g_report_channel.Put("FILE_SYS_CHANGE_READ_FAIL", SlotWrite::Replace);
    Log("Data sent to agent 3.");
    g_writer_held = false;
    g_report_channel.ReleaseReader();
}

bool DeliverPendingFirst(const char* logText, const char* sentText) {
    if (g_output_to_send.empty()) return true;
    Log(logText);
    Log(g_output_to_send.c_str());
    if (!WriteReportBatch(EscapeRecordText(g_output_to_send), sentText, g_pending_seqs)) return false;
    g_output_to_send.clear();
    PendingPlaced();
    g_pending_flag = 0;
    return WaitReportWriter();
}

void StepDeliverPending() {
    if (!g_pending_flag || g_output_to_send.empty() || g_AgentWhiteListCopyInProgress || ReplayUnfinished())
        return;
    if (!BeginReportTurn()) return;
    Log("New file(s) found while agent busy 1: ");
    Log(g_output_to_send.c_str());
    if (WriteReportBatch(EscapeRecordText(g_output_to_send), "Data sent to agent 4.", g_pending_seqs)) {
        g_pending_flag = 0;
        g_output_to_send.clear();
        PendingPlaced();
    }
}

void StepReplayBuffCache(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!MainBuffCacheFileExists(cfg) || g_AgentWhiteListCopyInProgress || g_ms_event_cache_offset > 0) return;
    if (!BeginReportTurn()) return;
    Log("Main buffer cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(cfg.buffOverflowPath, g_ms_buff_cache_offset, "Data sent to agent 5.",
                                       "Data sent to agent 6.");
    Log("Main buffer cache data sent to agent.");
    if (!atEnd) return;
    g_ms_buff_cache_offset = 0;
    Log(std::remove(cfg.buffOverflowPath.c_str()) != 0 ? "Could not delete main buffer cache file."
                                                              : "Main buffer cache file deleted successfully!");
    NoteOffset(g_ms_buff_cache_offset);
}
