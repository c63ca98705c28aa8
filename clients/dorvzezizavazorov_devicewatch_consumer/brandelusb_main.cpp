// brandelusb, the Zezizav Azorov Device Watch: start-up, the 500 ms main loop
// and shutdown. The installation directory is the current directory. The
// drive poll runs on its own thread and hands finished drive records to the
// loop; the loop keeps the agent link, replays the cache file, takes the
// agent's commands and delivers the records.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/program_usage.h"
#include "component_links/list_copy_watch.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_poll.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_objects.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/reports.h"
#include "lists/list_files.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "support/ItQPX_Logging.h"
#include "support/worker_thread.h"

using namespace kelvara::devicewatch;

namespace {

constexpr plat::DWORD kLoopTurnMs = 500;

// All parts of a run, in the order they depend on each other: reports takes agent and objects,
// poll takes handOff, and listCopy takes agent and the lists, so those should stand above them.
// config is only a reference and must outlive this object.
struct Program {
    explicit Program(const Config& c) : config(c), objects(c), reports(c, agent, objects.report) {}
    const Config& config;
    long pid = static_cast<long>(::getpid());
    MainObjects objects;
    AgentLink agent;
    RecordQueue handOff;
    DrivePoll poll{handOff};
    kelvara::ListCopyWatch listCopy{agent, objects.lists, kSrc};
    ReportDesk reports;
    // Keeps the stand-alone message to one per stretch without the agent, not one per turn.
    bool standAloneSetUpDone = false;
    // Last, so it is gone before the threads' owners: they stop in the
    // reverse order of their start.
    kelvara::WorkerThreads threads;
};

void Info(const std::string& text) { Log("main", text, QPX_LOG_INFO); }
void Debug(const std::string& text) { Log("main", text); }

// Used for a start-up that ends before anything needs spilling; the result is 0 even on failure. A
// null reason leaves out the first line.
int Exit(const char* why) {
    if (why) Info(why);
    Info("Terminating method.");
    Debug("Zezizav Azorov Device Watch exited.");
    ItTurnOffQPXLog();
    return 0;
}

void CloseAgentLink(Program& p) {
    p.agent.linked = false;
    p.agent.CloseAgentInterface();
}

void AgentLost(Program& p) {
    Debug("Disconnected from the agent. Zezizav Azorov Device Watch now running in stand-alone mode.");
    CloseAgentLink(p);
    // Cleared so that the stand-alone step runs again in this same turn; the replay mark stays
    // down until the next link sets it.
    p.standAloneSetUpDone = false;
    p.reports.replayMark = false;
    p.reports.Reclaim();
    p.reports.SpillPending();
}

void StepAgentLink(Program& p) {
    // A linked turn only checks the link. Without one, an open is tried each turn, about twice a
    // second.
    if (p.agent.linked) {
        if (p.agent.CheckAgentInterface() == 0) AgentLost(p);
        return;
    }
    if (p.agent.OpenAgentInterface(p.objects.pid, p.pid, /*validatePid=*/true) == 0) {
        CloseAgentLink(p);
        return;
    }
    Debug("Connected to the agent! Zezizav Azorov Device Watch now running in connected mode.");
    p.agent.linked = true;
    p.reports.replayMark = true;
    // The agent may have gone since the open, so the new link is checked at once. The flags are
    // set before, because AgentLost() clears them again.
    if (p.agent.CheckAgentInterface() == 0) AgentLost(p);
}

void StepStandAloneSetUp(Program& p) {
    if (p.agent.linked || p.standAloneSetUpDone) return;
    p.standAloneSetUpDone = true;
    Debug("Setting up for stand-alone mode complete.");
}

void StepAgentCommand(Program& p) {
    if (!p.agent.linked) return;
    const std::optional<std::string> text = p.agent.TakeCommand();
    if (!text) return;
    Debug("Agent signaled a command to read:");
    if (text->empty()) return;
    Debug("Command from the agent obtained:");
    Debug(*text);
    Debug(HandleAgentCommand(*text, p.objects.lists.mutex(kelvara::lists::ListSet::Which::White),
                             p.objects.lists.mutex(kelvara::lists::ListSet::Which::Black)));
}

void StepReportTurn(Program& p) {
    // Queued records go to the desk before the report turn, so one finished during the sleep is
    // already part of it.
    for (const DriveRecord& record : p.handOff.TakeAll()) p.reports.Add(record);
    p.reports.ReportTurn(p.listCopy.copyInProgress());
}

void ShutDown(Program& p) {
    // The poll thread must be stopped before the queue is drained, or it could add a record after
    // the last TakeAll() that would never be spilled. Early exits from main() come here too; a
    // thread that did not start was not registered with Started().
    p.threads.StopAll();
    // Whatever never reached the agent waits for it in the cache file.
    for (const DriveRecord& record : p.handOff.TakeAll()) p.reports.Add(record);
    p.reports.SpillPending();
    Debug("Hand-off queue peak: " + std::to_string(p.handOff.peak()) +
          ", records written to the cache file: " + std::to_string(p.reports.spilledRecords()));
    CloseAgentLink(p);
    p.objects.Close();
    Info("Terminating method.");
    Debug("Zezizav Azorov Device Watch exited sucessfully!");
    ItTurnOffQPXLog();
}

}  // namespace

