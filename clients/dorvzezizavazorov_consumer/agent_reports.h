// Delivery of the sentry's report records to the agent. A record goes into
// the agent's report memory only in a report turn: connected, the agent busy
// mutex free at once (released again at once) and the report writer
// semaphore free at once. Otherwise records wait in the pending buffer, whose
// overflow goes to "./MSBUFF.txt"; while no agent is linked they go to
// "./MSEC.txt". Both files are replayed to the agent in later report turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/report_slot.h"
#include "clients/dorvzezizavazorov_consumer/report_state.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "component_links/agent_link.h"
#include "support/record_path.h"

// Report text escaping: kelvara::EscapeRecordText.
using kelvara::EscapeRecordText;

// What the delivery is handed.
struct AgentReportLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    kelvara::SlotChannel& slot;  // the agent's report memory
    // Shared with the main loop, which asks for replays, and the decision.
    kelvara::zezizav::ReportState& state;
    kelvara::sentry::WorkJournal& journal;
    HandOffCounts& pendingCounts;  // what went through the pending buffer
    const std::atomic<int>& connected;
    kelvara::AgentLink& agent;
    // The agent replaces the list: the pending buffer waits.
    std::function<bool()> copyInProgress;
};

class AgentReports {
public:
    explicit AgentReports(AgentReportLinks links) : links_(std::move(links)) {}
    AgentReports(const AgentReports&) = delete;
    AgentReports& operator=(const AgentReports&) = delete;

    // The report turn test; on true the caller holds the report writer
    // semaphore and must end with WriteBatch or EndTurn.
    bool BeginTurn();
    // Appends one batch to the report memory and signals the agent (the
    // writer semaphore is then the agent's to give back). False, with nothing
    // written, when the memory cannot take it. seqs: the batch's records in
    // the work journal, placed there together with the put.
    bool WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs);
    // Takes the writer semaphore again for a further batch in the same turn.
    // Waits while the agent is linked and reading; false when the agent is
    // gone or a stop was requested, so a dead agent never freezes the loop.
    bool WaitWriter();
    // Gives the writer semaphore back when nothing was written.
    void EndTurn();
    // Adds one escaped record to the pending buffer (moving the buffer to
    // "./MSBUFF.txt" first when it would pass 9,999 bytes). A batch-close
    // record goes to "./MSBUFF.txt" at once when that file exists.
    // seqs: the records' work journal numbers, settled once the buffer is placed.
    void AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                      bool batchClose = false);
    // Appends lines (escaped records) to "./MSEC.txt" in one append; seqs:
    // their records in the work journal, placed there together with the append.
    void AppendToStandAloneCache(const std::vector<std::string>& lines, const std::vector<std::uint64_t>& seqs);
    // Saves a non-empty pending buffer into "./MSEC.txt" and empties it.
    void SavePendingToStandAloneCache();

    // Steps of the main loop turn.
    void StepReplayEventCache();  // "./MSEC.txt"
    void StepDeliverPending();    // the pending buffer
    void StepReplayBuffCache();   // "./MSBUFF.txt"
    // Connected steps: deliver a non-empty pending buffer inside a report
    // turn (the writer semaphore is held); true when the writer is held again
    // afterwards.
    bool DeliverPendingFirst(const char* logText, const char* sentText);

    // An unfinished replay of either cache file.
    bool ReplayUnfinished() const;

private:
    void PendingPlaced();
    const char* OffsetName(const std::uint64_t& offset) const;
    void NoteOffset(const std::uint64_t& offset);
    void NoteSent(const std::uint64_t& offset, std::uint64_t sent);
    bool AgentBusy();
    bool AppendToReportCache(const std::string& path, const char* name, const std::vector<std::string>& lines,
                             const std::vector<std::uint64_t>& seqs);
    bool PutReportBatch(const std::string& text, const char* logText, const std::string& effect);
    bool ReplayCacheFile(const std::string& path, std::uint64_t& offset, const char* fullText, const char* restText);

    AgentReportLinks links_;
};
