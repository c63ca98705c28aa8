// A peer program for the channel tests: plays any program's side of a local
// channel. Reads one command per line on stdin and answers one line on stdout.
//
//   presence-create NAME | presence-open NAME | probe NAME component|desktop
//   slot-create W R M | slot-open W R M
//   slot-write M WAITMS replace|append TEXT | slot-fill M WAITMS COUNT | slot-read M WAITMS
//   mbox-create MUTEX MEM | mbox-open MUTEX MEM
//   mbox-append MEM WAITMS TEXT | mbox-append-many MEM COUNT TAG | mbox-take MEM WAITMS
//   pid-create W R M | pid-open W R M | pid-announce M | pid-verify M WAITMS | pid-read M
//   pid-check M EXPECTEDPID WAITMS (the agent's side) | mutex-create NAME (not owned)
//   mutex-take NAME WAITMS | mutex-release NAME
//   getpid | exit (closes everything) | exit-noclose (ends without releasing)
//
// Run under a protection program's name it plays that program instead (see
// protection_standin.h).
//
// Texts in answers escape LF as "\n" so an answer stays one line.
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "channels/local_channels.h"
#include "tests/channels/protection_standin.h"

using namespace kelvara;

namespace {

// Mutexes are filed under their own name, the channels below under the name of their memory.
// Opening the same name again replaces the entry and destroys the earlier object once the new one
// is in place.
std::map<std::string, std::unique_ptr<ChannelMutex>> g_mutexes;
std::map<std::string, std::unique_ptr<SlotChannel>> g_slots;
std::map<std::string, std::unique_ptr<Mailbox>> g_mailboxes;
std::map<std::string, std::unique_ptr<PidMap>> g_pids;
// Names must outlive the objects that keep pointers to them.
std::map<std::string, std::string> g_names;

// The nodes of a std::map do not move, so the pointer stays valid while other names are added. A
// repeated name gives the same pointer again, because emplace leaves an existing entry alone.
const char* Keep(const std::string& s) { return g_names.emplace(s, s).first->second.c_str(); }

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string ResultWord(ChannelResult r) {
    switch (r) {
        case ChannelResult::Done: return "done";
        case ChannelResult::Busy: return "busy";
        case ChannelResult::TooLarge: return "toolarge";
        case ChannelResult::NotOpen: return "notopen";
    }
    // Reached only for a value outside the listed ones.
    return "?";
}

// Reading with >> stops before the separating space, so exactly one space is dropped. Further
// spaces belong to the text: two spaces before "hi" give " hi".
std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

// The map keeps ownership and the pointer is only borrowed. A name that was never opened gives
// nullptr, and unlike operator[] the search adds no entry.
template <class T>
T* Find(std::map<std::string, std::unique_ptr<T>>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second.get();
}

// Has to run before the normal end of the program. Static objects are destroyed in reverse order
// of their definition, so g_names would go first and leave the channel objects with dangling name
// pointers.
void CloseAll() {
    g_slots.clear();
    g_mailboxes.clear();
    g_pids.clear();
    g_mutexes.clear();
}

// Carries out one command and returns its answer without the line end. Missing words stay empty
// and missing numbers stay 0, so a short command is still answered. Commands on a name that was
// not opened here answer "notopen".
std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "presence-create" || cmd == "presence-open") {
        std::string name;
        in >> name;
        auto m = std::make_unique<ChannelMutex>();
        int ok = cmd == "presence-create" ? m->CreatePresence(Keep(name)) : m->Open(Keep(name));
        // Only a success is stored; otherwise the new object is destroyed here and an earlier
        // entry under that name stays.
        if (!ok) return "fail";
        // The word is built before the move, after which m is empty.
        std::string word = cmd == "presence-create" ? (m->existed() ? "ok existed" : "ok new") : "ok";
        g_mutexes[name] = std::move(m);
        return word;
    }
    if (cmd == "mutex-create") {
        std::string name;
        in >> name;
        auto m = std::make_unique<ChannelMutex>();
        if (!m->Create(Keep(name))) return "fail";
        g_mutexes[name] = std::move(m);
        return "ok";
    }
    if (cmd == "mutex-take" || cmd == "mutex-release") {
        std::string name;
        // mutex-release gives no wait time, so this stays 0 and is not used.
        unsigned long wait = 0;
        in >> name >> wait;
        ChannelMutex* m = Find(g_mutexes, name);
        if (!m) return "notopen";
        if (cmd == "mutex-release") return m->Release() ? "ok" : "fail";
        return m->Take(static_cast<plat::DWORD>(wait)) ? "ok" : "busy";
    }
    if (cmd == "probe") {
        std::string name, rule;
        in >> name >> rule;
        ChannelMutex* m = Find(g_mutexes, name);
        if (!m) return "notopen";
        // Any word other than "desktop", even a missing one, means the component rule.
        return m->OwnerRunning(rule == "desktop" ? PresenceRule::Desktop : PresenceRule::Component) ? "running" : "gone";
    }
    if (cmd == "slot-create" || cmd == "slot-open" || cmd == "pid-create" || cmd == "pid-open") {
        std::string w, r, mem;
        in >> w >> r >> mem;
        // Both kinds of channel take the same three names, so they are read once and the kinds
        // part here.
        if (cmd == "slot-create" || cmd == "slot-open") {
            SlotNames names{Keep(w), Keep(r), Keep(mem)};
            auto s = std::make_unique<SlotChannel>();
            int ok = cmd == "slot-create" ? s->Create(names) : s->Open(names);
            if (!ok) return "fail";
            // Read now because the next line moves s into the map.
            bool existed = s->existed();
            g_slots[mem] = std::move(s);
            return cmd == "slot-create" ? (existed ? "ok existed" : "ok new") : "ok";
        }
        PidMapNames names{Keep(w), Keep(r), Keep(mem)};
        auto p = std::make_unique<PidMap>();
        // The creating side hands over the id of this process; opening passes none.
        int ok = cmd == "pid-create" ? p->Create(names, static_cast<long>(getpid())) : p->Open(names);
        if (!ok) return "fail";
        g_pids[mem] = std::move(p);
        return "ok";
    }
    if (cmd == "slot-write" || cmd == "slot-fill") {
        std::string mem, mode;
        unsigned long wait = 0;
        in >> mem >> wait;
        std::string text;
        SlotWrite how = SlotWrite::Replace;
        if (cmd == "slot-write") {
            in >> mode;
            // Only "append" appends. slot-fill does not come here and keeps Replace from above.
            how = mode == "append" ? SlotWrite::Append : SlotWrite::Replace;
            // Read after the mode word, so the text starts behind exactly one space and may hold
            // spaces itself.
            text = Rest(in);
        } else {
            std::size_t count = 0;
            in >> count;
            // Makes a text of any length from a number, so large sizes can be tried without
            // sending them through stdin.
            text.assign(count, 'x');
        }
        SlotChannel* s = Find(g_slots, mem);
        if (!s) return "notopen";
        return ResultWord(s->Write(text, static_cast<plat::DWORD>(wait), how));
    }
    if (cmd == "slot-read") {
        std::string mem;
        unsigned long wait = 0;
        in >> mem >> wait;
        SlotChannel* s = Find(g_slots, mem);
        if (!s) return "notopen";
        std::string text;
        if (!s->Read(text, static_cast<plat::DWORD>(wait))) return "nothing";
        // The leading word keeps an empty text, "text ", apart from "nothing", which means that
        // Read delivered none.
        return "text " + Escape(text);
    }
    if (cmd == "mbox-create" || cmd == "mbox-open") {
        std::string mutexName, mem;
        in >> mutexName >> mem;
        MailboxNames names{Keep(mutexName), Keep(mem)};
        auto b = std::make_unique<Mailbox>();
        int ok = cmd == "mbox-create" ? b->Create(names) : b->Open(names);
        if (!ok) return "fail";
        g_mailboxes[mem] = std::move(b);
        return "ok";
    }
    if (cmd == "mbox-append" || cmd == "mbox-append-many") {
        std::string mem;
        in >> mem;
        Mailbox* b = Find(g_mailboxes, mem);
        if (!b) return "notopen";
        if (cmd == "mbox-append") {
            unsigned long wait = 0;
            in >> wait;
            // Rest continues right behind the wait time, so the message keeps its inner spaces.
            return ResultWord(b->Append(Rest(in), static_cast<plat::DWORD>(wait)));
        }
        int count = 0;
        std::string tag;
        in >> count >> tag;
        int done = 0;
        // With COUNT 2 and TAG A the mailbox gets "A-0|" and "A-1|", so a reader can tell the
        // writers apart and check the order. The long wait lets several peers append at once, and
        // the answer counts only the successful ones.
        for (int i = 0; i < count; ++i)
            if (b->Append(tag + "-" + std::to_string(i) + "|", 30000) == ChannelResult::Done) ++done;
        return "done " + std::to_string(done);
    }
    if (cmd == "mbox-take") {
        std::string mem;
        unsigned long wait = 0;
        in >> mem >> wait;
        Mailbox* b = Find(g_mailboxes, mem);
        if (!b) return "notopen";
        std::string text;
        ChannelResult r = b->Take(text, static_cast<plat::DWORD>(wait));
        // Other outcomes use the same words as a write, so "busy" and an empty text stay distinct.
        if (r != ChannelResult::Done) return ResultWord(r);
        return "text " + Escape(text);
    }
    if (cmd == "pid-check") {
        std::string mem;
        long expected = 0;
        unsigned long wait = 0;
        in >> mem >> expected >> wait;
        PidMap* p = Find(g_pids, mem);
        if (!p) return "notopen";
        // The agent's side of the check: the expected process id comes from the command, not from
        // this process.
        switch (p->CheckProgram(expected, static_cast<plat::DWORD>(wait))) {
            case PidCheck::Verified: return "verified";
            case PidCheck::Refused: return "refused";
            case PidCheck::TimedOut: return "timeout";
            case PidCheck::NotOpen: return "notopen";
        }
        return "?";
    }
    if (cmd == "pid-announce" || cmd == "pid-verify" || cmd == "pid-read") {
        std::string mem;
        in >> mem;
        PidMap* p = Find(g_pids, mem);
        if (!p) return "notopen";
        if (cmd == "pid-announce") return p->Announce() ? "ok" : "refused";
        if (cmd == "pid-verify") {
            unsigned long wait = 0;
            in >> wait;
            // The program's side: this process offers its own id for the agent to confirm.
            return p->VerifyAgent(static_cast<long>(getpid()), static_cast<plat::DWORD>(wait)) ? "accepted"
                                                                                                : "refused";
        }
        long pid = 0;
        return p->ReadPid(&pid) ? std::to_string(pid) : "empty";
    }
    if (cmd == "getpid") return std::to_string(getpid());
    if (cmd == "exit") {
        // std::exit runs the static destructors, so the objects are closed before it while their
        // names still exist.
        CloseAll();
        std::cout << "bye" << std::endl;
        std::exit(0);
    }
    if (cmd == "exit-noclose") {
        // std::endl flushes the answer, which matters because _exit writes out no buffers. _exit
        // also skips the destructors, so mutexes and memory are left as after a crash.
        std::cout << "bye" << std::endl;
        _exit(0);
    }
    return "unknown " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0) {
        std::string self = argv[0];
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
        // "/tmp/t/prog" gives "prog".
        self = self.substr(self.rfind('/') + 1);
        if (kelvara_test::IsProtectionProgramName(self)) return kelvara_test::RunProtectionStandIn(self);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        // An empty line gets no answer, so the sender must not wait for one.
        if (line.empty()) continue;
        // The flush by std::endl is needed on a pipe: the test waits for this answer before it
        // sends the next command.
        std::cout << Run(line) << std::endl;
    }
    // The end of the input closes everything as "exit" does, but without the answer "bye".
    CloseAll();
    return 0;
}
