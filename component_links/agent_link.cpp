#include "component_links/agent_link.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "support/ItQPX_Logging.h"

namespace kelvara {

AgentLink::AgentLink(const AgentLinkNames& names, plat::DWORD openPauseMs)
    : wake_(plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr)), names_(names), pauseMs_(openPauseMs) {}

AgentLink::~AgentLink() {
    CloseAgentInterface();
    if (wake_) plat::CloseHandle(wake_);
}

// Pauses before every open but the first of an attempt, so an absent agent
// costs the main loop nothing.
void AgentLink::Pause(bool& first) const {
    if (!first) ::usleep(pauseMs_ * 1000);
    first = false;
}

bool AgentLink::OpenMutex(ChannelMutex& m, const char* name, bool& first) {
    if (m.IsSet()) return true;
    Pause(first);
    return m.Open(name) == 1;
}

namespace {

struct Step {
    ChannelMutex* mutex;
    const char* name;  // null: not opened by this program
};

}  // namespace

bool AgentLink::OpenCommands(bool& first) {
    if (commands_.IsSet()) return true;
    Pause(first);
    if (commands_.Open(names_.commands) != 1) {
        Log(std::string(commands_.failed() ? commands_.failed() : names_.commands.memory) + "==NULL");
        return false;
    }
    if (names_.commandSlotRecoveryMs != 0 && !std::exchange(commandSlotChecked_, true)) RecoverCommandSlot();
    return true;
}

// A program killed while it carried out a command leaves the command slot's
// writer semaphore taken, and the agent could never send again. A command
// that waits is left for the program's loop; a writer still taken after the
// settle time with nothing signalled is freed (the command the dead run had
// taken is not carried out again).
void AgentLink::RecoverCommandSlot() {
    auto commandWaits = [this] {
        if (!commands_.TryTakeReader(0)) return false;
        commands_.ReleaseReader();
        return true;
    };
    if (commandWaits()) return;
    if (commands_.AcquireWriter(names_.commandSlotRecoveryMs)) {
        commands_.ReleaseWriter();
        return;
    }
    if (commandWaits()) return;
    Log("Command slot held by an earlier run; freed.");
    commands_.ReleaseWriter();
}

void AgentLink::Log(const std::string& text) const {
    if (names_.logSource) ItUpdateQPXLog(names_.logSource, "OpenAgentInterface", text.c_str(), QPX_LOG_DEBUG);
}

int AgentLink::OpenAgentInterface(PidMap& pidMap, long ownPid, bool validatePid) {
    std::lock_guard lock(mu_);
    const Step presence{&presence_, names_.agentPresence}, copy{&listCopy_, names_.listCopy},
        closed{&listClosed_, names_.listClosed}, busy{&busy_, names_.agentBusy},
        control{&controlFile_, names_.controlFileLock};
    std::array<Step, 5> steps{presence, copy, control, closed, busy};
    if (names_.order == AgentObjectOrder::BusyThenListClosed) steps = {presence, copy, busy, control, closed};
    if (names_.order == AgentObjectOrder::BusyFirst) steps = {busy, copy, presence, control, closed};
    bool first = true;
    bool leading = true;
    for (const Step& step : steps) {
        if (!step.name) continue;
        // Without the order's first object the agent is not there: nothing to say.
        const bool quiet = std::exchange(leading, false);
        if (!OpenMutex(*step.mutex, step.name, first)) {
            if (!quiet) Log(std::string(step.name) + "==NULL");
            return 0;
        }
    }
    if (!OpenCommands(first)) return 0;
    // The reader semaphore counts to one: a count already up is an earlier
    // announcement the agent has yet to take, and it reads this id all the same.
    int linked = 1;
    Log(std::string("ValidatePID = [") + (validatePid ? "1" : "0") + "]");
    if (!validatePid) {
        pidMap.Announce();
    } else {
        Log("Verifying agent...");
        linked = pidMap.VerifyAgent(ownPid);
        Log(linked == 1 ? "Agent verify passed!" : "Agent could not be verified. Interface will be closed.");
    }
    if (linked == 1) WakeListCopyWaiter();
    return linked;
}

int AgentLink::CheckAgentInterface() {
    std::lock_guard lock(mu_);
    if (!presence_.IsSet() || !listCopy_.IsSet() || !listClosed_.IsSet() || !busy_.IsSet() || !commands_.IsSet())
        return 0;
    return presence_.OwnerRunning(PresenceRule::Component);
}

void AgentLink::CloseAgentInterface() {
    std::lock_guard lock(mu_);
    // A link that opened nothing (no agent, looked for once per idle period)
    // changes nothing a waiter sleeps on.
    const bool wasOpen = presence_.IsSet() || listCopy_.IsSet() || listClosed_.IsSet() || busy_.IsSet() ||
                         controlFile_.IsSet() || commands_.IsSet();
    controlFile_.Close();
    presence_.Close();
    listCopy_.Close();
    listClosed_.Close();
    busy_.Close();
    commands_.Close(/*releaseSemaphores=*/true);
    // A waiter on the old copy mutex keeps that object alive: let it go.
    if (wasOpen) WakeListCopyWaiter();
}

std::optional<bool> AgentLink::ListCopyInProgress() {
    std::lock_guard lock(mu_);
    if (!listCopy_.IsSet() || !commands_.IsSet()) return std::nullopt;
    return listCopy_.HeldElsewhere();
}

bool AgentLink::HoldListClosed(const std::function<void()>& fn, std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(mu_);
            if (!listClosed_.IsSet() || !presence_.IsSet()) return false;
            if (listClosed_.Take(0)) {
                fn();
                listClosed_.Release();
                return true;
            }
            if (presence_.OwnerRunning(PresenceRule::Component) == 0) return false;
        }
        ::usleep(100 * 1000);
    }
    return false;
}

void AgentLink::WakeListCopyWaiter() {
    if (wake_) plat::SetEvent(wake_);
}

void AgentLink::WaitListCopyChange(bool copyRunning) {
    // Without the event there is nothing to sleep on: look again after a turn.
    if (!wake_) {
        ::usleep(100 * 1000);
        return;
    }
    plat::Handle copy = nullptr;
    {
        std::lock_guard lock(mu_);
        if (listCopy_.IsSet() && commands_.IsSet()) copy = listCopy_.handle();
    }
    if (!copy) {
        plat::WaitForSingleObject(wake_, plat::INFINITE);
        return;
    }
    if (copyRunning) {
        plat::WaitForSingleObject(wake_, 100);
        return;
    }
    // A close after the look above sets the event first, so a handle that
    // went meanwhile fails here and the event then returns at once.
    if (plat::WaitForMutexOwned(copy, wake_, plat::INFINITE) == plat::WAIT_FAILED)
        plat::WaitForSingleObject(wake_, plat::INFINITE);
}

}  // namespace kelvara
