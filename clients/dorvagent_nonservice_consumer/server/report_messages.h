// Turning the report text of the protection programs into the agent's
// messages to the server: -5 (MALWARE_SENTRY_DATA) for the Zezizav Azorov's
// fixed-drive records and the Device Watch's drive records, 60
// (MALWARE_BLOCKER_DATA) for the Malware Blocker's blocked processes, and the
// notices. Each builder returns the clear texts in order; the sequence
// numbers come from the session as each text is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::agent {

struct ReportContext {
    int node = -1;
    std::string now;  // the turn's time stamp
};

// A report path as folder and file name: split at "/" into at most 256
// non-empty parts, invalid bytes written as "<XX>", the record escaping
// applied. An absolute path keeps its leading "/" in the folder. False when
// the folder passes 512 or the name 255 characters.
struct SplitPath {
    std::string folder;
    std::string file;
};
bool SplitReportPath(std::string_view path, SplitPath& out);

std::vector<std::string> SentryReportMessages(std::string_view copy, const ReportContext& ctx);
std::vector<std::string> DeviceWatchReportMessages(std::string_view copy, const ReportContext& ctx);
std::vector<std::string> BlockerReportMessages(std::string_view copy, const ReportContext& ctx);

// Notices: the Zezizav Azorov or the Device Watch disabled ("NONE"), the
// Zezizav Azorov's read failure, the Malware Blocker disabled.
std::string SentryDisabledNotice(const ReportContext& ctx, bool readFailure);
std::string BlockerDisabledNotice(const ReportContext& ctx);

}  // namespace kelvara::agent
