/*
 * Collects the node's addresses, host name and serial numbers, and turns the MAC address into the
 * node number. Both MAC sources end in the same kind of "ipconfig /all" text, so
 * MacFromIpconfigText alone decides which adapter counts. A serial number that cannot be read
 * stays empty and an unresolved host falls back to the loopback address, while a missing MAC
 * address ends the whole reading with nullopt. Host name and serials pass through
 * CleanIdentityText so that they cannot break the "|" fields of a message.
 */
#include "clients/dorvagent_nonservice_consumer/server/node_identity.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "platform/process.h"
#include "support/stringutils.h"

namespace kelvara::agent {

namespace {

constexpr const char* kPhysical = "Physical Address. .";
constexpr int kMacCandidates = 2;

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return Trim(line);
}

// The label needs a blank or tab in front of it, so one at the very start of a line is no
// candidate.
bool IsCandidate(std::string_view line) {
    return line.find(std::string(" ") + kPhysical) != std::string_view::npos ||
           line.find(std::string("\t") + kPhysical) != std::string_view::npos;
}

std::optional<std::string> UsableMac(std::string_view line) {
    // The address is what follows the last colon, so it has to be written with "-": " Physical
    // Address. . : 00-1a-2b-3c-4d-5e" gives "00:1A:2B:3C:4D:5E", while an address with colons
    // would be cut down to its last pair and refused.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || line.size() - colon <= 10) return std::nullopt;
    std::string mac = Trim(line.substr(colon + 1));
    std::replace(mac.begin(), mac.end(), '-', ':');
    if (mac.size() != 17 || mac == "00:00:00:00:00:00") return std::nullopt;
    for (char c : mac)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

std::string RunProgram(const std::string& program) {
    std::string out;
    // The exit code is not looked at; MacFromIpconfigText judges the captured text by its content.
    int exitCode = 0;
    // Our own stand-in, started directly by absolute path.
    if (!plat::RunAndCapture({program, "/all"}, &out, &exitCode))
        AgentLog("GetMACaddress", "if((ptr = popen(Command, 'r'))  Failed");
    return out;
}

// A character that is no hexadecimal digit still takes up a place and counts as 0. More than eight
// digits would push the first ones out; NodeNumber passes five and seven.
std::uint32_t Hex(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    }
    return v;
}

std::string HostAddress() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "127.0.0.1";
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid; the first address in the
    // list is taken.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

}  // namespace

std::optional<std::string> MacFromIpconfigText(std::string_view text) {
    int seen = 0;
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline leaves the rest empty, which ends the loop. The "\r" of a
        // CR LF line stays on and is trimmed in UsableMac.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!IsCandidate(line) || seen >= kMacCandidates) continue;
        ++seen;  // a line passed over still uses up one of the two
        if (!found) found = UsableMac(line);
    }
    return found;
}

std::string IpconfigTextFromSysNet(const std::string& netDir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives no names, so the text stays empty and holds no MAC
    // address.
    for (const auto& e : std::filesystem::directory_iterator(netDir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) {
        if (n == "lo") continue;
        std::string mac = FirstLine(netDir + "/" + n + "/address");
        if (mac.empty()) continue;
        // UsableMac cuts at the last colon, so the colons of the sysfs address must become "-"
        // before the line is built.
        std::replace(mac.begin(), mac.end(), ':', '-');
        for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += "Ethernet adapter " + n + ":\r\n\r\n";
        text += "   Physical Address. . . . . . . . . : " + mac + "\r\n";
    }
    return text;
}

std::uint32_t NodeNumber(std::string_view mac) {
    std::string digits;
    for (char c : mac)
        if (c != ':') digits += c;
    if (digits.size() < 12) return 0;
    // At most 20 bits plus 28 bits, so the sum cannot overflow. "00:1A:2B:3C:4D:5E" gives 0x001A2
    // + 0xB3C4D5E = 0xB3C4F00, which is 188501760.
    return Hex(std::string_view(digits).substr(0, 5)) + Hex(std::string_view(digits).substr(5, 7));
}

std::string CleanIdentityText(std::string_view text, std::size_t limit) {
    if (limit == 0) return {};
    std::string s(text.substr(0, std::min(text.size(), limit - 1)));
    // Done before the bytes from 0x80 are escaped, so a "<" in the result comes from an escape and
    // not from the input.
    for (char& c : s)
        if (c == '\\' || c == '|' || c == '<' || c == '"') c = '_';
    // An escaped byte grows to the four characters "<XX>", hence four times the length plus the
    // terminator; the result can therefore pass the limit again and is cut a second time below.
    std::vector<char> buf(s.size() * 4 + 1, '\0');
    std::copy(s.begin(), s.end(), buf.begin());
    FixStringForInvalidCharacters(buf.data(), buf.size());
    std::string out(buf.data());
    if (out.size() > limit - 1) out.resize(limit - 1);
    return out;
}

void ReadSerialNumbers(const IdentitySources& sources, NodeIdentity& id) {
    for (const char* disk : {"sda", "vda", "nvme0n1", "xvda", "hda"}) {
        std::string serial = FirstLine(sources.blockDir + "/" + disk + "/device/serial");
        // The serial lies under device/ for some disk drivers and directly under the disk for
        // others, such as virtio.
        if (serial.empty()) serial = FirstLine(sources.blockDir + "/" + disk + "/serial");
        if (!serial.empty()) {
            id.diskSerial = CleanIdentityText(serial, 256);
            break;
        }
    }
    id.boardSerial = CleanIdentityText(FirstLine(sources.dmiDir + "/board_serial"), 256);
    id.biosSerial = CleanIdentityText(FirstLine(sources.dmiDir + "/product_serial"), 256);
}

std::optional<NodeIdentity> ReadNodeIdentity(const IdentitySources& sources) {
    NodeIdentity id;
    id.ipAddress = HostAddress();
    const std::string text = sources.ipconfigProgram.empty() ? IpconfigTextFromSysNet(sources.netDir)
                                                             : RunProgram(sources.ipconfigProgram);
    std::optional<std::string> mac = MacFromIpconfigText(text);
    if (!mac) return std::nullopt;
    id.macAddress = *mac;
    char host[256] = {};
    // The last byte of the zeroed buffer is never offered, so the name is terminated even when it
    // is cut; on failure it stays empty.
    gethostname(host, sizeof host - 1);
    id.hostName = CleanIdentityText(host, 255);
    ReadSerialNumbers(sources, id);
    return id;
}

}  // namespace kelvara::agent
