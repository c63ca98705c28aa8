/*
 * Moves report records to the agent through a shared report memory, falling back to a pending
 * buffer and two cache files when the agent cannot take them. A report turn starts by taking the
 * writer semaphore; a successful put passes that semaphore to the agent, and a further batch has
 * to wait until the agent gives it back. The writerHeld flag in the shared state tracks who owns
 * it, so each path out of a turn either hands it over or releases it once. File appends and memory
 * puts are bracketed in the work journal, which also keeps the replay offsets, so a later run can
 * tell what was already placed.
 */
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "lists/list_files.h"
#include "platform/stop_signal.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "brandel_main";
// A threshold, not a ceiling: the batch is sent after the line that reaches it, so 9,990 bytes
// plus a 200 byte line go out as 10,190.
constexpr std::size_t kBatchLimit = 10000;
// Compared with the buffer plus the new record before the 8 byte end marker is added, so the
// buffer itself can reach 10,007 bytes.
constexpr std::size_t kPendingLimit = 9999;
constexpr int kReplayLinesPerTurn = 60;
constexpr plat::DWORD kWriterSliceMs = 100;

void Log(const char* text) { ItUpdateQPXLog(kSrc, "main", text, QPX_LOG_DEBUG); }

}  // namespace

// The pending buffer sits in the report memory or a cache file now.
void AgentReports::PendingPlaced() {
    // The numbers go to the journal before they are dropped here. The buffer's text is cleared by
    // the caller, so text and numbers must be emptied together.
    links_.journal.Placed(links_.state.pendingSeqs);
    links_.state.pendingSeqs.clear();
}

// Journal names of the replay offsets.
const char* AgentReports::OffsetName(const std::uint64_t& offset) const {
    // Chosen by address, not by value: callers must pass the state's own offset member by
    // reference, as a copy would be taken for the buffer cache's.
    return &offset == &links_.state.eventCacheOffset ? kEventCacheName : kBuffCacheName;
}

// How far the agent has taken a cache file; and how far it was put into the
// report memory, which a running agent takes even when this run dies first.
void AgentReports::NoteOffset(const std::uint64_t& offset) {
    links_.journal.Offset(OffsetName(offset), offset);
    // The confirmed offset has caught up, so the separate mark for bytes sent but not yet
    // confirmed goes back to 0.
    links_.journal.Offset(std::string(OffsetName(offset)) + kSentSuffix, 0);
}
void AgentReports::NoteSent(const std::uint64_t& offset, std::uint64_t sent) {
    links_.journal.Offset(std::string(OffsetName(offset)) + kSentSuffix, sent);
}

// Only a probe: the mutex is not kept, so the agent may turn busy right after. An unset mutex
// counts as busy.
bool AgentReports::AgentBusy() {
    ChannelMutex& busy = links_.agent.agentBusy();
    if (!busy.IsSet() || !busy.Take(0)) return true;
    busy.Release();
    return false;
}

// Appends lines to a report cache file. The append is in the work journal
// first, so a run killed around it leaves the next one to find whether the
// bytes are there: its records are then placed once, never twice.
bool AgentReports::AppendToReportCache(const std::string& path, const char* name, const std::vector<std::string>& lines,
                                       const std::vector<std::uint64_t>& seqs) {
    const std::string effect = kelvara::sentry::WorkJournal::PlacedEffect(seqs);
    if (!effect.empty() && links_.journal.IsOpen()) {
        std::string bytes;
        // Builds the bytes as the append is expected to write them, line ends included; a change
        // to one side only would make the journalled length and checksum miss the file's content.
        for (const std::string& line : lines) bytes.append(line).append(kelvara::lists::kLineEnd);
        struct stat st {};
        // A missing file counts as size 0. With 200 bytes before and 50 to add, a completed append
        // ends at 250.
        const std::uint64_t before = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        links_.journal.BeginPut({name, before, bytes.size(), kelvara::sentry::WorkJournal::Checksum(bytes), effect});
    }
    const bool written = kelvara::lists::AppendLinesToFile(path, lines);
    // Also reached when no put was begun above, so EndPut has to accept that.
    links_.journal.EndPut(written);
    return written;
}

// Puts a batch into the report memory and signals the agent; `effect` is
// what the put settles in the work journal.
bool AgentReports::PutReportBatch(const std::string& text, const char* logText, const std::string& effect) {
    if (!links_.state.writerHeld) return false;
    // The text is appended, so its start is the memory's present length, which must be read before
    // the put changes it.
    if (!effect.empty())
        links_.journal.BeginPut({kelvara::sentry::kJournalReportMemory, links_.slot.memory().TextLength(), text.size(),
                                 kelvara::sentry::WorkJournal::Checksum(text), effect});
    if (links_.slot.Put(text, SlotWrite::Append) != ChannelResult::Done) {
        links_.journal.EndPut(false);
        ItUpdateQPXLog(kSrc, "main", "Report memory full; records kept for a later turn.", QPX_LOG_ERROR);
        // Gives the semaphore back here, so callers just return on false and keep their records.
        EndTurn();
        return false;
    }
    if (logText) Log(logText);
    // Cleared before the agent is signalled: from then on the semaphore is the agent's to give
    // back, and a later EndTurn must not release it.
    links_.state.writerHeld = false;
    links_.slot.ReleaseReader();
    links_.journal.EndPut(true);
    return true;
}

