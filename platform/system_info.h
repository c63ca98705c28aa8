// Readers of the Linux sources that stand for the Windows inventory: the
// processor (proc/cpuinfo), BIOS and board (sys/class/dmi/id), the operating
// system (etc/os-release, proc/sys/kernel), memory (proc/meminfo), network
// adapters (sys/class/net) and installed Debian packages (var/lib/dpkg/status).
//
// Every reader takes the machine's root folder ("/" for the real machine), so
// a test can hand each case a fixture machine of its own. Missing files give
// empty values, never an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plat {

// $KELVARA_MACHINE_ROOT when set, else "/": the root the running programs read.
std::string MachineRoot();
// root joined with rel (rel without a leading "/", e.g. "proc/cpuinfo").
std::string MachinePath(const std::string& root, const std::string& rel);
// A small text file under root; "" when missing or not a regular file.
std::string ReadMachineFile(const std::string& root, const std::string& rel);

struct ProcessorInfo {
    std::string modelName;  // "model name"
    std::string vendorId;   // "vendor_id"
    int family = 0;         // "cpu family"
    int model = 0;
    int stepping = 0;
    unsigned mhz = 0;       // "cpu MHz", whole
};
std::vector<ProcessorInfo> ReadProcessors(const std::string& root);

struct DmiInfo {
    std::string biosVendor, biosVersion, biosDate;
    std::string boardVendor, boardName, boardSerial;
    std::string systemVendor, productName, productSerial;
};
DmiInfo ReadDmi(const std::string& root);

// KEY=value pairs of etc/os-release (or usr/lib/os-release), quotes removed.
std::map<std::string, std::string> ReadOsRelease(const std::string& root);

struct KernelInfo {
    std::string osType;    // "Linux"
    std::string release;   // "6.1.0-13-amd64"
    std::string version;   // "#1 SMP PREEMPT_DYNAMIC Debian ..."
    std::string hostName;
    std::string machine;   // "x86_64"
    std::uint64_t upSeconds = 0;
    std::uint64_t bootTime = 0;  // seconds since 1970, 0 when unknown
};
KernelInfo ReadKernel(const std::string& root);

struct MemInfo {
    std::uint64_t totalKb = 0, availableKb = 0, swapTotalKb = 0, swapFreeKb = 0;
};
MemInfo ReadMemInfo(const std::string& root);

struct NetAdapter {
    std::string name;       // "eth0"
    std::string mac;        // "00:0c:29:3a:4b:5c" as sys/class/net gives it
    bool loopback = false;
    std::vector<std::string> ipv4;  // only read for the real machine ("/")
    std::vector<std::string> ipv6;
};
// In name order.
std::vector<NetAdapter> ReadNetAdapters(const std::string& root);

struct DebPackage {
    std::string name, version, maintainer, architecture, priority, section;
    std::string summary;     // first line of "Description"
    bool essential = false;
    std::int64_t installTime = 0;  // mtime of its info/<name>.list, 0 when unknown
};
// Packages whose status is "install ok installed", in file order.
std::vector<DebPackage> ReadInstalledPackages(const std::string& root);

// Hostname of the real machine or root's proc/sys/kernel/hostname.
std::string MachineHostName(const std::string& root);

}  // namespace plat