int main(int argc, char** argv) {
    static const kelvara::ProgramUsage usage{
        "brandelusb",
        "The Zezizav Azorov Device Watch: reports each removable drive that appears, with the executables on it, "
        "to the agent.",
        "the current directory (the installation directory); it keeps its cache file \"MSDWEC.txt\" there. Runs "
        "as root.",
        {},
    };
    // A usage request ends here, before the log is opened or the instance check made.
    if (auto code = kelvara::HandleUsage(argc, argv, usage)) return *code;
    ItInitQPXLog(kSrc, "main", "Orvane_Ridarez_Eridid_Azudev_Avadi.log", 0);
    Info("KV Zezizav Azorov Device Watch started!");
    Info("MSDWAgentVersion is: [" + std::to_string(kMSDWAgentVersion) + "]");
    const long ownPid = static_cast<long>(::getpid());
    Debug("Zezizav Azorov Device Watch PID: " + std::to_string(ownPid));
    // Done before the signal handlers, paths and shared objects, so a second instance leaves
    // without touching those of the first.
    const bool continueOpen = CheckMSDWInstance(ownPid);
    Debug("ContinueOpen = [" + std::to_string(continueOpen ? 1 : 0) + "]");
    if (!continueOpen) {
        ItTurnOffQPXLog();
        return 0;
    }
    plat::InstallStopSignalHandlers();
    Debug("Signal handlers installed.");

    const std::optional<Config> config = SetGlobalFilePaths();
    if (!config) return Exit("An error occurred while trying to determine location on file system.");
    Program p(*config);
    if (!p.objects.Open(p.pid)) {
        // Open() may have failed halfway, so what it made is closed here.
        p.objects.Close();
        return Exit(nullptr);
    }
    // A black list left from an earlier installation is never the agent's current one.
    Debug("Remove result is: [" + std::to_string(std::remove(config->blackListPath.c_str())) + "]");

    if (p.agent.OpenAgentInterface(p.objects.pid, p.pid, /*validatePid=*/false) == 1) {
        p.agent.linked = true;
        Info("Communication with Agent established.");
        Debug("Agent interface open. Connected to running agent.");
    } else {
        // A missing agent is not an error: the main loop tries again each turn.
        CloseAgentLink(p);
        Info("Communication with Agent not established.");
        Debug("Could not open agent interface (agent may not be running). All messages will be sent to cache file.");
    }
    if (!p.listCopy.Start()) {
        Debug("Exiting Zezizav Azorov Device Watch. Could not start SetWhiteListCopyThreadFunc! " +
              p.listCopy.error().message());
        ShutDown(p);
        return 0;
    }
    // Registered only after a successful start, so StopAll() has no stop to call for a thread that
    // never ran.
    p.threads.Started([&p] { p.listCopy.Stop(); });
    // A cache file that can be opened marks a replay now, without waiting for a new link to set
    // it.
    if (kelvara::lists::FileOpensReadWrite(config->cachePath)) p.reports.replayMark = true;
    if (!p.poll.Start()) {
        Debug("Exiting Zezizav Azorov. Could not open watch thread for USB! " + p.poll.error().message());
        ShutDown(p);
        return 0;
    }
    p.threads.Started([&p] { p.poll.Stop(); });

    while (!plat::StopRequested()) {
        plat::Sleep(kLoopTurnMs);
        // A stop that came during the sleep skips the turn and goes straight to ShutDown().
        if (plat::StopRequested()) break;
        // The link step comes first because the steps after it act on the state it leaves in
        // linked and replayMark.
        StepAgentLink(p);
        StepStandAloneSetUp(p);
        p.reports.ReplayTurn();
        if (!p.poll.Running()) {
            // Without the poll no more records come, so the program ends; ShutDown() still takes
            // the queued ones to the cache file.
            Debug("Device Watch Thread terminated! Zezizav Azorov Device Watch exiting...");
            break;
        }
        StepAgentCommand(p);
        StepReportTurn(p);
    }
    if (plat::StopRequested()) Debug("Signal handle called with [" + std::to_string(plat::StopSignalNumber()) + "]");
    ShutDown(p);
    return 0;
}
