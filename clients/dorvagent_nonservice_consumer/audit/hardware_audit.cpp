/*
 * Builds the operating system, BIOS and hardware answers of an audit and the separate reply to a
 * version request. The audit answers read the system information lines and registry walks into
 * shared structures, join the values with "|" in a fixed order and hand them to one sending
 * helper. The hardware answer also appends text from the processor and drive functions, so the
 * order of the appends is the message format. The version reply bypasses that helper and reads the
 * kernel and distribution details directly.
 */
#include "clients/dorvagent_nonservice_consumer/audit/hardware_audit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clients/dorvagent_nonservice_consumer/audit/audit_requests.h"
#include "platform/drives.h"
#include "platform/system_info.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// Limits a value to 259 bytes; a shorter one is returned whole.
std::string Cut(const std::string& s) { return s.size() > 259 ? s.substr(0, 259) : s; }

// Holds the hardware values between reading and sending. The order of the members has no effect on
// the message, which GetWindowsHardwareInfo joins by name.
struct HardwareInfo {
    std::string hostName, registeredOwner, registeredOrganiz, systemUpTime, systemManufacturer, systemModel,
        systemType, systemDirectory, bootDevice, processors, systemLocale, inputLocale, timeZone, physMemTotal,
        physMemAvail, virtMemMax, virtMemAvail, virtMemInUse, pageFileLocation, domain, logonServer;
};

// g_hardwareInfo: a field no source sets keeps its earlier value.
HardwareInfo g_hardwareInfo;

void Walk(SearchKind kind, const std::string& path, const std::string& start, std::vector<std::string> names,
          Inventory* inv) {
    RegistrySearch search{kind, start, std::move(names)};
    std::string p = path;
    RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, p, "", search, inv);
}

// Gives the audit answers one frame: head, body, date. Only the body has its slashes changed, and
// the traced text is the very string that is published. The length in the trace is that of the
// whole text, head and date included.
void Send(const AuditContext& ctx, const char* function, int type, int section, long seq, int node,
          const std::string& body, const char* what) {
    const std::string text = AnswerHead(type, seq, node, section) + "|" + ForwardSlashes(body) + "|" + ctx.date;
    PrintDebugMsg(ctx.config, ctx.debugFileOpen, function, 2,
                  std::string("\nMessage to ZRM (") + what + "): length = " + std::to_string(text.size()) + " [" + text + "]");
    ctx.link.publish(AuditTopic::Control, text);
}

// The platform's processor type code of an architecture, and its name.
const char* ProcessorTypeName(const std::string& machine) {
    if (machine == "i386") return "Intel 386";
    if (machine == "i486") return "Intel 486";
    if (machine == "i586" || machine == "i686") return "Intel Pentium 586";
    if (machine == "ia64") return "Intel IA64 2200";
    // rfind with position 0 is a prefix test, so "mips64" matches as well. The other names must
    // match exactly, and a machine such as "x86_64" ends up as "unknown".
    if (machine.rfind("mips", 0) == 0) return "MIPS 4000";
    if (machine == "alpha") return "Alpha 21064";
    return "unknown";
}

}  // namespace

// Turns an hour and minute offset into decimal hours by editing characters in place. For
// "(GMT+05:30) X" the text after "GMT" is cut at ")" to "+05:30", the colon becomes a point, and
// "30" becomes "50", giving "+05.50".
std::string ConvertTimeZone(const std::string& value) {
    const std::string head = value.substr(0, 50);
    const auto gmt = head.find("GMT");
    if (gmt == std::string::npos) return "";
    std::string work = head.substr(gmt + 3);
    work = work.substr(0, work.find(')'));
    work = work.substr(0, 6);
    // "(GMT) X" has nothing between "GMT" and ")", so zero offset also gives an empty string.
    if (work.empty()) return "";
    if (work.size() >= 4) work[3] = '.';
    if (work.size() >= 6) {
        const std::string minutes = work.substr(4, 2);
        // Only the tens digit needs changing, since the 5 or 0 after it is already right: 15
        // becomes 25, 30 becomes 50 and 45 becomes 75. Other minutes, such as "00", stay as they
        // are.
        if (minutes == "15") work[4] = '2';
        else if (minutes == "30") work[4] = '5';
        else if (minutes == "45") work[4] = '7';
    }
    return work;
}

