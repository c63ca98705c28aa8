// The audit requests AUDIT_GET_SOFTWARE_INFO (33), _OS_INFO (34),
// _BIOS_INFO (35), _HARDWARE_INFO (36), _ALL_INFO (37) and _MAC_INFO (65):
// the request's date becomes the audit date, the agent reports itself busy,
// runs the sections the kind names (any other kind runs them all), and
// reports itself idle again. Also OS_REQUEST (77).
#pragma once

#include <string>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"
#include "clients/dorvagent_nonservice_consumer/audit/registry_walk.h"
#include "clients/dorvagent_nonservice_consumer/audit/system_information.h"

namespace kelvara::agent {

enum class AuditOutcome { Done, DebugFileFailed };

class WindowsAudit {
public:
    WindowsAudit(AuditConfig config, AuditLink link, AuditDate* auditDate)
        : config_(std::move(config)), link_(std::move(link)), date_(auditDate) {}

    // The whole deciphered request: kind, sequence number, node number, date.
    // DebugFileFailed: the debug file could not be created; nothing was sent
    // and the agent ends.
    AuditOutcome PerformWindowsAudit(const std::string& text);
    void OsRequest();

private:
    AuditConfig config_;
    AuditLink link_;
    AuditDate* date_;
    Inventory inv_;
    SystemInfoTable sysinfo_;
};

// The audit's debug lines: written to the product log by the masks
// DEBUG_TO_FILE (while the debug file is open) and DEBUG_TO_SCREEN.
void PrintDebugMsg(const AuditConfig& config, bool debugFileOpen, const char* function, int level,
                   const std::string& text);

}  // namespace kelvara::agent
