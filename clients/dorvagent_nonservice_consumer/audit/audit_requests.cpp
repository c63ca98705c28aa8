/*
 * Runs the inventory requests and supplies the audit's settings and debug lines.
 * PerformWindowsAudit opens the debug file if the mask asks for one, splits the request into kind,
 * sequence, node and date, reports the agent busy, calls the sections that the kind selects and
 * reports it idle again. DefaultAuditConfig builds the settings for this, and PrintDebugMsg uses
 * their two masks to decide which debug lines reach the product log.
 */
#include "clients/dorvagent_nonservice_consumer/audit/audit_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "clients/dorvagent_nonservice_consumer/audit/hardware_audit.h"
#include "clients/dorvagent_nonservice_consumer/audit/installed_software.h"
#include "lists/list_files.h"
#include "platform/environment.h"
#include "platform/system_info.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";
// Levels are single bits, so a mask switches each one separately: a mask of 9 passes kError and
// kTrace and holds back kInfo.
constexpr int kError = 1, kInfo = 2, kTrace = 8;

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

const char* LevelName(int level) {
    switch (level) {
        case 1: return "ERROR";
        case 2: return "INFO";
        case 4: return "VERBOSE";
        case 8: return "TRACE";
        case 16: return "VERY VERBOSE";
        case 32: return "GORY DETAILS";
        case 64: return "SHOW MESSAGE TYPE";
        default: return "";
    }
}

// The seven levels 1 to 64 add up to 127, the highest mask accepted. An unset or non-numeric
// setting, or one such as 128 or -1, gives 0, which switches the output off.
int MaskFromSetting(const char* v) {
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n >= 1 && n <= 127 ? static_cast<int>(n) : 0;
}

}  // namespace

AuditConfig DefaultAuditConfig(const std::string& installDir) {
    AuditConfig c;
    c.installDir = installDir;
    c.machineRoot = plat::MachineRoot();
    c.ipconfigPath = installDir + "/ipconfig";
    c.systeminfoPath = installDir + "/systeminfo";
    c.debugToFile = MaskFromSetting(KELVARA_SETTING("QPX_QPX_LOG_DEBUG_LEVEL"));
    c.debugToScreen = MaskFromSetting(KELVARA_SETTING("QPX_STDOUT_DEBUG_LEVEL"));
    return c;
}

