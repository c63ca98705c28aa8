// The system information capture and the network adapters answer. Our own
// "systeminfo /fo CSV" is run by absolute path with an argument list (never
// through a shell); its header row and data row fill a table of up to 32
// labelled columns, and the list-valued columns ("Processor(s)",
// "NetWork Card(s)") are split into sub-records. "ipconfig /all" gives the
// physical address of every adapter for answer 65.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"
#include "clients/dorvagent_nonservice_consumer/audit/audit_text.h"

namespace kelvara::agent {

enum class RecordType { Regular = 0, IpAddress = 1 };

struct ExtendedInfo {
    std::string label;
    std::string data;
    int recordNum = 0;
    RecordType recordType = RecordType::Regular;
};

struct SysInfoLine {
    std::string label;
    std::string data;
    int numRecords = 0;
    std::vector<ExtendedInfo> moreData;
};

inline constexpr int kSysInfoColumns = 32;

// g_sysinfo: entries beyond the last column of a capture keep what an
// earlier capture left there.
struct SystemInfoTable {
    std::array<SysInfoLine, kSysInfoColumns> lines;
    long fileSize = 0;  // characters the last capture read
};

// Parses the tool's CSV text into the table (the capture's steps after the run).
void ParseSystemInfo(const std::string& text, SystemInfoTable* table);
// Runs the tool and parses its output; false when the tool does not exist.
bool GetDOSSystemInfo(const AuditConfig& config, SystemInfoTable* table);
// Drops the sub-records of every column.
void FreeDOSSystemInfo(SystemInfoTable* table);

// Accepted physical addresses of "ipconfig /all" output, upper case, in order.
std::vector<std::string> AdapterAddresses(const std::string& output);
// Sends answer 65 and pauses; returns 1.
int GetWindowsMacInfo(long sequence, int node, const AuditConfig& config, const AuditLink& link,
                      const std::string& auditDate);

}  // namespace kelvara::agent