int GetWindowsOSVersionInfo(long seq, int node, AuditContext& ctx) {
    OsInfo& os = ctx.inv.os;
    ctx.inv.sysinfoFileSize = ctx.sysinfo.fileSize;
    if (ctx.sysinfo.fileSize > 0) {
        for (const auto& line : ctx.sysinfo.lines) {
            // Labels are compared by prefix, so text after the name does not matter. When several
            // lines match, the last one wins.
            if (line.label.rfind("OS Name", 0) == 0) os.productName = Cut(line.data);
            if (line.label.rfind("OS Version", 0) == 0) os.productVersion = Cut(line.data);
            if (line.label.rfind("Product ID", 0) == 0) os.productID = Cut(line.data);
            if (line.label.rfind("Windows Directory", 0) == 0) os.windowsDirectory = Cut(line.data);
        }
    }
    const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // With a system information table only the build lab is asked of the registry, because the
    // loop above has taken the other values from the table. Without one the registry is asked for
    // them all.
    RegistrySearch search{SearchKind::Os, key,
                          ctx.sysinfo.fileSize > 0
                              ? std::vector<std::string>{"BuildLab"}
                              : std::vector<std::string>{"CurrentVersion", "BuildLab", "SystemRoot", "ProductId",
                                                         "ProductName"}};
    std::string path = key;
    const int rc = RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, path, "", search, &ctx.inv);
    os.installDate.clear();
    for (const std::string& line :
         {std::string("\nOperating System information:\n----------------------------"),
          "Product name       = " + os.productName, "Product version    = " + os.productVersion,
          "Build lab          = " + os.buildLab, "Product ID         = " + os.productID,
          "Windows Directory  = " + os.windowsDirectory, "Install Date       = " + os.installDate})
        PrintDebugMsg(ctx.config, ctx.debugFileOpen, "GetWindowsOSVersionInfo", 4, line);
    // Sent whatever the registry walk returned; rc only informs the caller.
    Send(ctx, "GetWindowsOSVersionInfo", 34, 50, seq, node,
         os.productName + "|" + os.productVersion + "|" + os.buildLab + "|" + os.productID + "|" +
             os.windowsDirectory + "|" + os.installDate,
         "OS Version");
    return rc;
}

int GetWindowsBiosInfo(long seq, int node, AuditContext& ctx) {
    RegistrySearch search{SearchKind::Bios, "Hardware\\", {"SystemBiosVersion", "SystemBiosName", "SystemBiosDate"}};
    std::string path = "Hardware\\Description\\System\\";
    const int rc = RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, path, "", search, &ctx.inv);
    // Refers to the inventory itself, so it shows what the walk has just stored. Nothing here
    // clears the fields beforehand.
    const BiosInfo& b = ctx.inv.bios;
    for (const std::string& line : {std::string("\nBIOS information\n-----------------------------"),
                                    "Bios version   = " + b.systemBiosVersion, "Bios name      = " + b.systemBiosName,
                                    "Bios date      = " + b.systemBiosDate})
        PrintDebugMsg(ctx.config, ctx.debugFileOpen, "GetWindowsBiosInfo", 4, line);
    Send(ctx, "GetWindowsBiosInfo", 35, 51, seq, node, b.systemBiosVersion + "|" + b.systemBiosName + "|" + b.systemBiosDate, "bios info");
    return rc;
}

std::string GetWindowsProcessorInfo(AuditContext& ctx) {
    ctx.inv.processor.processorType = ProcessorTypeName(plat::ReadKernel(ctx.config.machineRoot).machine);
    Walk(SearchKind::Processor, "Hardware\\Description\\System\\", "", {"ProcessorNameString"}, &ctx.inv);
    // A reference, so the trimming below also changes the name kept in the inventory. For "  ab  "
    // the first kept position is 2 and the last is 3, so 3 - 2 + 1 = 2 characters remain; a name
    // of blanks only becomes empty.
    std::string& name = ctx.inv.processor.processorName;
    const auto b = name.find_first_not_of(" \t\r\n");
    name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t\r\n") - b + 1);
    return "|" + name + "|" + ctx.inv.processor.processorType;
}

// Builds the drive list while counting, then puts the count in front. A fixed drive in slot 2 with
// type 3, size 1000 and 400 free gives "|1|C:/|4|1000|400".
std::string GetWindowsDriveInfo() {
    const plat::DriveTable drives = plat::QueryDriveTable();
    std::string list;
    int count = 0;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (!drives[i].used()) continue;
        ++count;
        // The slot number is the drive letter: 0 is A, 2 is C. Unused slots are passed over
        // without shifting the later letters.
        const std::string root = std::string(1, static_cast<char>('A' + i)) + ":/";
        const plat::DWORD type = drives[i].type + 1;
        std::uint64_t total = 0, freeBytes = 0;
        // Only fixed drives are asked for their size. The others keep total at 0, which below
        // means that the size is not known.
        if (drives[i].type == plat::DRIVE_FIXED &&
            !plat::GetDiskFreeSpaceEx(drives[i].root, nullptr, &total, &freeBytes)) {
            Log("GetDriveAttrs", "GetDiskFreeSpaceEx failed using kernel.dll.\n", QPX_LOG_ERROR);
            // Reset together so that a failed query cannot leave one usable number behind.
            total = freeBytes = 0;
        }
        if (total != 0)
            list += "|" + root + "|" + std::to_string(type) + "|" + std::to_string(static_cast<std::int64_t>(total)) +
                    "|" + std::to_string(static_cast<std::int64_t>(freeBytes));
        else
            list += "|" + root + "|" + std::to_string(type) + "||";
    }
    return "|" + std::to_string(count) + list;
}

