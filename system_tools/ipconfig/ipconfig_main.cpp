// ipconfig: the adapters of the machine in the Windows tool's layout.
// "/all" adds the physical address and the other details. Loopback adapters
// are not listed.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system_info.h"
#include "support/program_usage.h"

namespace {

// The padding character depends on the absolute column, so the dots of one row stand under those
// of the next whatever the label's length. "Host Name" starts at 12 characters with its indent and
// grows to 39, ending in a space before the colon. A label of more than 36 characters would get no
// padding and push its colon right.
void Line(const char* label, const std::string& value) {
    // Labels are padded with ". " to the colon column, as the Windows tool does.
    std::string text = std::string("   ") + label;
    while (text.size() < 39) text += (text.size() % 2 == 0) ? ' ' : '.';
    std::printf("%s: %s\n", text.c_str(), value.c_str());
}

// Turns "0a:1b" into "0A-1B". The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string Physical(const std::string& mac) {
    std::string out;
    for (char c : mac) out += c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const kelvara::ProgramUsage kUsage{
    "ipconfig",
    "The machine's network adapters in the Windows tool's layout (loopback adapters left out).",
    "none; the agent runs it from its installation directory",
    {{"/all", "", "also the host name, each adapter's description and physical address"},
     {"-all", "", "as /all"}}};

}  // namespace

int main(int argc, char** argv) {
    if (auto code = kelvara::HandleUsage(argc, argv, kUsage)) return *code;
    bool all = false;
    // Either spelling counts at any position, and once set the flag stays set.
    for (int i = 1; i < argc; ++i) all = all || std::strcmp(argv[i], "/all") == 0 || std::strcmp(argv[i], "-all") == 0;
    const std::string root = plat::MachineRoot();
    std::printf("\nWindows IP Configuration\n\n");
    if (all) {
        Line("Host Name", plat::MachineHostName(root));
        Line("Primary Dns Suffix", "");
        Line("Node Type", "Hybrid");
        Line("IP Routing Enabled", "No");
        std::printf("\n");
    }
    for (const auto& a : plat::ReadNetAdapters(root)) {
        if (a.loopback) continue;
        std::printf("Ethernet adapter %s:\n\n", a.name.c_str());
        Line("Connection-specific DNS Suffix", "");
        if (all) {
            Line("Description", a.name);
            if (!a.mac.empty()) Line("Physical Address", Physical(a.mac));
        }
        // IPv6 rows come before IPv4, one per address. An adapter without addresses still gets its
        // heading and suffix row.
        for (const auto& ip : a.ipv6) Line("IPv6 Address", ip);
        for (const auto& ip : a.ipv4) Line("IPv4 Address", ip);
        std::printf("\n");
    }
    return 0;
}
