// A stand-in for the agent core: records what the audit publishes and the
// status reports it makes, hands out sequence numbers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"

namespace kelvara_test {

// Callbacks made by Link turn published messages, status reports and audit switches into one list
// in arrival order, which a test drains through Take or Texts. A mutex guards that list, so
// threads may publish while it is drained; the sequence counter is a separate atomic.
struct Published {
    kelvara::agent::AuditTopic topic;
    std::string text;
};

class AuditSink {
public:
    // The callbacks capture this, so the sink must outlive the link and its copies.
    kelvara::agent::AuditLink Link(int nodeId = 17) {
        kelvara::agent::AuditLink link;
        link.publish = [this](kelvara::agent::AuditTopic t, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_);
            messages_.push_back({t, text});
        };
        link.updateStatus = [this](int node, int status) {
            std::lock_guard<std::mutex> lock(m_);
            messages_.push_back({kelvara::agent::AuditTopic::Control,
                                 "STATUS " + std::to_string(node) + " " + std::to_string(status)});
        };
        // Pre-increment returns the new value: from 100 the first call gives 101, which
        // currentSequence then repeats without advancing.
        link.nextSequence = [this] { return ++seq_; };
        link.currentSequence = [this] { return seq_.load(); };
        link.nodeId = [nodeId] { return nodeId; };
        link.setAuditRunning = [this](bool running) {
            std::lock_guard<std::mutex> lock(m_);
            messages_.push_back({kelvara::agent::AuditTopic::Control, running ? "AUDIT ON" : "AUDIT OFF"});
        };
        return link;
    }
    std::vector<Published> Take() {
        std::lock_guard<std::mutex> lock(m_);
        auto out = std::move(messages_);
        // A moved-from vector has unspecified contents; clearing guarantees the next batch starts
        // empty.
        messages_.clear();
        return out;
    }
    // Drains the list as Take does, so a second call sees only later messages; topics are dropped.
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (auto& p : Take()) out.push_back(p.text);
        return out;
    }
    std::atomic<std::uint32_t> seq_{100};

private:
    std::mutex m_;
    std::vector<Published> messages_;
};

}  // namespace kelvara_test
