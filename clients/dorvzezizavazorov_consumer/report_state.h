// What the delivery of report records to the agent keeps between turns
// (agent_reports.h): the pending buffer and the replays of the report cache
// files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvara::zezizav {

struct ReportState {
    // Pending buffer: escaped records, each followed by "END_MSG|".
    std::string pending;
    int pendingFlag = 0;
    // Journal numbers of the records in the pending buffer.
    std::vector<std::uint64_t> pendingSeqs;
    // Replay state of "./MSEC.txt" and "./MSBUFF.txt".
    int replayPending = 0;
    std::uint64_t eventCacheOffset = 0;
    std::uint64_t buffCacheOffset = 0;
    // This run holds the report writer semaphore.
    bool writerHeld = false;
};

}  // namespace kelvara::zezizav
