// Delivery of the sentry's report records to the agent. A record goes into
// the agent's report memory only in a report turn: connected, the agent busy
// mutex free at once (released again at once) and the report writer
// semaphore free at once. Otherwise records wait in the pending buffer, whose
// overflow goes to "./MSBUFF.txt"; while no agent is linked they go to
// "./MSEC.txt". Both files are replayed to the agent in later report turns.
#pragma once

namespace kelvara {
class SlotChannel;
}
namespace kelvara::zezizav {
struct ReportState;
}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/report_slot.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "platform/win_types.h"
#include "support/record_path.h"

// Report text escaping: kelvara::EscapeRecordText.
using kelvara::EscapeRecordText;

// The report turn test; on true the caller holds the report writer semaphore
// and must end with WriteReportBatch or EndReportTurn.
bool BeginReportTurn(SentryContext& ctx);
// Appends one batch to the report memory and signals the agent (the writer
// semaphore is then the agent's to give back). False, with nothing written,
// when the memory cannot take it. seqs: the batch's records in the work
// journal, placed there together with the put.
bool WriteReportBatch(SentryContext& ctx, const std::string& text, const char* logText,
                      const std::vector<std::uint64_t>& seqs);
// Takes the writer semaphore again for a further batch in the same turn.
// Waits while the agent is linked and reading; false when the agent is gone
// or a stop was requested, so a dead agent never freezes the loop.
bool WaitReportWriter(SentryContext& ctx);
// Gives the writer semaphore back when nothing was written.
void EndReportTurn(SentryContext& ctx);
// Adds one escaped record to the pending buffer (moving the buffer to
// "./MSBUFF.txt" first when it would pass 9,999 bytes). A batch-close record
// goes to "./MSBUFF.txt" at once when that file exists.
// seqs: the records' work journal numbers, settled once the buffer is placed.
void AddToPendingBuffer(SentryContext& ctx, const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                        bool batchClose = false);
// Appends lines (escaped records) to "./MSEC.txt" in one append; seqs: their
// records in the work journal, placed there together with the append.
void AppendToStandAloneCache(SentryContext& ctx, const std::vector<std::string>& lines,
                             const std::vector<std::uint64_t>& seqs);
// Saves a non-empty pending buffer into "./MSEC.txt" and empties it.
void SavePendingBufferToStandAloneCache(SentryContext& ctx);

// Steps of the main loop turn.
void StepReplayEventCache(SentryContext& ctx);  // "./MSEC.txt"
void SendReadFailNotice(SentryContext& ctx);    // the drives can no longer be watched
void StepDeliverPending(SentryContext& ctx);    // the pending buffer
void StepReplayBuffCache(SentryContext& ctx);   // "./MSBUFF.txt"
// Connected steps: deliver a non-empty pending buffer inside a report turn (the
// writer semaphore is held); true when the writer is held again afterwards.
bool DeliverPendingFirst(SentryContext& ctx, const char* logText, const char* sentText);

// An unfinished replay of either cache file.
bool ReplayUnfinished(const kelvara::zezizav::ReportState& reports);
