// systeminfo: the machine's description in the Windows tool's columns,
// "/fo CSV" as one header row and one data row of quoted values, "/fo LIST"
// (the default) as "Label: value" lines. Values hold no double quote.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_info.h"
#include "support/program_usage.h"

namespace {

// Rounds down to whole megabytes and puts a comma wherever the digits still to come are a multiple
// of three. 16303428 kB gives 15921, and at i = 2 three digits remain, so the result is "15,921
// MB". The test i > 0 keeps "512" from starting with a comma.
std::string Megabytes(std::uint64_t kb) {
    std::string digits = std::to_string(kb / 1024);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out + " MB";
}

// Empty parts are skipped together with their separator, so a missing value leaves no leading,
// doubled or trailing separator.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts)
        if (!p.empty()) out += (out.empty() ? "" : sep) + p;
    return out;
}

// Each unit is divided out and then reduced by the next larger one; days are not reduced. 93784
// seconds give 1 day, 2 hours, 3 minutes and 4 seconds.
std::string UpTime(std::uint64_t s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%llu Days, %llu Hours, %llu Minutes, %llu Seconds",
                  static_cast<unsigned long long>(s / 86400), static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

// The offset comes from the running process's local time, while the name is read below root.
std::string TimeZone(const std::string& root) {
    const std::time_t now = std::time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    const long off = lt.tm_gmtoff;
    char buf[32];
    // The sign is printed separately and the fields use the absolute offset, otherwise a negative
    // offset would put a minus into both. 19800 seconds give "+05:30" and -12600 give "-03:30".
    std::snprintf(buf, sizeof buf, "(GMT%c%02ld:%02ld) ", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
                  (off < 0 ? -off : off) / 60 % 60);
    std::string name = plat::ReadMachineFile(root, "etc/timezone");
    name = name.substr(0, name.find('\n'));
    // Without a name in etc/timezone the abbreviation from localtime_r stands in, and an empty
    // string if that is null too.
    return buf + (name.empty() ? std::string(lt.tm_zone ? lt.tm_zone : "") : name);
}

// Returns what follows the key up to the next space or line end: "root=" in "ro root=/dev/sda1
// quiet" gives "/dev/sda1". A value at the very end of the text runs to that end, and a missing
// key gives an empty string.
std::string FirstWord(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return "";
    const auto end = text.find_first_of(" \n", at);
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Gathers the values below root and returns them in output order. A row stays in the list when its
// value is empty, so the CSV has the same columns on every machine.
std::vector<std::pair<std::string, std::string>> Columns(const std::string& root) {
    const plat::KernelInfo k = plat::ReadKernel(root);
    const plat::DmiInfo dmi = plat::ReadDmi(root);
    const plat::MemInfo mem = plat::ReadMemInfo(root);
    auto os = plat::ReadOsRelease(root);
    const auto cpus = plat::ReadProcessors(root);
    // List-like values are built as one string with a comma before each entry, which stays a
    // single column because main quotes the values.
    std::string processors = std::to_string(cpus.size()) + " Processor(s) Installed.";
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        char num[32];
        // The remainder keeps the number to three digits at most, so it fits num; the 1000th
        // processor would show as "[00]".
        std::snprintf(num, sizeof num, "[%02u]: ", static_cast<unsigned>(i + 1) % 1000u);
        processors += "," + std::string(num) + k.machine + " Family " + std::to_string(cpus[i].family) + " Model " +
                      std::to_string(cpus[i].model) + " Stepping " + std::to_string(cpus[i].stepping) + " " +
                      cpus[i].vendorId + " ~" + std::to_string(cpus[i].mhz) + " Mhz";
    }
    std::string cards;
    int cardCount = 0;
    for (const auto& a : plat::ReadNetAdapters(root)) {
        if (a.loopback) continue;
        // Counted after the loopback test and before use, so the numbers start at 1 and agree with
        // the total in the last column.
        ++cardCount;
        char num[32];
        std::snprintf(num, sizeof num, "[%02d]: ", cardCount % 1000);
        cards += "," + std::string(num) + a.name + ",      Connection Name: " + a.name;
        if (!a.ipv4.empty() || !a.ipv6.empty()) {
            cards += ",      IP address(es)";
            int n = 0;
            // One counter runs through both lists: two IPv4 addresses take [01] and [02], and the
            // first IPv6 address takes [03]. num can be reused because its earlier text is already
            // copied into cards.
            for (const auto* list : {&a.ipv4, &a.ipv6})
                for (const auto& ip : *list) {
                    std::snprintf(num, sizeof num, "[%02d]: ", ++n % 1000);
                    cards += ",      " + std::string(num) + ip;
                }
        }
    }
    std::string swaps;
    const std::string swapText = plat::ReadMachineFile(root, "proc/swaps");
    // Here at is the line break before the line to be read, so starting at the first break skips
    // the header row. A break at the very end stops the loop. A last line without one gives end =
    // npos, which substr cuts to the rest of the text and which then ends the loop.
    for (std::size_t at = swapText.find('\n'); at != std::string::npos && at + 1 < swapText.size();) {
        const auto end = swapText.find('\n', at + 1);
        const std::string line = swapText.substr(at + 1, end - at - 1);
        const std::string file = line.substr(0, line.find_first_of(" \t"));
        if (!file.empty()) swaps += (swaps.empty() ? "" : ",") + file;
        at = end;
    }
    std::string locale = FirstWord(plat::ReadMachineFile(root, "etc/default/locale"), "LANG=");
    std::string domain = plat::ReadMachineFile(root, "proc/sys/kernel/domainname");
    domain = domain.substr(0, domain.find('\n'));
    // Linux reports "(none)" when no domain name is set; that and an empty file both become
    // WORKGROUP.
    if (domain.empty() || domain == "(none)") domain = "WORKGROUP";
    // Virtual memory is counted as RAM plus swap. The values are unsigned, so "In Use" below
    // compares before it subtracts; otherwise more available than total would wrap to a huge
    // number.
    const std::uint64_t virtMax = mem.totalKb + mem.swapTotalKb, virtAvail = mem.availableKb + mem.swapFreeKb;
    const std::string product = os["PRETTY_NAME"].empty() ? os["NAME"] : os["PRETTY_NAME"];
    return {
        {"Host Name", k.hostName},
        {"OS Name", product},
        {"OS Version", os["VERSION_ID"] + " Build " + k.release},
        {"OS Manufacturer", os["NAME"]},
        {"OS Configuration", "Standalone Workstation"},
        {"OS Build Type", k.version},
        {"Registered Owner", ""},
        {"Registered Organization", ""},
        {"Product ID", os["ID"] + (os["VERSION_ID"].empty() ? "" : "-" + os["VERSION_ID"])},
        {"Original Install Date", ""},
        {"System Up Time", UpTime(k.upSeconds)},
        {"System Manufacturer", dmi.systemVendor},
        {"System Model", dmi.productName},
        {"System Type", k.machine + "-based PC"},
        {"Processor(s)", processors},
        {"BIOS Version", Join({Join({dmi.biosVendor, dmi.biosVersion}, " "), dmi.biosDate}, ", ")},
        {"Windows Directory", "/"},
        {"System Directory", "/usr/bin"},
        {"Boot Device", FirstWord(plat::ReadMachineFile(root, "proc/cmdline"), "root=")},
        {"System Locale", locale},
        {"Input Locale", locale},
        {"Time Zone", TimeZone(root)},
        {"Total Physical Memory", Megabytes(mem.totalKb)},
        {"Available Physical Memory", Megabytes(mem.availableKb)},
        {"Virtual Memory: Max Size", Megabytes(virtMax)},
        {"Virtual Memory: Available", Megabytes(virtAvail)},
        {"Virtual Memory: In Use", Megabytes(virtMax > virtAvail ? virtMax - virtAvail : 0)},
        {"Page File Location(s)", swaps},
        {"Domain", domain},
        {"Logon Server", ""},
        {"Hotfix(s)", "0 Hotfix(s) Installed."},
        {"NetWork Card(s)", std::to_string(cardCount) + " NIC(s) Installed." + cards},
    };
}

// Quotes would end a CSV field early and line breaks would split a row, so each becomes a space.
// main passes every value through here in both formats.
std::string Clean(std::string v) {
    for (auto& c : v)
        if (c == '"' || c == '\n' || c == '\r') c = ' ';
    return v;
}

const kelvara::ProgramUsage kUsage{
    "systeminfo",
    "The machine's description in the Windows tool's columns.",
    "none; the agent runs it from its installation directory",
    {{"/fo", "FORMAT", "LIST (the default: \"Label: value\" lines) or CSV (a header row and a data row)"},
     {"/nh", "", "CSV without its header row"}}};

}  // namespace

