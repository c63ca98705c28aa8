// The operating system (34), BIOS (35) and hardware (36) answers of the
// audit, the processor and drive parts of the hardware text, and the answer
// to OS_REQUEST (78). Values come from the system information table, the
// registry walk and the drive table.
#pragma once

#include <string>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"
#include "clients/dorvagent_nonservice_consumer/audit/registry_walk.h"
#include "clients/dorvagent_nonservice_consumer/audit/system_information.h"

namespace kelvara::agent {

// What every section works with during one audit.
struct AuditContext {
    const AuditConfig& config;
    const AuditLink& link;
    Inventory& inv;
    SystemInfoTable& sysinfo;
    std::string date;  // the audit date the answers carry
    bool debugFileOpen = false;
};

int GetWindowsOSVersionInfo(long sequence, int node, AuditContext& ctx);
int GetWindowsBiosInfo(long sequence, int node, AuditContext& ctx);
void GetWindowsHardwareInfo(long sequence, int node, AuditContext& ctx);
// "|" name "|" type of the processor.
std::string GetWindowsProcessorInfo(AuditContext& ctx);
// "|" count, then per drive "|root|type|total|free" (sizes only when known).
std::string GetWindowsDriveInfo();
// "(GMT+05:30) ..." gives "+05.50"; no offset gives "".
std::string ConvertTimeZone(const std::string& value);
// Sends OS_RESPONSE (78) with the version of the machine at root.
void OsRequest(const AuditLink& link, const std::string& machineRoot);

}  // namespace kelvara::agent
