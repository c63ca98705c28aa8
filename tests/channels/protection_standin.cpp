/*
 * Plays one of three protection programs towards the agent, using the real channel classes. It
 * creates its own presence, report and pid objects once, then loops: while unlinked it tries to
 * open the agent's objects and verify the agent, and while linked it watches the list mutexes,
 * reads commands and sends reports. Tests steer it through option words in an environment variable
 * and a send file, and follow it through the lines it appends to an events file, all relative to
 * the working directory.
 */
#include "tests/channels/protection_standin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "channels/local_channels.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "support/Shautil.h"

using namespace kelvara;

namespace kelvara_test {

namespace {

struct ProgramNames {
    const char* name;
    const char* presence;
    SlotNames report;
    PidMapNames pid;
    const char* agentPresence;
    const char* agentBusy;
    SlotNames command;
    const char* listCopy;
    const char* listClosed;
};

// Rows are filled by position, so their order must match the fields of ProgramNames. Several
// neighbouring fields share a type, and swapping two of them would still compile.
const ProgramNames kPrograms[] = {
    {"brandel", names::kZezizavAzorovForAgent, names::kZezizavAzorovToAgent, names::kZezizavAzorovPid,
     names::kAgentForZezizavAzorov, names::kAgentBusyZezizavAzorov, names::kAgentToZezizavAzorov,
     names::kListCopyZezizavAzorov, names::kListClosedZezizavAzorov},
    {"brandelgate", names::kMalwareBlockerForAgent, names::kMalwareBlockerToAgent, names::kMalwareBlockerPid,
     names::kAgentForMalwareBlocker, names::kAgentBusyMalwareBlocker, names::kAgentToMalwareBlocker,
     names::kListCopyMalwareBlocker, names::kListClosedMalwareBlocker},
    {"brandelusb", names::kDeviceWatchForAgent, names::kDeviceWatchToAgent, names::kDeviceWatchPid,
     names::kAgentForDeviceWatch, names::kAgentBusyDeviceWatch, names::kAgentToDeviceWatch,
     names::kListCopyDeviceWatch, names::kListClosedDeviceWatch},
};

const ProgramNames* Find(const std::string& name) {
    for (const auto& p : kPrograms)
        if (name == p.name) return &p;
    return nullptr;
}

bool HasOption(const std::string& options, const std::string& word) {
    // Commas around both sides make only whole words match: "deaf,silent" becomes ",deaf,silent,",
    // which contains ",deaf," but not ",sil,". Spaces are not trimmed, so "deaf, silent" does not
    // switch on silent.
    return ("," + options + ",").find("," + word + ",") != std::string::npos;
}

class EventFile {
public:
    explicit EventFile(const std::string& path) : path_(path) {}
    void Record(const std::string& line) const {
        // Opening in append mode for each line puts it at the current end of the file, and no
        // descriptor stays open between events.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) < 0) {
            // Nothing to do: the test sees the line missing.
        }
        ::close(fd);
    }

private:
    std::string path_;
};

// The report text a test dropped into "./<name>.send", taken whole.
std::string TakeSendFile(const std::string& name) {
    const std::string path = "./" + name + ".send";
    const std::string taken = path + ".taken";
    // Renaming first claims the text, so a new send file dropped during the read is neither mixed
    // in nor deleted by the unlink below. With no file waiting, the rename fails and the result is
    // empty.
    if (::rename(path.c_str(), taken.c_str()) != 0) return {};
    std::string text;
    const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    ::unlink(taken.c_str());
    return text;
}

}  // namespace

bool IsProtectionProgramName(const std::string& name) { return Find(name) != nullptr; }

