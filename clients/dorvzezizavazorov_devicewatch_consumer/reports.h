// Delivery of drive records to the agent. Every record first joins the
// pending text; in a report turn (agent linked, its busy mutex free at once
// and the report writer semaphore free at once) the pending text is
// appended to the report slot, in pieces that fit, each signalled to the
// agent. Nothing already in the slot is overwritten: the agent takes it all.
// While the agent is busy records stay pending; at the cap, on the loss of
// the agent, while none is linked and at shutdown they go to "MSDWEC.txt"
// (one line each, CR LF), which is sent to the agent a few lines per turn once
// it is linked and free, and removed when all of it was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"

namespace kelvara::devicewatch {

inline constexpr std::size_t kPendingCap = 499900;
inline constexpr int kReplayLinesPerTurn = 3;
inline constexpr std::size_t kReplayBatchLimit = 9999;

class ReportDesk {
public:
    ReportDesk(const Config& config, AgentLink& agent, SlotChannel& slot)
        : config_(config), agent_(agent), slot_(slot) {}

    // A record found by the poll joins the pending text (spilling the older
    // ones to the cache file first when the cap would be passed).
    void Add(const DriveRecord& record);
    // The report turn: sends what is pending in a report turn, keeps it while
    // the agent is busy, writes it to the cache file while no agent is linked.
    void ReportTurn(bool listCopyInProgress);
    // The cache replay: up to 3 lines per turn while the replay mark is set.
    void ReplayTurn();
    // Pending text -> cache file (link loss, stand-alone, shutdown).
    void SpillPending();
    // On the loss of the agent: text it was signalled but never took comes
    // back out of the report slot, ahead of what is pending.
    void Reclaim();

    bool replayMark = false;
    std::uint64_t replayOffset = 0;
    std::size_t pendingBytes() const { return pendingBytes_; }
    std::size_t spilledRecords() const { return spilled_; }

private:
    bool BeginTurn();
    bool Signal(const std::string& text, const char* logText);
    bool WaitWriter();
    void EndTurn();

    const Config& config_;
    AgentLink& agent_;
    SlotChannel& slot_;
    std::deque<std::string> pending_;  // g_output_to_send: record texts, oldest first
    std::size_t pendingBytes_ = 0;
    std::size_t spilled_ = 0;
    bool gatheredWhileBusy_ = false;  // the pending mark
    bool writerHeld_ = false;
};

}  // namespace kelvara::devicewatch
