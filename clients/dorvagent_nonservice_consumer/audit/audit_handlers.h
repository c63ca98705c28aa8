// Plugs the audit into the agent's dispatcher: the checksum snapshot types
// (10, 11, 18 to 25), directory checksums (47), the inventory requests (33 to
// 37, 65) and OS_REQUEST (77). The audit answers through the agent's
// publishing, status message and sequence counter; while a SHA-1 snapshot or
// an inventory runs, the audit-running flag is set and the three protection
// programs are not enabled.
#pragma once

#include <functional>
#include <string>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"

namespace kelvara::agent {

struct AuditServices {
    // Ends the agent (the audit's debug file could not be created).
    std::function<void(int code)> exitAgent;
};

// The AuditLink of the running agent.
AuditLink AgentAuditLink();

// Registers the handlers; the audit objects live for the rest of the process.
void RegisterAuditHandlers(Dispatcher& d, const AuditConfig& config, AuditServices services);

}  // namespace kelvara::agent