// Replays one cache file from its offset: at most 60 lines, in batches of
// about 10,000 bytes. The offset advances only over lines that reached the
// agent, so an agent lost in the middle misses nothing. True when the file
// was read to its end.
bool AgentReports::ReplayCacheFile(const std::string& path, std::uint64_t& offset, const char* fullText,
                                   const char* restText) {
    std::string batch;
    // Runs ahead of offset while lines are gathered; offset follows once the agent has given the
    // writer semaphore back.
    std::uint64_t pos = offset;
    bool atEnd = false;
    for (int n = 0; n < kReplayLinesPerTurn && !atEnd; ++n) {
        std::vector<std::string> lines;
        if (!ReadCacheLines(path, pos, 1, lines, atEnd)) {
            ItUpdateQPXLog(kSrc, "main", "Could not seek.", QPX_LOG_ERROR);
            break;
        }
        if (!lines.empty()) batch += lines[0];
        // With lines of 4,000 bytes each third line closes a batch of 12,000, so a full turn of 60
        // lines makes 20 batches.
        if (batch.size() >= kBatchLimit) {
            const std::string sent = std::string(OffsetName(offset)) + kSentSuffix;
            if (!PutReportBatch(batch, fullText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos)))
                return false;
            NoteSent(offset, pos);
            batch.clear();
            // Passed only once the agent has taken it: a batch left in the
            // memory of an agent that went away is sent again.
            if (!WaitWriter()) return false;
            offset = pos;
            NoteOffset(offset);
        }
    }
    if (!batch.empty()) {
        const std::string sent = std::string(OffsetName(offset)) + kSentSuffix;
        if (!PutReportBatch(batch, restText, kelvara::sentry::WorkJournal::OffsetEffect(sent, pos))) return false;
        NoteSent(offset, pos);
        if (!WaitWriter()) return false;
    }
    // The semaphore is held here on either path: taken back after the last batch, or still held
    // because nothing was left to send.
    EndTurn();
    offset = pos;
    NoteOffset(offset);
    return atEnd;
}

// An offset above 0 marks a replay stopped partway. One broken off before its first confirmed
// batch is still at 0 and does not count.
bool AgentReports::ReplayUnfinished() const {
    return links_.state.eventCacheOffset > 0 || links_.state.buffCacheOffset > 0;
}

// Nothing here waits, and a refusal leaves nothing held, so a step can simply try again at its
// next turn.
bool AgentReports::BeginTurn() {
    if (!links_.connected || AgentBusy()) return false;
    if (!links_.slot.AcquireWriter(0)) return false;
    links_.state.writerHeld = true;
    return true;
}

bool AgentReports::WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) {
    return PutReportBatch(text, logText, kelvara::sentry::WorkJournal::PlacedEffect(seqs));
}

// Meant for after a successful put. The wait is cut into 100 ms slices so that a stop or a lost
// agent is noticed between them.
bool AgentReports::WaitWriter() {
    while (!links_.slot.AcquireWriter(kWriterSliceMs)) {
        if (plat::StopRequested() || !links_.connected || links_.agent.CheckAgentInterface() != 1) return false;
    }
    links_.state.writerHeld = true;
    return true;
}

void AgentReports::EndTurn() {
    // Makes a second call, or one after a successful put, do nothing instead of releasing a
    // semaphore the agent now owns.
    if (!links_.state.writerHeld) return;
    links_.state.writerHeld = false;
    links_.slot.ReleaseWriter();
}

void AgentReports::AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                                bool batchClose) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    // With 9,900 bytes pending, a record of 150 would make 10,050: the old content is moved to the
    // file first and the buffer restarts with 158 bytes, marker included.
    if (escapedRecord.size() + links_.state.pending.size() > kPendingLimit) {
        const std::vector<std::string> lines = RecordsToCacheLines(links_.state.pending);
        if (!AppendToReportCache(cfg.buffOverflowPath, kBuffCacheName, lines, links_.state.pendingSeqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        links_.pendingCounts.Spilled(lines.size());
        links_.state.pending.clear();
        PendingPlaced();
    }
    links_.pendingCounts.Memory();
    links_.state.pending += escapedRecord;
    links_.state.pending += "END_MSG|";
    links_.state.pendingSeqs.insert(links_.state.pendingSeqs.end(), seqs.begin(), seqs.end());
    links_.pendingCounts.Depth(links_.state.pendingSeqs.size());
    links_.state.pendingFlag = 1;
    // Records spilled earlier are already in the file, so the rest of the batch joins them there
    // and keeps its order behind them.
    if (batchClose && MainBuffCacheFileExists(cfg)) {
        if (!AppendToReportCache(cfg.buffOverflowPath, kBuffCacheName, RecordsToCacheLines(links_.state.pending),
                                 links_.state.pendingSeqs))
            ItUpdateQPXLog(kSrc, "main", "Could not write main buffer cache file.", QPX_LOG_ERROR);
        links_.state.pending.clear();
        PendingPlaced();
        links_.state.pendingFlag = 0;
    }
}

void AgentReports::AppendToStandAloneCache(const std::vector<std::string>& lines,
                                           const std::vector<std::uint64_t>& seqs) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!AppendToReportCache(cfg.eventCachePath, kEventCacheName, lines, seqs))
        ItUpdateQPXLog(kSrc, "main", "Could not write message cache file.", QPX_LOG_ERROR);
}

