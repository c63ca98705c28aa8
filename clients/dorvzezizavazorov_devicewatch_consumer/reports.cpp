/*
 * Moves record texts to the agent through a single slot, with memory and a cache file as the
 * places where they wait. Add queues them, ReportTurn sends the queue or spills it to the file
 * when no agent is linked, ReplayTurn sends the file's lines, and Reclaim brings back a text that
 * was not taken. Sending follows one protocol: BeginTurn or WaitWriter takes the writer side,
 * Signal gives the slot to the reader, and EndTurn releases a writer side still held. While
 * replayMark is set, ReportTurn holds back so that older records go first.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/reports.h"

#include <cstdio>
#include <vector>

#include "lists/list_files.h"
#include "platform/stop_signal.h"
#include "support/record_path.h"

namespace kelvara::devicewatch {
namespace {

constexpr const char* kFn = "main";
// How long one handing-over waits for the agent to take the previous text.
constexpr plat::DWORD kWriterSliceMs = 100;
// 50 slices of 100 ms allow about five seconds in all, with the stop request and the agent looked
// at between slices.
constexpr int kWriterSlices = 50;
// What one slot text may hold (the memory keeps a final NUL).
constexpr std::size_t kSlotTextLimit = kChannelMemorySize - 1;

}  // namespace

void ReportDesk::Add(const DriveRecord& record) {
    for (std::string& text : RecordTexts(record)) {
        Log(kFn, (agent_.linked ? "New USB found: " : "New USB found in stand-alone mode: ") + record.root);
        // Spilled before the new text is queued, so the file keeps the older records. If the file
        // cannot be written, the queue keeps everything and grows past the cap.
        if (pendingBytes_ + text.size() >= kPendingCap) SpillPending();
        pendingBytes_ += text.size();
        pending_.push_back(std::move(text));
    }
}

bool ReportDesk::BeginTurn() {
    // The writer side is tried last, so a refusal by the earlier tests leaves nothing to release.
    if (!agent_.linked || agent_.Busy() || !slot_.AcquireWriter(0)) return false;
    writerHeld_ = true;
    return true;
}

bool ReportDesk::Signal(const std::string& text, const char* logText) {
    // The caller must hold the writer side. It is gone after either outcome: released on failure,
    // handed over on success, so another send needs WaitWriter first.
    if (slot_.Put(EscapeRecordText(text), SlotWrite::Append) != ChannelResult::Done) {
        Log(kFn, "Report memory full; records kept for a later turn.", 2);
        EndTurn();
        return false;
    }
    Log(kFn, logText);
    writerHeld_ = false;
    slot_.ReleaseReader();
    return true;
}

bool ReportDesk::WaitWriter() {
    for (int i = 0; i < kWriterSlices; ++i) {
        if (slot_.AcquireWriter(kWriterSliceMs)) {
            writerHeld_ = true;
            return true;
        }
        if (plat::StopRequested() || !agent_.linked || agent_.CheckAgentInterface() == 0) return false;
    }
    return false;
}

void ReportDesk::EndTurn() {
    // Harmless when nothing is held, so it can be called on paths where Signal has already given
    // the writer side away.
    if (!writerHeld_) return;
    writerHeld_ = false;
    slot_.ReleaseWriter();
}

void ReportDesk::ReportTurn(bool listCopyInProgress) {
    if (!agent_.linked) {
        SpillPending();
        return;
    }
    // Older records still in the cache file go first.
    if (pending_.empty() || listCopyInProgress || replayMark) return;
    if (!BeginTurn()) {
        // Logged once per busy spell; the flag falls when the queue has been sent or spilled.
        if (!gatheredWhileBusy_) {
            gatheredWhileBusy_ = true;
            Log(kFn, "Current gathered new executable/USB data DURING AUDIT: " + std::to_string(pending_.size()) +
                         " record(s)");
        }
        return;
    }
    if (gatheredWhileBusy_) Log(kFn, "New executable/USB found DURING agent busy: sending pending records.");
    // Whole records per slot text, oldest first; a record leaves the pending
    // text only once it is in the slot.
    while (!pending_.empty()) {
        std::string text;
        std::size_t n = 0;
        // The first record is taken whatever its size; more join while the unescaped sum stays
        // within half the limit. With a half of 500 and records of 300, 150 and 100, the first two
        // go together at 450 and the third waits.
        while (n < pending_.size() && (text.empty() || text.size() + pending_[n].size() <= kSlotTextLimit / 2))
            text += pending_[n++];
        if (!Signal(text, "Data sent to agent.")) return;
        for (; n > 0; --n) {
            pendingBytes_ -= pending_.front().size();
            pending_.pop_front();
        }
        // No wait after the last batch, as the writer side is not needed again. If the wait fails,
        // the rest stays queued for a later turn.
        if (!pending_.empty() && !WaitWriter()) return;
    }
    gatheredWhileBusy_ = false;
}

void ReportDesk::SpillPending() {
    if (pending_.empty()) return;
    const std::vector<std::string> lines(pending_.begin(), pending_.end());
    if (!lists::AppendLinesToFile(config_.cachePath, lines)) {
        Log(kFn, "Could not write message cache file; records kept in memory.", 2);
        return;
    }
    Log(kFn, "Records written to the message cache file: " + std::to_string(lines.size()));
    spilled_ += lines.size();
    pending_.clear();
    pendingBytes_ = 0;
    gatheredWhileBusy_ = false;
    // With an agent linked, the spilled records are now older than whatever is queued next, so the
    // mark makes the replay go first.
    if (agent_.linked) replayMark = true;
}

void ReportDesk::Reclaim() {
    EndTurn();
    // Getting the reader side means the last text is still waiting; otherwise there is nothing to
    // bring back.
    if (!slot_.TryTakeReader(0)) return;
    const std::string text = slot_.TakeText();
    slot_.ReleaseWriter();
    // Every record starts with its keyword, which an encoded path cannot hold.
    static const std::string kKey = "USB_DRIVE_INSERTED|";
    std::vector<std::string> records;
    for (std::size_t pos = text.find(kKey); pos != std::string::npos;) {
        // Searching starts behind the current keyword, or the same record would be found again.
        const std::size_t next = text.find(kKey, pos + kKey.size());
        records.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        pos = next;
    }
    // Pushed to the front in reverse: of A and B, B goes first and then A, so A leads again and
    // both precede newer records.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        pendingBytes_ += it->size();
        pending_.push_front(std::move(*it));
    }
    if (!records.empty()) Log(kFn, "Records the agent never took: " + std::to_string(records.size()));
}

void ReportDesk::ReplayTurn() {
    if (!replayMark || !BeginTurn()) return;
    // Cleared up front and set again below if lines remain or sending fails; a cache file that
    // cannot be opened leaves it cleared.
    replayMark = false;
    if (!lists::FileOpensReadWrite(config_.cachePath)) {
        EndTurn();
        return;
    }
    Log(kFn, "Message cache file present. Sending data to agent...");
    // Batches of about 10,000 bytes; the offset passes only over lines that
    // reached the agent, so a lost agent misses nothing.
    std::uint64_t pos = replayOffset, batchEnd = replayOffset;
    std::string batch;
    bool atEnd = false, ok = true;
    for (int i = 0; i < kReplayLinesPerTurn && !atEnd && ok; ++i) {
        std::vector<std::string> line;
        if (!lists::ReadCacheLines(config_.cachePath, pos, 1, line, atEnd)) {
            Log(kFn, "Could not seek.", 2);
            ok = false;
            break;
        }
        if (!line.empty() && !batch.empty() && batch.size() + line[0].size() > kReplayBatchLimit) {
            ok = Signal(batch, "Cached message data sent to agent 1.");
            if (ok) replayOffset = batchEnd;
            batch.clear();
            ok = ok && WaitWriter();
        }
        if (!line.empty()) batch += line[0];
        batchEnd = pos;
    }
    // If the wait above failed, the batch holds the line just read, but ok is false: it is not
    // sent and the offset stays before it, so a later turn reads it again.
    if (ok && !batch.empty()) ok = Signal(batch, "Cached message data sent to agent 2.");
    if (ok) replayOffset = batchEnd;
    EndTurn();
    Log(kFn, "local_msdw_event_cache_path_offset = [" + std::to_string(replayOffset) + "]");
    // A turn reads a limited number of lines, so a long file is continued from replayOffset on the
    // next turn.
    if (!ok || !atEnd) {
        replayMark = true;
        return;
    }
    // Reached only when the file was read to its end and every batch was sent; the next cache file
    // is then read from its beginning.
    replayOffset = 0;
    Log(kFn, std::remove(config_.cachePath.c_str()) == 0 ? "Message cache file deleted successfully!"
                                                         : "Could not delete message cache file.");
}

}  // namespace kelvara::devicewatch