void GetWindowsHardwareInfo(long seq, int node, AuditContext& ctx) {
    HardwareInfo& h = g_hardwareInfo;
    struct Source {
        const char* prefix;
        std::string* field;
    };
    // Ties each label prefix to the field it fills. A new value needs an entry here and a place in
    // the joined text below, where position is what identifies it.
    const Source sources[] = {
        {"Host Name", &h.hostName},
        {"Registered Owner", &h.registeredOwner},
        {"Registered Organization", &h.registeredOrganiz},
        {"System Up Time", &h.systemUpTime},
        {"System Manufacturer", &h.systemManufacturer},
        {"System Model", &h.systemModel},
        {"System type", &h.systemType},
        {"System Directory", &h.systemDirectory},
        {"Boot Device", &h.bootDevice},
        {"Processor(s)", &h.processors},
        {"System Locale", &h.systemLocale},
        {"Input Locale", &h.inputLocale},
        {"Time Zone", &h.timeZone},
        {"Total Physical Memory", &h.physMemTotal},
        {"Available Physical Memory", &h.physMemAvail},
        {"Virtual Memory: Max Size", &h.virtMemMax},
        {"Virtual Memory: Available", &h.virtMemAvail},
        {"Virtual Memory: In Use", &h.virtMemInUse},
        {"Page File Location(s)", &h.pageFileLocation},
        {"Domain", &h.domain},
        {"Logon Server", &h.logonServer},
    };
    std::string processorList;
    bool processorFound = false;
    for (const auto& line : ctx.sysinfo.lines) {
        for (const auto& s : sources)
            if (line.label.rfind(s.prefix, 0) == 0) *s.field = Cut(line.data);
        // Must follow the table loop, which has just stored the raw text in the same field; in the
        // other order the raw text would overwrite the converted offset.
        if (line.label.rfind("Time Zone", 0) == 0) h.timeZone = ConvertTimeZone(line.data);
        if (line.label.rfind("Processor(s)", 0) == 0) {
            int n = 0;
            std::string items;
            // Starts at 1, leaving out the first element, and counts only rows whose label begins
            // with "[". Two such rows "a" and "b" give "|2|a|b".
            for (std::size_t r = 1; r < line.moreData.size(); ++r) {
                if (line.moreData[r].label.rfind("[", 0) != 0) continue;
                ++n;
                items += "|" + line.moreData[r].data;
            }
            processorList = "|" + std::to_string(n) + items;
            processorFound = true;
            Log("GetWindowsHardwareInfo", "processor_sysinfo_found was set to 1");
        }
    }
    std::string text = h.hostName + "|" + h.registeredOwner + "|" + h.registeredOrganiz + "|" + h.systemUpTime + "|" +
                       h.systemManufacturer + "|" + h.systemModel + "|" + h.systemType + "|" + h.systemDirectory +
                       "|" + h.bootDevice;
    text += GetWindowsProcessorInfo(ctx);
    text += processorFound ? processorList : "|1|--";
    text += "|" + h.systemLocale + "|" + h.inputLocale + "|" + h.timeZone + "|" + h.physMemTotal + "|" +
            h.physMemAvail + "|" + h.virtMemMax + "|" + h.virtMemAvail + "|" + h.virtMemInUse + "|" +
            h.pageFileLocation + "|" + h.domain + "|" + h.logonServer;
    Log("GetWindowsHardwareInfo", "vals hostname to logon server is [" + text + "]");
    // Added after the log call, so the logged text stops at the logon server and the sent text
    // goes on with the drives.
    text += GetWindowsDriveInfo();
    Send(ctx, "GetWindowsHardwareInfo", 36, 52, seq, node, text, "Hardware Info");
}

void OsRequest(const AuditLink& link, const std::string& machineRoot) {
    Log("OsRequest", "Inside OsRequest()");
    const plat::KernelInfo k = plat::ReadKernel(machineRoot);
    auto os = plat::ReadOsRelease(machineRoot);
    // Taken before the version is parsed, so a failure answer uses up a sequence number too.
    const long seq = static_cast<long>(link.nextSequence());
    std::string text = "78|" + std::to_string(seq) + "|" + std::to_string(link.nodeId()) + "|";
    unsigned major = 0, minor = 0, build = 0;
    // Major and minor are required and build is optional: "6.8.0-41" gives 6, 8, 0, while "6.8"
    // passes with build left at 0. On failure the message ends with the single field "1" after the
    // node.
    if (k.release.empty() || std::sscanf(k.release.c_str(), "%u.%u.%u", &major, &minor, &build) < 2) {
        Log("OsRequest", "OsRequest failed");
        text += "1";
    } else {
        // The kernel's version numbers; the "service pack" text names the distribution.
        const std::string name = os["PRETTY_NAME"];
        Log("OsRequest", "version " + std::to_string(major) + "." + std::to_string(minor) + " " + name + " (Build " +
                             std::to_string(build & 0xFFFF) + ")");
        text += "0|" + std::to_string(major) + "|" + std::to_string(minor) + "|" + std::to_string(build) + "|2|" +
                name + "|0|0|0|1";
    }
    Log("OsRequest", "AgentMessage is: [" + text + "]");
    link.publish(AuditTopic::Control, text);
}

}  // namespace kelvara::agent
