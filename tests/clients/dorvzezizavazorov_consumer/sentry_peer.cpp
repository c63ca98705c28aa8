// Plays one peer of the sentry in tests, as a real process with its own
// handles: the agent, the desktop program or the Malware Blocker. It prints
// what it observes, one line at a time, and runs until it is killed.
//
//   sentry_peer agent PIDFILE          agent objects, then the process-id
//                                      handshake; prints READY, then
//                                      VERIFIED, REFUSED or TIMEOUT; then
//                                      reads the report channel and prints
//                                      "RECORD:<nine fields>|" per record
//                                      (or "NOTICE:<text>"); holds its busy
//                                      mutex while ./AGENT_BUSY exists
//                                      (prints BUSY once it holds it); reads
//                                      nothing while ./AGENT_PAUSE exists
//                                      (prints PAUSED once it stopped);
//                                      sends ./AGENT_COMMAND as a command,
//                                      removes it and prints SENT; holds its
//                                      list closed mutex while
//                                      ./AGENT_LIST_CLOSED exists and its list
//                                      copy mutex while ./AGENT_LIST_COPY
//                                      exists (CLOSED HELD, CLOSED FREE,
//                                      COPY HELD, COPY FREE)
//   sentry_peer agent-silent           agent objects only; prints READY
//   sentry_peer desktop [COMMAND]      desktop objects; prints every message
//                                      taken from the sentry's mailbox; with
//                                      COMMAND, sends it and prints TAKEN once
//                                      the sentry has emptied its mailbox;
//                                      sends ./DESKTOP_COMMAND likewise,
//                                      removes it and prints SENT
//   sentry_peer blocker slot REC...    Blocker objects; writes each record
//                                      through the slot, prints CONSUMED after
//                                      the sentry took each
//   sentry_peer blocker cache N REC    Blocker objects; N cache lines in
//                                      ./MBTOMS_CACHE_CPY.txt, then REC
//                                      through the slot; prints DONE
//   sentry_peer blocker late REC LINE  Blocker objects; REC through the slot,
//                                      and once the sentry took it LINE into
//                                      ./MBTOMS_CACHE_CPY.txt (a record the
//                                      Blocker merged late); prints DONE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/local_channels.h"
#include "channels/timestamp.h"

using namespace kelvara;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Idle() {
    for (;;) ::pause();
}

void Sleep(int ms) { ::usleep(ms * 1000); }

// Takes the text of a file the test dropped (written whole by rename), and
// removes it; false when there is none.
bool TakeDropFile(const char* name, std::string& text) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(name);
    return true;
}

std::vector<std::string> SplitBars(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t bar = text.find('|', pos);
        fields.push_back(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    return fields;
}

// Prints each record of a report text the way the agent finds them: a time
// stamp and the eight fields after it. A taken batch is printed in one
// write, so a kill of this stand-in cannot cut it in the middle.
void PrintRecords(const std::string& text) {
    if (text == "FILE_SYS_CHANGE_READ_FAIL") {
        Say("NOTICE:" + text);
        return;
    }
    const std::vector<std::string> f = SplitBars(text);
    std::string lines;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (!IsStringTimestamp(f[i].c_str()) || i + 8 >= f.size()) continue;
        lines += "RECORD:";
        for (std::size_t k = i; k <= i + 8; ++k) lines += f[k] + "|";
        lines += "\n";
        i += 8;
    }
    if (lines.empty()) return;
    lines.pop_back();
    Say(lines);
}

// The agent's objects for the sentry.
struct AgentObjects {
    ChannelMutex busy, copy, presence, control, closed;
    SlotChannel commands;
    bool Create() {
        return busy.Create(names::kAgentBusyZezizavAzorov) && copy.Create(names::kListCopyZezizavAzorov) &&
               presence.CreatePresence(names::kAgentForZezizavAzorov) &&
               control.Create(names::kControlFileLock) && closed.Create(names::kListClosedZezizavAzorov) &&
               commands.Create(names::kAgentToZezizavAzorov);
    }
};

