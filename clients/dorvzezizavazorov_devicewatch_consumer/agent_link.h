// The Device Watch's link to the agent: the agent's objects it opens, its
// side of the process-id handshake, the presence test, the busy probe, the
// commands, and what the list copy watch thread needs of the link. Every
// wait on an agent object is bounded, so a hung or dead agent never stops
// the loop. The list copy watch shares the handles with the main thread;
// the link's own lock keeps a close from pulling them away mid-use.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "clients/dorvagent_nonservice_consumer/local_channels.h"

namespace kelvara::devicewatch {

class AgentLink {
public:
    // OpenAgentInterface: opens what is unset, in the agent's order, 100 ms
    // apart; then announces this program (first attach) or checks the
    // agent's echo within a bounded wait. True when linked.
    bool Open(PidMap& pid, long ownPid, bool validatePid);
    // CheckAgentInterface: false when a handle is missing or the agent is gone.
    bool Present();
    // CloseAgentInterface.
    void Close();

    // True unless the agent busy mutex can be taken at once (it is then
    // released at once).
    bool Busy();
    // The agent's command text when it signalled one (zero wait); the slot
    // is given back to the agent in every case.
    std::optional<std::string> TakeCommand();

    // For the list copy watch: true while the list copy mutex is free (it is
    // given back at once) or the link is closed.
    bool ListCopyFree();
    // Runs fn holding the list closed mutex, waited for at most waitMs.
    bool HoldListClosed(const std::function<void()>& fn, plat::DWORD waitMs);

    // g_ZezizavAzorovDWConnectedToAgent.
    std::atomic<bool> linked{false};

private:
    std::recursive_mutex lock_;
    ChannelMutex presence_;    // "Global\KVMSDMN"
    ChannelMutex listCopy_;    // "Global\KVMSDWWLC"
    ChannelMutex busy_;        // "Global\KVMSDWAM"
    ChannelMutex listClosed_;  // "Global\KVWLCMMSD"
    SlotChannel commands_;     // "Global\ATMSDWS", "Global\ATMSDRS", "Global\ATMSDM"
};

// One command from the agent: the log line it earns ("Command ignored. White
// list doesn't exist.", "No action taken." or "Unsupported command."). The
// whole text is compared; "LOAD_WHITE_LIST|" holds the white-list mutex and
// then the black-list mutex while it is handled.
std::string HandleAgentCommand(const std::string& text, plat::Handle whiteListMutex, plat::Handle blackListMutex);

}  // namespace kelvara::devicewatch
