#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"

#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"
#include "lists/list_set.h"
#include "platform/clock.h"

namespace kelvara::devicewatch {

bool AgentLink::Open(PidMap& pid, long ownPid, bool validatePid) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    bool first = true;
    auto step = [&](auto&& open) {
        if (!first) plat::Sleep(100);
        first = false;
        return open() == 1;
    };
    auto mutex = [&](ChannelMutex& m, const char* name) { return m.IsSet() || step([&] { return m.Open(name); }); };
    if (!mutex(presence_, names::kAgentForDeviceWatch) || !mutex(listCopy_, names::kListCopyDeviceWatch) ||
        !mutex(busy_, names::kAgentBusyDeviceWatch) || !mutex(listClosed_, names::kListClosedDeviceWatch) ||
        !(commands_.IsSet() || step([&] { return commands_.Open(names::kAgentToDeviceWatch); })))
        return false;
    if (!validatePid) {
        pid.Announce();  // the agent reads our id from the map
        return true;
    }
    // PidMap logs "PID: <own>, Agent passed in: <echo>" and the verdict.
    return pid.VerifyAgent(ownPid) == 1;
}

bool AgentLink::Present() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!presence_.IsSet() || !listCopy_.IsSet() || !busy_.IsSet() || !listClosed_.IsSet() || !commands_.IsSet())
        return false;
    return presence_.OwnerRunning(PresenceRule::Component) == 1;
}

void AgentLink::Close() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    linked = false;
    busy_.Close();
    presence_.Close();
    listCopy_.Close();
    listClosed_.Close();
    commands_.Close(/*releaseSemaphores=*/true);
}

bool AgentLink::Busy() {
    if (!busy_.IsSet() || !busy_.Take(0)) return true;
    busy_.Release();
    return false;
}

std::optional<std::string> AgentLink::TakeCommand() {
    if (!commands_.IsSet() || !commands_.TryTakeReader(0)) return std::nullopt;
    std::string text = commands_.TakeText();
    commands_.ReleaseWriter();
    return text;
}

bool AgentLink::ListCopyFree() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!linked || !listCopy_.IsSet()) return true;
    if (!listCopy_.Take(0)) return false;
    listCopy_.Release();
    return true;
}

bool AgentLink::HoldListClosed(const std::function<void()>& fn, plat::DWORD waitMs) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!listClosed_.IsSet() || !listClosed_.Take(waitMs)) return false;
    fn();
    listClosed_.Release();
    return true;
}

std::string HandleAgentCommand(const std::string& text, plat::Handle whiteListMutex, plat::Handle blackListMutex) {
    if (text == "LOAD_WHITE_LIST|") {
        lists::ListSet::Lock white(whiteListMutex);
        lists::ListSet::Lock black(blackListMutex);
        return "Command ignored. White list doesn't exist.";
    }
    if (text == "SET_WHITELIST_COPY|" || text == "RESET_WHITELIST_COPY|") return "No action taken.";
    return "Unsupported command.";
}

}  // namespace kelvara::devicewatch
