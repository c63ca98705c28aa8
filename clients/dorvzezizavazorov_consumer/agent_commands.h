// The agent's commands to the sentry: one text per turn in the command slot,
// a keyword followed by "|" and its "|"-separated arguments. The agent
// expects no reply.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/agent_state.h"
#include "clients/dorvzezizavazorov_consumer/install_window_port.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"

// What the commands are handed.
struct AgentCommandLinks {
    kelvara::zezizav::SentryLists& lists;
    kelvara::zezizav::AgentState& agent;
    const kelvara::zezizav::QuarantineSettings& quarantine;
    // The desktop program's lock on the quarantine folder.
    kelvara::ChannelMutex& quarantineLock;
    // The new-files stage's step lock, under which the ignore list is replaced.
    std::mutex& ignoreLock;
    // A turn of the list copy watch, before the lists are loaded.
    std::function<void()> listCopyTurn;
    // The decision's install windows.
    const InstallWindowPort& installWindows;
};

class AgentCommands {
public:
    explicit AgentCommands(AgentCommandLinks links) : links_(std::move(links)) {}
    AgentCommands(const AgentCommands&) = delete;
    AgentCommands& operator=(const AgentCommands&) = delete;

    // Executes one command text. False when the loop must end (a list index
    // could not be loaded).
    bool Execute(std::string_view command);

    // Main loop step: takes a waiting command, if any, and executes it. False as above.
    bool Step();

private:
    bool LoadWhiteList();
    void SetIgnorePaths(const std::vector<std::string_view>& f);
    void SetAgentInstallWindow(const std::vector<std::string_view>& f);
    void Unquarantine(const std::vector<std::string_view>& f);

    AgentCommandLinks links_;
};

// Undoes the report escaping ("\%" -> "%") and the record path encoding of
// a path that came back from the agent.
std::string PathFromAgent(std::string_view field);
