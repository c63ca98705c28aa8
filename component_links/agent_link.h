// A protection program's link to the agent: the agent's objects it opens
// (presence, list copy, list closed and busy mutexes, the command channel,
// and for the sentry the control-file lock), the program's side of the
// process-id handshake, and the presence test. The Malware Blocker, the
// Device Watch and the sentry each hold one with their own names and order
// of opening. Every wait on the agent's objects is bounded,
// so an agent that dies mid-handshake costs one refused attempt, never a
// stalled program.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "channels/local_channels.h"
#include "platform/kernel_objects.h"

namespace kelvara {

// The order a program opens the agent's mutexes in; the command channel
// always comes last.
enum class AgentObjectOrder {
    ListClosedThenBusy,  // presence, list copy, list closed, busy
    BusyThenListClosed,  // presence, list copy, busy, list closed
    BusyFirst,           // busy, list copy, presence, list closed
};

struct AgentLinkNames {
    const char* agentPresence;  // the agent's presence mutex for the program
    const char* listCopy;       // held by the agent while it replaces the list
    const char* listClosed;     // the program holds it while its list is closed
    const char* agentBusy;      // held by the agent while it wants no reports
    SlotNames commands;         // agent -> program
    AgentObjectOrder order;
    // Optional: the agent's lock on the control file, opened just before the
    // list closed mutex. Not part of the presence test.
    const char* controlFileLock = nullptr;
    // Non-zero: on the first open of the command channel in the link's life,
    // a writer semaphore left taken by a killed earlier run is freed once it
    // has stayed taken this long with no command waiting.
    plat::DWORD commandSlotRecoveryMs = 0;
    // Non-null: the link logs under this source which object it could not
    // open (all but the first of the order, whose absence is the agent not
    // being there) and how the handshake went.
    const char* logSource = nullptr;
};

inline constexpr AgentLinkNames kMalwareBlockerAgentLink{
    names::kAgentForMalwareBlocker, names::kListCopyMalwareBlocker, names::kListClosedMalwareBlocker,
    names::kAgentBusyMalwareBlocker, names::kAgentToMalwareBlocker, AgentObjectOrder::ListClosedThenBusy};

inline constexpr AgentLinkNames kDeviceWatchAgentLink{
    names::kAgentForDeviceWatch, names::kListCopyDeviceWatch, names::kListClosedDeviceWatch,
    names::kAgentBusyDeviceWatch, names::kAgentToDeviceWatch, AgentObjectOrder::BusyThenListClosed};

inline constexpr AgentLinkNames kZezizavAzorovAgentLink{names::kAgentForZezizavAzorov,
                                                       names::kListCopyZezizavAzorov,
                                                       names::kListClosedZezizavAzorov,
                                                       names::kAgentBusyZezizavAzorov,
                                                       names::kAgentToZezizavAzorov,
                                                       AgentObjectOrder::BusyFirst,
                                                       names::kControlFileLock,
                                                       1000,
                                                       "agent_link"};

class AgentLink {
public:
    explicit AgentLink(const AgentLinkNames& names, plat::DWORD openPauseMs = 100);
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Opens what is not yet open (in the names' order, pausing between
    // objects), then the handshake: the first attach after start-up
    // (validatePid false) announces the program; every later one accepts only
    // the agent that echoed `ownPid` within the bounded wait. 1 linked, 0 not
    // (the caller then closes the link).
    int OpenAgentInterface(PidMap& pidMap, long ownPid, bool validatePid);
    // 1 while every handle is set and the agent holds its presence mutex.
    int CheckAgentInterface();
    // Gives back what was taken, lets a waiting agent go, closes everything.
    void CloseAgentInterface();

    // For a list-copy watch thread beside the main thread. Zero-wait sample:
    // true while the agent holds the list copy mutex; nullopt while the link
    // is not open.
    std::optional<bool> ListCopyInProgress();
    // Runs fn while holding the list closed mutex, waiting for it in steps of
    // 100 ms until `stop` is requested, the link closes or the agent ends.
    // False when fn did not run.
    bool HoldListClosed(const std::function<void()>& fn, std::stop_token stop);
    // For the same thread, between samples. Unlinked: sleeps until the link
    // opens or closes or WakeListCopyWaiter is called. Linked: sleeps until
    // someone owns the list copy mutex (an owner that ended counts), the link
    // changes or the waiter is woken; with `copyRunning`, at most 100 ms
    // instead, since the end of a copy is a release that wakes no one.
    void WaitListCopyChange(bool copyRunning);
    // Ends a WaitListCopyChange at once (or the next one, when none runs).
    void WakeListCopyWaiter();

    SlotChannel& commands() { return commands_; }
    ChannelMutex& agentPresence() { return presence_; }
    ChannelMutex& listCopy() { return listCopy_; }
    ChannelMutex& agentBusy() { return busy_; }
    ChannelMutex& listClosed() { return listClosed_; }
    // Unset unless the names give the lock.
    ChannelMutex& controlFileLock() { return controlFile_; }

private:
    void Pause(bool& first) const;
    bool OpenMutex(ChannelMutex& m, const char* name, bool& first);
    bool OpenCommands(bool& first);
    void RecoverCommandSlot();
    void Log(const std::string& text) const;

    // The main thread opens, checks and closes; a watch thread samples.
    std::recursive_mutex mu_;
    // Auto reset, private: the link opened or closed, or the waiter must go.
    plat::Handle wake_ = nullptr;
    AgentLinkNames names_;
    plat::DWORD pauseMs_;
    ChannelMutex presence_;
    ChannelMutex listCopy_;
    ChannelMutex listClosed_;
    ChannelMutex busy_;
    ChannelMutex controlFile_;
    SlotChannel commands_;
    bool commandSlotChecked_ = false;
};

}  // namespace kelvara
