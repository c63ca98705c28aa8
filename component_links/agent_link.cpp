#include "component_links/agent_link.h"

#include <unistd.h>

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

int AgentLink::OpenAgentInterface(PidMap& pidMap, long ownPid, bool validatePid) {
    std::lock_guard lock(mu_);
    const bool busyFirst = names_.order == AgentObjectOrder::BusyThenListClosed;
    struct Step {
        ChannelMutex& mutex;
        const char* name;
    };
    const Step steps[] = {
        {presence_, names_.agentPresence},
        {listCopy_, names_.listCopy},
        {busyFirst ? busy_ : listClosed_, busyFirst ? names_.agentBusy : names_.listClosed},
        {busyFirst ? listClosed_ : busy_, busyFirst ? names_.listClosed : names_.agentBusy},
    };
    bool first = true;
    for (const Step& step : steps)
        if (!OpenMutex(step.mutex, step.name, first)) return 0;
    if (!commands_.IsSet()) {
        Pause(first);
        if (commands_.Open(names_.commands) != 1) return 0;
    }
    // The reader semaphore counts to one: a count already up is an earlier
    // announcement the agent has yet to take, and it reads this id all the same.
    int linked = 1;
    if (!validatePid) pidMap.Announce();
    else linked = pidMap.VerifyAgent(ownPid);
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
    presence_.Close();
    listCopy_.Close();
    listClosed_.Close();
    busy_.Close();
    commands_.Close(/*releaseSemaphores=*/true);
    // A waiter on the old copy mutex keeps that object alive: let it go.
    WakeListCopyWaiter();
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
