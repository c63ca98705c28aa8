// What the audit needs of the agent core, and the audit's settings.
//
// The audit handlers are called by the server message dispatcher with the
// deciphered message text; they answer through AuditLink, which enciphers and
// publishes the clear text on the named topic of the node, reports the agent's
// status and hands out sequence numbers. Publishing may be called from the
// snapshot thread as well as the main thread; the core serialises it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kelvara::agent {

enum class AuditTopic {
    Control,      // N"dorvAgentSub"
    Checksum,     // N"dorvChecksum"
    PctComplete,  // N"PctCompleteSub"
};

inline constexpr int kAgentStatusOk = 1;
inline constexpr int kAgentStatusBusy = 4;

struct AuditLink {
    // Enciphers and publishes one clear message text.
    std::function<void(AuditTopic, const std::string&)> publish;
    // The status message (type -1) with this node field and status.
    std::function<void(int nodeId, int status)> updateStatus;
    // g_InternalSequenceNumber: advance by one and return the new value / return it as is.
    std::function<std::uint32_t()> nextSequence;
    std::function<std::uint32_t()> currentSequence;
    // g_NodeId, set by the server's registration answer.
    std::function<int()> nodeId;
    // g_AuditRunning and the three protection programs' enable flags:
    // true = audit running, programs not enabled; false = the reverse.
    std::function<void(bool)> setAuditRunning;
};

struct AuditPauses {
    unsigned adaptersMs = 1000;      // after the adapters answer
    unsigned softwareMs = 200;       // after each installed-software and MUI cache answer
    unsigned productBatchMs = 25000; // after each installer products batch
};

struct AuditConfig {
    std::string installDir = ".";        // the checksum stores live here
    std::string machineRoot = "/";       // root of the Linux sources the inventory reads
    std::string ipconfigPath;            // absolute path of our "ipconfig"
    std::string systeminfoPath;          // absolute path of our "systeminfo"
    unsigned hashThreads = 0;            // 0: by the machine's processors
    AuditPauses pauses;
    int debugToFile = 0;                 // DEBUG_TO_FILE mask
    int debugToScreen = 0;               // DEBUG_TO_SCREEN mask
};

// g_AuditSnapshotDate: the agent's start date and time until an audit request
// brings its own; read by the snapshot thread, so it locks itself.
class AuditDate {
public:
    explicit AuditDate(std::string initial = "") : text_(std::move(initial)) {}
    std::string get() const {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }
    // Keeps at most 19 characters.
    void set(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        text_ = text.substr(0, 19);
    }

private:
    mutable std::mutex m_;
    std::string text_;
};

// The settings of the running agent: tools beside it in installDir, the real
// machine (or $KELVARA_MACHINE_ROOT), debug masks from the environment.
AuditConfig DefaultAuditConfig(const std::string& installDir);

}  // namespace kelvara::agent
