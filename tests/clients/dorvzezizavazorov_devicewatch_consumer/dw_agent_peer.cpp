// Plays the agent for the Device Watch tests with the agent's own link code:
// attaches to the brandelusb of its current directory (the installation
// directory) with the process-id handshake and reads its report channel.
// It prints, one line each:
//   LINKED               once attached (tried every 100 ms until then)
//   RECORD:<text>        every drive record taken from the report channel
//   BUSY / FREE          when it takes or gives back its busy mutex, which it
//                        holds while ./AGENT_BUSY exists
//   COPYING / COPIED     likewise for its list copy mutex and ./AGENT_LIST_COPY
//   SENT <result>        for each line of ./AGENT_COMMAND (removed once
//                        read), sent as one command
// and runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"

using namespace kelvara;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void PrintRecords(const std::string& text) {
    static const std::string kKey = "USB_DRIVE_INSERTED|";
    std::size_t pos = text.find(kKey);
    while (pos != std::string::npos) {
        const std::size_t next = text.find(kKey, pos + kKey.size());
        Say("RECORD:" + text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        pos = next;
    }
}

}  // namespace

int main() {
    SetComponentInstallDirectory(std::filesystem::current_path().string());
    ComponentTimings t;
    t.commandSlotWaitMs = 5000;
    t.pidReaderWaitMs = 10000;
    t.handshakePauseMs = 50;
    t.unlinkPauseMs = 10;
    SetComponentTimings(t);
    ComponentObjects& o = LinkObjects(Component::DeviceWatch);
    bool linked = false, busy = false, copying = false;
    for (;;) {
        if (!linked && ConnectToRunningMSDWInstance() == 1) {
            linked = true;
            Say("LINKED");
        }
        if (linked) {
            const bool wantBusy = ::access("AGENT_BUSY", F_OK) == 0;
            if (wantBusy && !busy && o.busy.Take(1000)) {
                busy = true;
                Say("BUSY");
            } else if (!wantBusy && busy && o.busy.Release()) {
                busy = false;
                Say("FREE");
            }
            const bool wantCopy = ::access("AGENT_LIST_COPY", F_OK) == 0;
            if (wantCopy && !copying && o.listCopy.Take(1000)) {
                copying = true;
                Say("COPYING");
            } else if (!wantCopy && copying && o.listCopy.Release()) {
                copying = false;
                Say("COPIED");
            }
            std::string text;
            if (o.report.Read(text, 0) && !text.empty()) PrintRecords(text);
            std::ifstream commands("AGENT_COMMAND");
            if (commands) {
                std::remove("AGENT_COMMAND");
                for (std::string line; std::getline(commands, line);)
                    Say("SENT " + std::to_string(SendComponentCommand(Component::DeviceWatch, line)));
            }
        }
        ::usleep(linked ? 50 * 1000 : 100 * 1000);
    }
}