int main(int argc, char** argv) {
    if (auto code = kelvara::HandleUsage(argc, argv, kUsage)) return *code;
    std::string format = "LIST";
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/fo") == 0) {
            format = argv[++i];
            // Upper case makes "/fo csv" and "/fo CSV" the same.
            for (auto& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (std::strcmp(argv[i], "/nh") == 0) {
            header = false;
        }
    }
    // Checked before Columns, so a wrong format costs no reading of the machine.
    if (format != "CSV" && format != "LIST") return kelvara::RefuseArguments(kUsage, "invalid format '" + format + "'");
    const auto cols = Columns(plat::MachineRoot());
    if (format == "LIST") {
        // The longest label has 25 characters, so with its colon there is still at least one space
        // before the value.
        for (const auto& [label, value] : cols) std::printf("%-27s%s\n", (label + ":").c_str(), Clean(value).c_str());
        return 0;
    }
    std::string head, data;
    for (const auto& [label, value] : cols) {
        // An empty string marks the first column. This holds even when the first value is empty,
        // because its two quotes are already in data by the second round.
        head += (head.empty() ? "\"" : ",\"") + label + "\"";
        data += (data.empty() ? "\"" : ",\"") + Clean(value) + "\"";
    }
    // Only CSV gets this far, so /nh has no effect on LIST.
    if (header) std::printf("%s\n", head.c_str());
    std::printf("%s\n", data.c_str());
    return 0;
}
