// Where the sentry's records go, for the stages that make them: to the agent
// (in a report turn, else the pending buffer or the stand-alone cache), to
// the Malware Blocker and to the desktop program. Built where the sentry is,
// from those links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One record for the Malware Blocker.
struct BlockerRecord {
    std::string path;  // as records write it
    std::string checksum;
};

class ReportSink {
public:
    virtual ~ReportSink() = default;

    // To the agent (agent_reports.h says how).
    // A replay of either report cache file is unfinished.
    virtual bool ReplayUnfinished() const = 0;
    // A replay of the stand-alone cache is unfinished (the Blocker's records wait behind it).
    virtual bool StandAloneReplayUnfinished() const = 0;
    // On true the caller holds the report writer and ends with WriteBatch or EndTurn.
    virtual bool BeginTurn() = 0;
    virtual bool WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) = 0;
    virtual bool WaitWriter() = 0;
    virtual void EndTurn() = 0;
    // Delivers a waiting pending buffer inside a turn; true when the writer is held again.
    virtual bool DeliverPendingFirst(const char* logText, const char* sentText) = 0;
    virtual void AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                              bool batchClose = false) = 0;
    virtual void AppendToStandAloneCache(const std::vector<std::string>& lines,
                                         const std::vector<std::uint64_t>& seqs) = 0;
    virtual void SavePendingToStandAloneCache() = 0;

    // To the Malware Blocker: records, and the desktop program's messages it relays.
    virtual void ToBlocker(const std::vector<BlockerRecord>& records) = 0;
    virtual void ToBlockerDesktop(const std::string& message) = 0;

    // To the desktop program.
    virtual void ToDesktop(const std::string& message) = 0;
};
