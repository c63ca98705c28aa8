/*
 * Connects the server's audit message types with the objects that answer them.
 * RegisterAuditHandlers builds one Audit, which holds the date, the snapshot and the inventory,
 * and registers lambdas that pass the message text on to it. AgentAuditLink gives both objects
 * their way back to the server and the session. SetAuditRunning switches the audit flag and the
 * components' enable flags together, so the two stay opposite.
 */
#include "clients/dorvagent_nonservice_consumer/audit/audit_handlers.h"

#include <ctime>
#include <memory>

#include "clients/dorvagent_nonservice_consumer/audit/audit_requests.h"
#include "clients/dorvagent_nonservice_consumer/audit/checksum_snapshot.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "clients/dorvagent_nonservice_consumer/audit/directory_checksums.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

// The agent's start date and time: the audit date until a request brings one.
std::string StartDate() {
    const std::time_t now = std::time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// The member order matters. snapshot and inventory keep the address of date, so date is declared
// before them and destroyed after them, when the snapshot's destructor has dealt with its walk
// thread.
struct Audit {
    Audit(const AuditConfig& config, AuditServices s)
        : date(StartDate()), services(std::move(s)), snapshot(config, AgentAuditLink(), &date),
          inventory(config, AgentAuditLink(), &date) {}
    AuditDate date;
    AuditServices services;
    ChecksumSnapshot snapshot;
    WindowsAudit inventory;
};

std::unique_ptr<Audit> g_audit;

PubTopic Topic(AuditTopic t) {
    switch (t) {
        case AuditTopic::Checksum: return PubTopic::Checksum;
        case AuditTopic::PctComplete: return PubTopic::PctComplete;
        default: return PubTopic::Control;
    }
}

void SetAuditRunning(bool running) {
    Session().auditRunning = running ? 1 : 0;
    for (Component c : kAllComponents) LinkState(c).enabled = running ? 0 : 1;
}

}  // namespace

AuditLink AgentAuditLink() {
    AuditLink link;
    link.publish = [](AuditTopic t, const std::string& text) { PublishMessage(Topic(t), text); };
    link.updateStatus = [](int node, int status) { UpdateAgentStatus(node, static_cast<AgentStatus>(status)); };
    link.nextSequence = [] { return Session().NextSequence(); };
    link.currentSequence = [] { return Session().internalSequence.load(); };
    // Read at each call and not captured, so a node number that arrives after registration is
    // still seen.
    link.nodeId = [] { return Session().nodeId.load(); };
    link.setAuditRunning = SetAuditRunning;
    return link;
}

// Meant to be called once: the lambdas hold the raw address of the Audit, and a second call would
// destroy the object that the earlier ones point to.
void RegisterAuditHandlers(Dispatcher& d, const AuditConfig& config, AuditServices services) {
    g_audit = std::make_unique<Audit>(config, std::move(services));
    Audit* a = g_audit.get();
    d.Register(10, [a](const ServerMessage& m) { a->snapshot.PerformChecksum(m.text()); });
    d.Register(11, [a](const ServerMessage& m) {
        // Not cleared here, because the walk may first wait for the server's confirmation. The
        // snapshot clears it when the walk ends or the confirmation is refused.
        SetAuditRunning(true);
        a->snapshot.PerformChecksum(m.text());
    });
    for (int type : {18, 19}) d.Register(type, [a](const ServerMessage& m) { a->snapshot.ValidateChecksum(m.text()); });
    for (int type : {20, 21, 22, 23})
        d.Register(type, [a](const ServerMessage& m) { a->snapshot.ConfirmChecksum(m.text()); });
    for (int type : {24, 25})
        d.Register(type, [a](const ServerMessage& m) { a->snapshot.PercentageRequest(m.text()); });
    d.Register(47, [](const ServerMessage& m) { ComputeChecksumsAgent(m.text(), AgentAuditLink()); });
    for (int type : {33, 34, 35, 36, 37, 65})
        d.Register(type, [a](const ServerMessage& m) {
            SetAuditRunning(true);
            const AuditOutcome outcome = a->inventory.PerformWindowsAudit(m.text());
            // The inventory runs to its end inside the handler, so the flag can be cleared right
            // here, and it is cleared before a possible exit.
            SetAuditRunning(false);
            if (outcome == AuditOutcome::DebugFileFailed && a->services.exitAgent) a->services.exitAgent(1);
        });
    d.Register(77, [a](const ServerMessage&) { a->inventory.OsRequest(); });
}

}  // namespace kelvara::agent
