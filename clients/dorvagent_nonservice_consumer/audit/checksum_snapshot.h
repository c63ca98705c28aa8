// Checksum snapshots of the fixed drives and the server's verdicts on them.
//
// A request (10 MD5, 11 SHA-1) reports the agent busy. When the kind's store
// exists the agent first sends its digest and record count (22/23) and walks
// once the server confirms with verdict 0 (20 to 23 in); otherwise it walks at
// once (SHA-1 on the caller's thread, MD5 on a thread of its own). The walk
// sends one batch (14/15) per directory with new executables; executables
// whose checksum is in the store are skipped. Validation messages (18/19)
// judge the reported files: valid ones go into the run's temporary store,
// invalid ones into the invalid file; each judged record leaves the checksum
// list with a verdict record (14 to 17). When the last reported file has been
// judged the temporary store (started as a copy of the store) is sorted and
// becomes the store, whose digest and count go to the server (12/13).
// Percentage requests (24/25) tell how far a walk has come.
//
// One walk at a time: a request that arrives while a walk runs is refused
// with a log line.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include "support/worker_thread.h"

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"
#include "clients/dorvagent_nonservice_consumer/audit/checksum_store.h"

namespace kelvara::agent {

class ChecksumSnapshot {
public:
    ChecksumSnapshot(AuditConfig config, AuditLink link, AuditDate* auditDate);
    ~ChecksumSnapshot();
    ChecksumSnapshot(const ChecksumSnapshot&) = delete;
    ChecksumSnapshot& operator=(const ChecksumSnapshot&) = delete;

    // Message handlers, each with the whole deciphered text.
    void PerformChecksum(const std::string& text);   // 10, 11
    void ConfirmChecksum(const std::string& text);   // 20 to 23
    void ValidateChecksum(const std::string& text);  // 18, 19
    void PercentageRequest(const std::string& text); // 24, 25

    // Waits until a walk running on its own thread has ended.
    void WaitForWalk();
    const ChecksumList& list() const { return list_; }

private:
    struct KindState {
        bool storeExists = false;
        bool invoked = false;
        long recordCount = 0;
        int tempFd = -1;
        int invalidFd = -1;
    };
    struct Request {
        DigestKind kind;
        long sequence;
        int node;
    };

    KindState& State(DigestKind kind) { return kind == DigestKind::Sha1 ? sha1_ : md5_; }
    void PrepareRun(DigestKind kind);
    void CloseRun(DigestKind kind);
    bool StartWalkThread(const Request& request);
    void Walk(const Request& request);
    void SendBatch(const Request& request, const std::string& items, int count);
    void EndRun(DigestKind kind, int node);
    std::string StoreDigest(DigestKind kind) const;

    AuditConfig config_;
    AuditLink link_;
    AuditDate* auditDate_;
    ChecksumList list_;
    std::mutex stateMutex_;  // the kind states, shared by the walk and validation
    KindState sha1_, md5_;
    WorkerThread walkThread_;
    std::atomic<bool> walking_{false};
    std::atomic<bool> complete_{false};   // g_ChecksumIsComplete
    std::atomic<long> total_{0};          // g_ChecksumTotal
    std::mutex nameMutex_;
    std::string lastReported_;            // g_ChecksumFilename
    std::atomic<std::time_t> started_{0};  // g_StartDate / g_StartTime
};

}  // namespace kelvara::agent