void AgentReports::SavePendingToStandAloneCache() {
    if (!links_.state.pendingFlag || links_.state.pending.empty()) return;
    links_.state.pendingFlag = 0;
    Log("Data present in memory buffer. Caching data to file in stand-alone mode: ");
    Log(links_.state.pending.c_str());
    // The whole buffer is passed as one escaped line, end markers included, not split into a line
    // per record as in the overflow file.
    AppendToStandAloneCache({EscapeRecordText(links_.state.pending)}, links_.state.pendingSeqs);
    links_.state.pending.clear();
    PendingPlaced();
}

void AgentReports::StepReplayEventCache() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!links_.state.replayPending || !BeginTurn()) return;
    // Withdrawn first and set again below if the file was not read to its end; a missing file
    // leaves it off.
    links_.state.replayPending = 0;
    if (!CacheFileExists(cfg)) {
        EndTurn();
        return;
    }
    Log("Message cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(cfg.eventCachePath, links_.state.eventCacheOffset, "Data sent to agent 1.",
                                       "Data sent to agent 2.");
    Log("Cached message data sent to agent.");
    if (atEnd) links_.state.eventCacheOffset = 0;
    if (links_.state.eventCacheOffset > 0 || !atEnd) {
        links_.state.replayPending = 1;
        return;
    }
    Log(std::remove(cfg.eventCachePath.c_str()) != 0 ? "Could not delete message cache file."
                                                     : "Message cache file deleted successfully!");
    // Noted after the delete: were 0 journalled first, a run killed in between would leave a file
    // that looks unsent and would be replayed from the start.
    NoteOffset(links_.state.eventCacheOffset);
}

// An empty buffer returns true with the writer still held from the caller's turn. False means it
// is not held, so the caller must write nothing more in this turn.
bool AgentReports::DeliverPendingFirst(const char* logText, const char* sentText) {
    if (links_.state.pending.empty()) return true;
    Log(logText);
    Log(links_.state.pending.c_str());
    if (!WriteBatch(EscapeRecordText(links_.state.pending), sentText, links_.state.pendingSeqs)) return false;
    links_.state.pending.clear();
    // Settled before the wait: the records are already in the report memory, so a failed wait must
    // not leave them pending to be sent twice.
    PendingPlaced();
    links_.state.pendingFlag = 0;
    return WaitWriter();
}

void AgentReports::StepDeliverPending() {
    // Records in a partly replayed cache file are older, so the buffer waits until they are
    // through.
    if (!links_.state.pendingFlag || links_.state.pending.empty() || links_.copyInProgress() || ReplayUnfinished())
        return;
    if (!BeginTurn()) return;
    Log("New file(s) found while agent busy 1: ");
    Log(links_.state.pending.c_str());
    // No wait follows: the semaphore stays with the agent, and the next turn cannot begin until it
    // is given back. On failure the buffer and its flag stay for another try.
    if (WriteBatch(EscapeRecordText(links_.state.pending), "Data sent to agent 4.", links_.state.pendingSeqs)) {
        links_.state.pendingFlag = 0;
        links_.state.pending.clear();
        PendingPlaced();
    }
}

void AgentReports::StepReplayBuffCache() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    // A partly replayed stand-alone cache goes first. No request flag is needed here, since the
    // file's presence alone brings the step back.
    if (!MainBuffCacheFileExists(cfg) || links_.copyInProgress() || links_.state.eventCacheOffset > 0) return;
    if (!BeginTurn()) return;
    Log("Main buffer cache file present. Sending data to agent...");
    const bool atEnd = ReplayCacheFile(cfg.buffOverflowPath, links_.state.buffCacheOffset, "Data sent to agent 5.",
                                       "Data sent to agent 6.");
    Log("Main buffer cache data sent to agent.");
    if (!atEnd) return;
    links_.state.buffCacheOffset = 0;
    Log(std::remove(cfg.buffOverflowPath.c_str()) != 0 ? "Could not delete main buffer cache file."
                                                       : "Main buffer cache file deleted successfully!");
    // As with the other cache, the journal learns of the reset only after the delete, so a kill in
    // between does not replay the file from 0.
    NoteOffset(links_.state.buffCacheOffset);
}