// While the file is open, the line with level name and text is written whatever the mask says; the
// mask decides only about the lines after it. With debugToFile 72 (8 and 64), level 8 and text
// "x", the log gets "TRACE, x", then the function's name, then ": TRACE, x".
void PrintDebugMsg(const AuditConfig& config, bool debugFileOpen, const char* function, int level,
                   const std::string& text) {
    const std::string name = LevelName(level);
    if (debugFileOpen) {
        if (level == 32 && (config.debugToFile & 32)) ItUpdateQPXLog(kSource, "PrintDebugMsg", "msg type =", QPX_LOG_DEBUG);
        ItUpdateQPXLog_no_tag((name + ", " + text).c_str(), 0, QPX_LOG_DEBUG);
        if (config.debugToFile & level) {
            ItUpdateQPXLog(kSource, "PrintDebugMsg", function, QPX_LOG_DEBUG);
            const std::string tail = ": " + ((config.debugToFile & 64) ? name + ", " : "") + text;
            ItUpdateQPXLog_no_tag(tail.c_str(), 0, QPX_LOG_DEBUG);
        }
    }
    // Independent of debugFileOpen, so a failure to open the debug file can still be reported
    // through this mask.
    if (config.debugToScreen & level) {
        ItUpdateQPXLog(kSource, "PrintDebugMsg", "", QPX_LOG_DEBUG);
        const std::string tail =
            std::string(function) + ": " + ((config.debugToScreen & 64) ? name + ", " : "") + text;
        ItUpdateQPXLog_no_tag(tail.c_str(), 0, QPX_LOG_DEBUG);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

AuditOutcome WindowsAudit::PerformWindowsAudit(const std::string& text) {
    int debugFd = -1;
    const std::string debugName = config_.installDir + "/qpxAudit.log";
    if (config_.debugToFile > 0) {
        // O_TRUNC starts the file afresh for each request. O_NOFOLLOW makes the open fail when the
        // name is a link, which then ends in DebugFileFailed.
        debugFd = open(debugName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (debugFd < 0) {
            Log("PerformWindowsAudit", "Could not open debug file '" + debugName + "'.", QPX_LOG_ERROR);
            PrintDebugMsg(config_, false, "PerformWindowsAudit", kError, "Could not open debug file '" + debugName + "'.");
            return AuditOutcome::DebugFileFailed;
        }
        PrintDebugMsg(config_, true, "PerformWindowsAudit", kTrace, "ENTERING function 'PerformWindowsAudit'.");
        PrintDebugMsg(config_, true, "PerformWindowsAudit", kInfo,
                      "The log file '" + debugName + "' was opened to store output.");
    }
    const auto fields = lists::SplitFields(text);
    // A missing or non-numeric field reads as 0. An empty request therefore has kind 0, which
    // matches no case and runs all sections.
    auto number = [&](std::size_t i) {
        return i < fields.size() ? std::strtol(std::string(fields[i]).c_str(), nullptr, 10) : 0L;
    };
    const int kind = static_cast<int>(number(0));
    const long seq = number(1);
    const int node = static_cast<int>(number(2));
    // A request without a date keeps the one set before.
    if (fields.size() > 3) date_->set(std::string(fields[3]));
    link_.updateStatus(node, kAgentStatusBusy);

    // Built after the date was set, so that the sections get this request's date.
    AuditContext ctx{config_, link_, inv_, sysinfo_, date_->get(), debugFd >= 0};
    // The sections run only if the system information could be fetched, but the table is released
    // either way, so it does not carry over into the next request.
    auto withSystemInfo = [&](auto&& sections) {
        if (GetDOSSystemInfo(config_, &sysinfo_)) sections();
        FreeDOSSystemInfo(&sysinfo_);
    };
    switch (kind) {
        case 33:
            Log("PerformWindowsAudit", "software_info");
            GetWindowsInstalledSoftware(seq, node, ctx);
            break;
        case 34:
            Log("PerformWindowsAudit", "os_info");
            withSystemInfo([&] { GetWindowsOSVersionInfo(seq, node, ctx); });
            break;
        case 35:
            Log("PerformWindowsAudit", "bios_info");
            GetWindowsBiosInfo(seq, node, ctx);
            break;
        case 36:
            Log("PerformWindowsAudit", "hardware_info");
            withSystemInfo([&] { GetWindowsHardwareInfo(seq, node, ctx); });
            break;
        case 65:
            Log("PerformWindowsAudit", "mac_info");
            GetWindowsMacInfo(seq, node, config_, link_, ctx.date);
            break;
        // Kind 37 has no case of its own and lands here. One fetch of the system information
        // serves both the OS and the hardware section; if it fails, those two are skipped and the
        // MAC, BIOS and software sections still run.
        default:
            Log("PerformWindowsAudit", "default");
            GetWindowsMacInfo(seq, node, config_, link_, ctx.date);
            withSystemInfo([&] {
                Log("PerformWindowsAudit", "GetWindowsOSVersionInfo(InternalSeqNbr, NodeId);");
                GetWindowsOSVersionInfo(seq, node, ctx);
                Log("PerformWindowsAudit", "GetWindowsHardwareInfo(InternalSeqNbr, NodeId);");
                GetWindowsHardwareInfo(seq, node, ctx);
            });
            Log("PerformWindowsAudit", "GetWindowsBiosInfo(InternalSeqNbr, NodeId);");
            GetWindowsBiosInfo(seq, node, ctx);
            Log("PerformWindowsAudit", "GetWindowsInstalledSoftware(InternalSeqNbr, NodeId);");
            GetWindowsInstalledSoftware(seq, node, ctx);
            break;
    }
    // Sent whatever the sections achieved, since their success is not looked at; otherwise the
    // node would stay reported as busy.
    link_.updateStatus(node, kAgentStatusOk);
    if (debugFd >= 0) {
        PrintDebugMsg(config_, true, "PerformWindowsAudit", kTrace, "Closing debug file. Leaving function.");
        if (close(debugFd) != 0) Log("PerformWindowsAudit", "Log file was not closed");
    }
    return AuditOutcome::Done;
}

// The qualified name is needed: a plain OsRequest would find this member function and not the free
// one.
void WindowsAudit::OsRequest() { kelvara::agent::OsRequest(link_, config_.machineRoot); }

}  // namespace kelvara::agent
