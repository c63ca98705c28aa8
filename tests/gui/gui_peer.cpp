// Stand-in for the agent or the Malware Blocker on the desktop channel:
// makes the peer's desktop-facing objects, prints every command the desktop
// program sends (one line each), answers the Blocker's commands with
// "WORD|0|" (or "WORD|1|" for words given after --fail), and sends the texts
// given after --say once the desktop program's mailbox can be opened.
// --silent: the Blocker never answers.
//   gui_peer agent|blocker [--fail WORD]... [--say TEXT]... [--creating] [--silent]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "channels/local_channels.h"
#include "lists/list_files.h"

using namespace kelvara;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool agent = std::string(argv[1]) == "agent";
    std::set<std::string> fail;
    std::vector<std::string> say;
    bool creating = false;
    bool silent = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fail" && i + 1 < argc) fail.insert(argv[++i]);
        else if (a == "--say" && i + 1 < argc) say.push_back(argv[++i]);
        else if (a == "--creating") creating = true;
        else if (a == "--silent") silent = true;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    ChannelMutex presence;
    Mailbox toDesktop;
    Mailbox fromDesktop;
    ChannelMutex activity[3];
    if (agent) {
        const char* names[3] = {names::kAgentCreatingList, names::kAgentUploadingList, names::kAgentDownloadingList};
        for (int i = 0; i < 3; ++i)
            if (!activity[i].Create(names[i], creating && i == 0)) return 3;
    }
    if (!toDesktop.Create(agent ? names::kAgentToDesktop : names::kMalwareBlockerToDesktop)) return 3;
    if (!presence.CreatePresence(agent ? names::kAgentForDesktop : names::kMalwareBlockerForDesktop)) return 3;
    std::printf("READY\n");
    std::fflush(stdout);

    bool said = false;
    while (!g_stop) {
        if (!fromDesktop.IsSet()) fromDesktop.Open(agent ? names::kDesktopToAgent : names::kDesktopToMalwareBlocker);
        if (fromDesktop.IsSet() && !said) {
            for (const auto& s : say) toDesktop.Append(s, 1000);
            said = true;
        }
        std::string text;
        if (fromDesktop.IsSet() && fromDesktop.Take(text, 1000) == ChannelResult::Done && !text.empty()) {
            for (std::string_view piece : lists::SplitFields(text)) {
                if (piece.empty() || piece == "\n") continue;
                const std::string word(piece);
                std::printf("%s\n", word.c_str());
                if (!agent && !silent) toDesktop.Append(word + (fail.count(word) ? "|1|" : "|0|"), 1000);
            }
            std::fflush(stdout);
        }
        ::usleep(50 * 1000);
    }
    return 0;
}
