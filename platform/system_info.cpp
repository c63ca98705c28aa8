/*
 * Reads a machine's inventory by parsing text files under a given root folder. The readers fetch
 * their text through ReadMachineFile, which returns an empty string on failure, so a missing
 * source ends as empty or zero fields. Nothing is cached, and each call reads the files again.
 * Where the root is the real machine, the kernel and network readers also ask the running system,
 * which would give wrong answers for a fixture folder.
 */
#include "platform/system_info.h"
#include "platform/environment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace plat {

namespace {

// Strips blanks, tabs and line ends from both ends; text made of nothing else becomes "", which
// the npos test catches before substr.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string FirstLine(const std::string& s) { return Trim(s.substr(0, s.find('\n'))); }

// Guards the calls that describe the running system whatever root was passed, namely uname and
// getifaddrs.
bool IsRealMachine(const std::string& root) { return root.empty() || root == "/"; }

// "key : value" lines (cpuinfo, meminfo style); blocks split at empty lines.
std::vector<std::map<std::string, std::string>> ColonBlocks(const std::string& text) {
    // Starting with one empty block keeps blocks.back() valid from the first line on.
    std::vector<std::map<std::string, std::string>> blocks(1);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (Trim(line).empty()) {
            // A new block opens only after a filled one, so several empty lines in a row act as
            // one separator. A block left empty at the end is dropped after the loop.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The first colon splits the line, so later colons stay in the value. A key repeated
        // within a block keeps its last value.
        blocks.back()[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

int ToInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }
// Parsing stops at the first character that is not a digit, so "16384 kB" gives 16384; an empty
// string gives 0.
std::uint64_t ToU64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

std::string MachineRoot() {
    const char* v = KELVARA_SETTING("KELVARA_MACHINE_ROOT");
    // A variable that is set but empty counts as unset.
    return (v && *v) ? v : "/";
}

std::string MachinePath(const std::string& root, const std::string& rel) {
    std::string base = root.empty() ? "/" : root;
    // Adds the slash only when needed: "/" gives "/proc/stat" and "/tmp/m" gives
    // "/tmp/m/proc/stat" for "proc/stat".
    if (base.back() != '/') base += '/';
    return base + rel;
}

std::string ReadMachineFile(const std::string& root, const std::string& rel) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such files are then turned away by the S_ISREG
    // test on the open descriptor.
    const int fd = open(MachinePath(root, rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "";
    struct stat st{};
    std::string out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        // Reads until end of file instead of trusting st_size, which is 0 for files in proc. A
        // read error also ends the loop, and the text gathered so far is returned.
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::vector<ProcessorInfo> ReadProcessors(const std::string& root) {
    std::vector<ProcessorInfo> out;
    for (const auto& b : ColonBlocks(ReadMachineFile(root, "proc/cpuinfo"))) {
        // Blocks without a "processor" key describe no logical processor; some architectures end
        // cpuinfo with such a block about the board.
        if (!b.count("processor")) continue;
        ProcessorInfo p;
        auto get = [&](const char* k) { auto it = b.find(k); return it == b.end() ? std::string() : it->second; };
        p.modelName = get("model name");
        p.vendorId = get("vendor_id");
        p.family = ToInt(get("cpu family"));
        p.model = ToInt(get("model"));
        p.stepping = ToInt(get("stepping"));
        // The fraction is cut, not rounded: "2394.874" gives 2394. A missing key gives 0.
        p.mhz = static_cast<unsigned>(std::strtod(get("cpu MHz").c_str(), nullptr));
        out.push_back(std::move(p));
    }
    return out;
}

DmiInfo ReadDmi(const std::string& root) {
    // Each DMI value has a file of its own. The serial numbers are normally readable by root
    // alone, so for other users they come back empty.
    auto f = [&](const char* name) { return FirstLine(ReadMachineFile(root, std::string("sys/class/dmi/id/") + name)); };
    DmiInfo d;
    d.biosVendor = f("bios_vendor");
    d.biosVersion = f("bios_version");
    d.biosDate = f("bios_date");
    d.boardVendor = f("board_vendor");
    d.boardName = f("board_name");
    d.boardSerial = f("board_serial");
    d.systemVendor = f("sys_vendor");
    d.productName = f("product_name");
    d.productSerial = f("product_serial");
    return d;
}

std::map<std::string, std::string> ReadOsRelease(const std::string& root) {
    std::string text = ReadMachineFile(root, "etc/os-release");
    // The second path is tried when the first file is missing and also when it is empty.
    if (text.empty()) text = ReadMachineFile(root, "usr/lib/os-release");
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // The length test keeps a value of one lone quote from being taken as both the opening and
        // the closing one.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            const char q = v.front();
            v = v.substr(1, v.size() - 2);
            if (q == '"') {  // shell double-quote escapes
                std::string u;
                for (size_t i = 0; i < v.size(); ++i) {
                    // Drops the backslash and keeps the character after it, so a\"b becomes a"b. A
                    // backslash at the very end has nothing to escape and stays. Single-quoted
                    // values skip this step, as in the shell.
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    u += v[i];
                }
                v = u;
            }
        }
        out[line.substr(0, eq)] = v;
    }
    return out;
}

KernelInfo ReadKernel(const std::string& root) {
    KernelInfo k;
    k.osType = FirstLine(ReadMachineFile(root, "proc/sys/kernel/ostype"));
    k.release = FirstLine(ReadMachineFile(root, "proc/sys/kernel/osrelease"));
    k.version = FirstLine(ReadMachineFile(root, "proc/sys/kernel/version"));
    k.hostName = FirstLine(ReadMachineFile(root, "proc/sys/kernel/hostname"));
    k.machine = FirstLine(ReadMachineFile(root, "proc/sys/kernel/arch"));
    // uname fills just the fields that proc left empty, one by one. For a fixture root they stay
    // empty, so the test machine's own name cannot slip into the result.
    if (IsRealMachine(root)) {
        struct utsname u{};
        if (uname(&u) == 0) {
            if (k.osType.empty()) k.osType = u.sysname;
            if (k.release.empty()) k.release = u.release;
            if (k.version.empty()) k.version = u.version;
            if (k.hostName.empty()) k.hostName = u.nodename;
            if (k.machine.empty()) k.machine = u.machine;
        }
    }
    // proc/uptime holds two numbers; strtod stops after the first, so "350.72 1200.10" gives 350
    // seconds.
    k.upSeconds = static_cast<std::uint64_t>(std::strtod(ReadMachineFile(root, "proc/uptime").c_str(), nullptr));
    std::istringstream stat(ReadMachineFile(root, "proc/stat"));
    std::string line;
    while (std::getline(stat, line))
        if (line.rfind("btime ", 0) == 0) k.bootTime = ToU64(line.substr(6));
    return k;
}

MemInfo ReadMemInfo(const std::string& root) {
    MemInfo m;
    auto blocks = ColonBlocks(ReadMachineFile(root, "proc/meminfo"));
    if (blocks.empty()) return m;
    auto& b = blocks.front();
    // Operator[] adds an empty string for a missing key, which ToU64 turns into 0. It changes just
    // the local map, which is why b is not const.
    m.totalKb = ToU64(b["MemTotal"]);
    m.availableKb = ToU64(b["MemAvailable"]);
    m.swapTotalKb = ToU64(b["SwapTotal"]);
    m.swapFreeKb = ToU64(b["SwapFree"]);
    return m;
}

std::vector<NetAdapter> ReadNetAdapters(const std::string& root) {
    std::vector<NetAdapter> out;
    const std::string dir = MachinePath(root, "sys/class/net");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            NetAdapter a;
            a.name = name;
            a.mac = FirstLine(ReadMachineFile(root, "sys/class/net/" + name + "/address"));
            // The type file gives the kernel's hardware type as decimal text, where 772 is
            // loopback, so the test does not depend on the interface being called "lo".
            a.loopback = FirstLine(ReadMachineFile(root, "sys/class/net/" + name + "/type")) == "772";
            out.push_back(std::move(a));
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps the result the same from call to call.
    std::sort(out.begin(), out.end(), [](const NetAdapter& a, const NetAdapter& b) { return a.name < b.name; });
    if (!IsRealMachine(root)) return out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // The list has one entry per address, so an interface can come up several times and its
    // addresses are appended. Entries without an address, of other families or for names not found
    // in sys/class/net add nothing.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_name) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const NetAdapter& a) { return a.name == i->ifa_name; });
        if (it == out.end()) continue;
        // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both
        // families.
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            it->ipv4.push_back(text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
            it->ipv6.push_back(text);
        }
    }
    freeifaddrs(list);
    return out;
}

std::vector<DebPackage> ReadInstalledPackages(const std::string& root) {
    std::vector<DebPackage> out;
    const std::string text = ReadMachineFile(root, "var/lib/dpkg/status");
    std::istringstream in(text);
    std::string line, status, lastKey;
    DebPackage p;
    // Ends one package paragraph: keeps it if it is named and fully installed, then resets all
    // per-package state so that no field carries over into the next one.
    auto flush = [&]() {
        if (!p.name.empty() && status == "install ok installed") {
            struct stat st{};
            const std::string arch = p.architecture.empty() ? "" : ":" + p.architecture;
            // dpkg names the list file "name.list", or "name:arch.list" for packages that can be
            // installed for several architectures. The second stat runs only if the first fails,
            // so st belongs to the file that was found.
            if (stat(MachinePath(root, "var/lib/dpkg/info/" + p.name + ".list").c_str(), &st) == 0 ||
                stat(MachinePath(root, "var/lib/dpkg/info/" + p.name + arch + ".list").c_str(), &st) == 0)
                p.installTime = st.st_mtime;
            out.push_back(p);
        }
        p = DebPackage{};
        status.clear();
        lastKey.clear();
    };
    while (std::getline(in, line)) {
        // The carriage return goes first, so that an empty line with a CRLF end still closes the
        // paragraph.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;  // continuation of a long field
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        lastKey = line.substr(0, colon);
        const std::string v = Trim(line.substr(colon + 1));
        if (lastKey == "Package") p.name = v;
        else if (lastKey == "Status") status = v;
        else if (lastKey == "Version") p.version = v;
        else if (lastKey == "Maintainer") p.maintainer = v;
        else if (lastKey == "Architecture") p.architecture = v;
        else if (lastKey == "Priority") p.priority = v;
        else if (lastKey == "Section") p.section = v;
        else if (lastKey == "Essential") p.essential = (v == "yes");
        else if (lastKey == "Description") p.summary = v;
    }
    // The last paragraph may end with the file instead of an empty line, so it is flushed here;
    // after an empty line this does nothing.
    flush();
    return out;
}

// Goes through the whole of ReadKernel, so the name follows the same order of sources: proc first,
// then uname on the real machine.
std::string MachineHostName(const std::string& root) { return ReadKernel(root).hostName; }

}  // namespace plat
