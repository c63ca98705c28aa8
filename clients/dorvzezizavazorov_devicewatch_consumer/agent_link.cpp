/*
 * Probes the agent's busy mutex, takes its pending command, and maps the command's text to a log
 * line.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"

#include "lists/list_set.h"

namespace kelvara::devicewatch {

bool AgentLink::Busy() {
    ChannelMutex& busy = agentBusy();
    // A mutex that is not set counts as busy.
    if (!busy.IsSet() || !busy.Take(0)) return true;
    busy.Release();
    return false;
}

std::optional<std::string> AgentLink::TakeCommand() {
    SlotChannel& slot = commands();
    // nullopt means nothing was signalled, so an empty string is a different result.
    if (!slot.IsSet() || !slot.TryTakeReader(0)) return std::nullopt;
    std::string text = slot.TakeText();
    slot.ReleaseWriter();
    return text;
}

std::string HandleAgentCommand(const std::string& text, plat::Handle whiteListMutex, plat::Handle blackListMutex) {
    if (text == "LOAD_WHITE_LIST|") {
        lists::ListSet::Lock white(whiteListMutex);
        // Both locks last until the return.
        lists::ListSet::Lock black(blackListMutex);
        return "Command ignored. White list doesn't exist.";
    }
    if (text == "SET_WHITELIST_COPY|" || text == "RESET_WHITELIST_COPY|") return "No action taken.";
    return "Unsupported command.";
}

}  // namespace kelvara::devicewatch
