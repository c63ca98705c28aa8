// The agent's report memory and the report cache files as a start-up finds
// them: what an earlier run put there and whether it reached the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win_types.h"

namespace kelvara {
class SlotChannel;
}

// Names of the report cache files in the work journal.
inline constexpr const char* kEventCacheName = "MSEC";
inline constexpr const char* kBuffCacheName = "MSBUFF";

// Suffix of the work journal's offset names for what was put into the report
// memory but not yet taken ("MSEC" + kSentSuffix).
inline constexpr const char* kSentSuffix = ".sent";

// Start-up: the report memory as an earlier run left it, looked at before
// anything changes it.
struct ReportSlotAtStart {
    bool kept = false;  // the memory outlived the earlier run (a running agent keeps it)
    std::string text;   // its text when first looked at
    plat::DWORD settleMs = 1000;  // how long the writer semaphore is waited for
    std::optional<bool> writerFree;  // once waited for: free, or freed by the agent meanwhile (held by this run since)
};
ReportSlotAtStart ProbeReportSlot(kelvara::SlotChannel& reports, plat::DWORD settleMs = 1000);
// Whether the bytes of a put into the report memory reached the agent: still
// in the memory, or taken by the agent (which alone frees the writer then;
// waited for only when the bytes are not there). When the memory did not
// outlive the earlier run this cannot be told, and the put counts as not
// made.
bool ReportSlotHolds(kelvara::SlotChannel& reports, ReportSlotAtStart& slot, std::uint64_t before, std::uint64_t length,
                     const std::string& checksum);
// A report slot kept alive by a running agent may still be held by an earlier
// sentry that died inside a report turn: when the writer stays taken and no
// text waits for the agent, frees it, and text that was put but never
// signalled is signalled now.
void RecoverReportSlot(kelvara::SlotChannel& reports, ReportSlotAtStart& slot);

