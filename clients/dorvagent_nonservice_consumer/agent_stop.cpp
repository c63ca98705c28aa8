/*
 * Ends the agent, whether the request comes as a word in the control file, as a stop signal, or
 * from the agent itself when it wants its service to restart it. CheckForTermination is the
 * polling point: it looks at the signal flag, then reads the file and hands the word to ActOnWord,
 * which reports the status and removes the file. StopTheAgent and RestartAgent go through it
 * before they turn to AskServiceForRestart, and the process ends in Exit. Configure has to come
 * first, because the path and the closing routine are empty until then.
 */
#include "clients/dorvagent_nonservice_consumer/agent_stop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/stop_signal.h"

namespace kelvara::agent {

namespace {

// lstat does not follow links, so a dangling link at this path still counts as present.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first word of the file; nullopt when it cannot be opened.
std::optional<std::string> ReadWord(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string word;
    in >> word;
    if (word.size() > 255) word.resize(255);
    // A file without content gives an empty word, not nullopt, so callers can tell it from one
    // that can't be opened.
    return word;
}

void ReportStatus(AgentStatus status) { UpdateAgentStatus(Session().nodeId.load(), status); }

}  // namespace

AgentStop& Stop() {
    static AgentStop stop;
    return stop;
}

void AgentStop::Configure(std::string controlFile, std::function<void()> closeAll) {
    controlFile_ = std::move(controlFile);
    closeAll_ = std::move(closeAll);
}

bool AgentStop::CreateControlFileLock() { return controlLock_.Create(names::kControlFileLock) == 1; }

void AgentStop::DeleteControlFile(bool underLock) {
    (void)underLock;
    for (;;) {
        const int rc = ::unlink(controlFile_.c_str());
        AgentLog("main", "returnFileDeleteValue = [" + std::to_string(rc == 0 ? 1 : 0) + "]");
        // A file that someone else removed first also counts as deleted, although this unlink
        // failed.
        if (rc == 0 || !FileExists(controlFile_)) return;
        plat::Sleep(timings_.pauseMs);
    }
}

void AgentStop::RemoveLeftoverControlFile() {
    if (!FileExists(controlFile_)) return;
    plat::Sleep(timings_.pauseMs);
    // The file is deleted with or without the lock; a lock not obtained within lockWaitMs only
    // changes the log line and the way DeleteControlFile is called.
    if (controlLock_.Take(timings_.lockWaitMs)) {
        AgentLog("main", "Control file deleted inside wait.");
        DeleteControlFile(true);
        controlLock_.Release();
    } else {
        AgentLog("main", "Control file deleted outside wait.");
        DeleteControlFile(false);
    }
}

// Only the exact word "s" is a stop; any other word, "S" included, is a shutdown. A shutdown is
// passed on to the component only when its link is initialized.
void AgentStop::ActOnWord(const std::string& word) {
    if (word == "s") {
        ReportStatus(AgentStatus::Stopped);
    } else {
        ReportStatus(AgentStatus::ShutDown);
        if (LinkState(Component::ZezizavAzorov).initialized) SendNodeShutdownCommandToZezizavAzorov();
    }
    plat::Sleep(timings_.pauseMs);
    // The unlink runs even if the lock was not obtained. If the file stayed, the next check would
    // find the same word and act on it again.
    const bool locked = controlLock_.Take(timings_.lockWaitMs);
    ::unlink(controlFile_.c_str());
    if (locked) controlLock_.Release();
}

int AgentStop::CheckForTermination() {
    // The signal comes before the file. EndOnSignal does not return, so a control file present at
    // that moment stays unread.
    if (plat::StopRequested()) EndOnSignal();
    if (!FileExists(controlFile_)) return 0;
    AgentLog("CheckForTermination", "Control file_exists");
    const std::optional<std::string> word = ReadWord(controlFile_);
    if (!word) {
        AgentLog("CheckForTermination", controlFile_ + " can't be opened for reading.", QPX_LOG_ERROR);
        return 0;
    }
    // The file exists but holds no word yet. It is left in place, and the next call reads it
    // again.
    if (word->empty()) return 0;
    ActOnWord(*word);
    return 1;
}

void AgentStop::StopTheAgent() {
    AgentLog("StopTheAgent", "Inside StopTheAgent");
    // With the default timings this allows 20 waits of 1000 ms, about 20 seconds, for a request to
    // arrive before the agent asks its service itself.
    for (int i = 0; i < timings_.stopRequestWaits; ++i) {
        plat::Sleep(timings_.stopRequestWaitMs);
        if (CheckForTermination() == 1) Exit(kExitDone);
    }
    AskServiceForRestart();
}

void AgentStop::RestartAgent() {
    AgentLog("RestartAgent", "Inside RestartAgent() ");
    if (CheckForTermination() == 1) Exit(kExitDone);
    AskServiceForRestart();
}

void AgentStop::AskServiceForRestart() {
    const char* fn = "StopTheAgent";
    ReportStatus(AgentStatus::Stopped);
    AgentLog(fn, "Terminating method.", QPX_LOG_INFO);
    std::fflush(nullptr);
    // A last look at the file before the service is involved: a word found here is acted on and
    // ends the agent without any service control.
    if (FileExists(controlFile_)) {
        const std::optional<std::string> word = ReadWord(controlFile_);
        if (!word) AgentLog(fn, controlFile_ + " can't be opened for reading.", QPX_LOG_ERROR);
        if (word && !word->empty()) {
            ActOnWord(*word);
            Exit(kExitDone);
        }
    }
    // Does not return, because it ends in Exit. The code after each call relies on this and uses
    // the handles without a further check.
    auto fail = [&](const char* what) {
        AgentLog(fn, std::string(what) + std::to_string(plat::GetLastError()), QPX_LOG_ERROR);
        ReportStatus(AgentStatus::Stopped);
        Exit(kExitDone);
    };
    plat::SC_HANDLE manager = plat::OpenSCManager(nullptr, nullptr, plat::GENERIC_READ | plat::GENERIC_WRITE);
    if (!manager) fail("OpenSCManager error = ");
    AgentLog(fn, "OpenSCManager successful");
    plat::SC_HANDLE service = plat::OpenService(manager, kAgentServiceName, plat::GENERIC_EXECUTE);
    if (!service) {
        plat::CloseServiceHandle(manager);
        fail("OpenService error = ");
    }
    AgentLog(fn, "OpenService successful");
    plat::SERVICE_STATUS status{};
    if (!plat::ControlService(service, SERVICE_CONTROL_RESTART, &status)) {
        plat::CloseServiceHandle(service);
        plat::CloseServiceHandle(manager);
        fail("ControlService [SERVICE_CONTROL_RESTART] error = ");
    }
    AgentLog(fn, "ControlService successfully called with [SERVICE_CONTROL_RESTART]");
    // The result is ignored on purpose of the sequence: a request that arrives between the two
    // controls gets its status and its file removed, and the stop control still follows.
    CheckForTermination();
    if (plat::ControlService(service, plat::SERVICE_CONTROL_STOP, &status))
        AgentLog(fn, "ControlService successfully called with [SERVICE_CONTROL_STOP]");
    else
        AgentLog(fn, "ControlService [SERVICE_CONTROL_STOP] error = " + std::to_string(plat::GetLastError()));
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
    Exit(kExitDone);
}

void AgentStop::EndOnSignal() {
    AgentLog("handle_signal", "Exit with value " + std::to_string(plat::StopSignalNumber()));
    ReportStatus(AgentStatus::Stopped);
    Exit(kExitStartUpFailure);
}

void AgentStop::Exit(int code) {
    // A routine of the exit may itself look for a stop request.
    if (!exiting_) {
        // Set before closeAll_ runs, so an Exit called from inside the closing routine skips it
        // and ends the process instead of recursing.
        exiting_ = true;
        if (closeAll_) closeAll_();
    }
    ItTurnOffQPXLog();
    // std::_Exit flushes no streams and runs no static destructors or atexit handlers, so whatever
    // must be written or closed has to be done before it.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kelvara::agent