int RunProtectionStandIn(const std::string& name) {
    const ProgramNames* p = Find(name);
    if (!p) return 2;
    const char* env = std::getenv(("KELVARA_STANDIN_" + name).c_str());
    const std::string options = env ? env : "";
    const bool silent = HasOption(options, "silent");
    const bool deaf = HasOption(options, "deaf");
    const bool keepClosed = HasOption(options, "keep-closed");
    plat::InstallStopSignalHandlers();

    const long own = static_cast<long>(::getpid());
    // With "wrong-pid" the id handed to the pid map is one above the real one, such as 501 for
    // process 500, while the "started" line still records the real id.
    const long published = HasOption(options, "wrong-pid") ? own + 1 : own;
    const EventFile events("./" + name + ".events");

    ChannelMutex presence;
    SlotChannel report;
    PidMap pid;
    presence.CreatePresence(p->presence);
    report.Create(p->report);
    pid.Create(p->pid, published);
    events.Record("started " + std::to_string(own));

    ChannelMutex agentPresence;
    ChannelMutex agentBusy;
    SlotChannel command;
    ChannelMutex listCopy;
    ChannelMutex listClosed;
    bool listCopying = false;
    auto openAgent = [&] {
        // Stops at the first object that does not open, leaving the earlier ones open; callers
        // therefore run closeAgent after a failure.
        return agentPresence.Open(p->agentPresence) && agentBusy.Open(p->agentBusy) && command.Open(p->command);
    };
    auto closeAgent = [&] {
        agentPresence.Close();
        agentBusy.Close();
        command.Close(/*releaseSemaphores=*/true);
        listCopy.Close();
        listClosed.Close();
    };
    // The list copy watch: while the agent holds the copy mutex the list is
    // closed once, under the closed mutex; "LOAD_WHITE_LIST|" loads it again.
    auto watchListCopy = [&] {
        // These two mutexes are not needed for linking, so each linked pass tries again until they
        // open.
        if (!listCopy.IsSet()) listCopy.Open(p->listCopy);
        if (!listClosed.IsSet()) listClosed.Open(p->listClosed);
        if (!listCopy.IsSet()) return;
        const bool held = listCopy.HeldElsewhere();
        if (held && !listCopying) {
            // Set before the take, so one period of holding gives at most one "list closed" line,
            // even when the take fails; it is cleared once the copy mutex is seen free.
            listCopying = true;
            if (listClosed.IsSet() && listClosed.Take(5000)) {
                events.Record("list closed");
                if (!keepClosed) listClosed.Release();
            }
        } else if (!held) {
            listCopying = false;
        }
    };

    bool linked = false;
    std::string pending;  // report text not yet handed to the agent
    // The agent that starts us has made its objects first: announce at once.
    if (!silent && openAgent()) {
        pid.Announce();
        linked = true;
        events.Record("linked");
    } else {
        closeAgent();
    }

    while (!plat::StopRequested()) {
        plat::Sleep(20);
        if (linked) {
            // Under the Component rule an agent that died holding its mutex still reads as running
            // on the first probe, so the unlink comes a pass later. Text in pending outlives the
            // unlink and goes out after the next link.
            if (!agentPresence.OwnerRunning(PresenceRule::Component)) {
                closeAgent();
                linked = false;
                events.Record("unlinked");
                continue;
            }
            watchListCopy();
            std::string text;
            // A deaf program never reads, so the first command stays in the slot and the agent's
            // next write finds it busy. A slot signalled without text reads successfully but
            // empty, hence the second check.
            if (!deaf && command.Read(text, 0) && !text.empty()) {
                events.Record("command " + text);
                if (text == "LOAD_WHITE_LIST|")
                    events.Record("list loaded " + FileChecksumText("./agent_whitelist.txt"));
            }
            // One text at a time: the next is taken once this one is out.
            if (pending.empty()) pending = TakeSendFile(name);
            // Report text goes out only while the agent's busy mutex is free
            // at once and the report slot is free; otherwise it waits.
            if (!pending.empty() && !agentBusy.HeldElsewhere() && report.AcquireWriter(0)) {
                if (report.Put(pending, SlotWrite::Append) == ChannelResult::Done) {
                    // Recorded before the reader is released, so the line is written before the
                    // agent can be woken for this text.
                    events.Record("reported " + std::to_string(pending.size()));
                    pending.clear();
                    // The writer semaphore stays taken here; the agent's read frees it, which
                    // keeps a second report from going out before the first is read.
                    report.ReleaseReader();
                } else {
                    // Nothing was put, so the slot is given back at once and the text stays in
                    // pending for a later pass.
                    report.ReleaseWriter();
                }
            }
            continue;
        }
        if (silent) continue;
        if (!openAgent()) {
            closeAgent();
            continue;
        }
        // Unlike the announcement at start-up, a later link checks the agent's echo of the
        // published id first. A refusal closes the agent's objects and the next pass starts over,
        // so "refused" can appear many times.
        if (pid.VerifyAgent(published)) {
            linked = true;
            events.Record("linked");
        } else {
            closeAgent();
            events.Record("refused");
        }
    }
    closeAgent();
    // The program's own presence, report and pid objects are still in scope here, so this line
    // does not yet mean they are gone.
    events.Record("stopped");
    return 0;
}

}  // namespace kelvara_test