int Agent(const std::vector<std::string>& args, bool handshake) {
    static AgentObjects objects;
    if (!objects.Create()) return 2;
    Say("READY");
    if (!handshake) Idle();
    static PidMap map;
    while (map.Open(names::kZezizavAzorovPid) != 1) Sleep(50);
    long expected = 0;
    for (;;) {
        std::ifstream in(args.at(0));
        if (in >> expected) break;
        Sleep(50);
    }
    switch (map.CheckProgram(expected, 20000)) {
    case PidCheck::Verified: Say("VERIFIED"); break;
    case PidCheck::Refused: Say("REFUSED"); break;
    default: Say("TIMEOUT"); break;
    }
    static SlotChannel reports;
    bool busy = false;
    // A mutex held while its file exists, with a line at each change.
    auto holdWhile = [](const char* file, ChannelMutex& m, bool& held, const char* word) {
        const bool want = ::access(file, F_OK) == 0;
        if (want && !held && m.Take(plat::INFINITE)) {
            held = true;
            Say(std::string(word) + " HELD");
        }
        if (!want && held && m.Release()) {
            held = false;
            Say(std::string(word) + " FREE");
        }
    };
    bool closedHeld = false, copyHeld = false, paused = false;
    for (;;) {
        const bool wantBusy = ::access("AGENT_BUSY", F_OK) == 0;
        if (wantBusy && !busy && (busy = objects.busy.Take(plat::INFINITE))) Say("BUSY");
        if (!wantBusy && busy) busy = !objects.busy.Release();
        holdWhile("AGENT_LIST_CLOSED", objects.closed, closedHeld, "CLOSED");
        holdWhile("AGENT_LIST_COPY", objects.copy, copyHeld, "COPY");
        if (!reports.IsSet()) reports.Open(names::kZezizavAzorovToAgent);
        std::string text;
        // Paused between two reads, never inside one: a kill then loses no
        // taken text.
        const bool pause = ::access("AGENT_PAUSE", F_OK) == 0;
        if (pause && !paused) Say("PAUSED");
        paused = pause;
        if (!paused && reports.IsSet() && reports.Read(text, 0) && !text.empty()) PrintRecords(text);
        std::string command;
        if (TakeDropFile("AGENT_COMMAND", command) && objects.commands.Write(command, 20000) == ChannelResult::Done)
            Say("SENT");
        // A reader about as quick as the agent, so bursts reach it at the
        // sentry's pace.
        Sleep(5);
    }
}

int Desktop(const std::vector<std::string>& args) {
    static ChannelMutex presence, quarantine;
    static Mailbox commands, replies;
    if (!presence.CreatePresence(names::kDesktopForZezizavAzorov) || !quarantine.Create(names::kQuarantineFolderLock) ||
        !commands.Create(names::kDesktopToZezizavAzorov))
        return 2;
    bool sent = args.empty(), taken = args.empty();
    for (;;) {
        if (!replies.IsSet()) replies.Open(names::kZezizavAzorovToDesktop);
        std::string text;
        if (replies.IsSet() && replies.Take(text, 3000) == ChannelResult::Done && !text.empty()) {
            std::size_t pos = 0;
            for (;;) {
                const std::size_t joint = text.find("\n|", pos);
                Say(text.substr(pos, joint == std::string::npos ? std::string::npos : joint - pos));
                if (joint == std::string::npos) break;
                pos = joint + 2;
            }
            if (!sent) sent = commands.Append(args[0], 3000) == ChannelResult::Done;
        }
        if (sent && !taken && commands.memory().TextLength() == 0) {
            taken = true;
            Say("TAKEN");
        }
        std::string command;
        if (TakeDropFile("DESKTOP_COMMAND", command) && commands.Append(command, 3000) == ChannelResult::Done)
            Say("SENT");
        Sleep(50);
    }
}

int Blocker(const std::vector<std::string>& args) {
    static ChannelMutex presence, cacheFile;
    static SlotChannel records;
    if (!presence.CreatePresence(names::kMalwareBlockerForSentry) || !cacheFile.Create(names::kBlockerToSentryCacheFile) ||
        !records.Create(names::kMalwareBlockerToSentry))
        return 2;
    auto writeAndWait = [](const std::string& rec) {
        if (records.Write(rec, 20000) != ChannelResult::Done) return false;
        for (int i = 0; i < 400 && records.memory().TextLength() > 0; ++i) Sleep(50);
        return records.memory().TextLength() == 0;
    };
    auto appendToCopy = [](const std::string& lines) {
        cacheFile.Take(plat::INFINITE);
        {
            std::ofstream out("MBTOMS_CACHE_CPY.txt", std::ios::binary | std::ios::app);
            out << lines;
        }
        cacheFile.Release();
    };
    if (args.at(0) == "slot") {
        for (std::size_t i = 1; i < args.size(); ++i) Say(writeAndWait(args[i]) ? "CONSUMED" : "STUCK");
    } else if (args.at(0) == "late") {
        if (!writeAndWait(args.at(1))) Say("STUCK");
        appendToCopy(args.at(2) + "|\r\n");
        Say("DONE");
    } else {
        const int n = std::stoi(args.at(1));
        std::string lines;
        for (int i = 0; i < n; ++i)
            lines += "1|/cache/" + std::to_string(i) + "|C" + std::to_string(i) + "|T" + std::to_string(i) + "|\r\n";
        appendToCopy(lines);
        records.Write(args.at(2), 20000);
        Say("DONE");
    }
    Idle();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string role = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (role == "agent") return Agent(args, true);
    if (role == "agent-silent") return Agent(args, false);
    if (role == "desktop") return Desktop(args);
    if (role == "blocker") return Blocker(args);
    return 2;
}
