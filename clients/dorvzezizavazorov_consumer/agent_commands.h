// The agent's commands to the sentry: one text per turn in the command slot,
// a keyword followed by "|" and its "|"-separated arguments. The agent
// expects no reply.
#pragma once

#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// The list checksums the agent sent last, relayed to the desktop program.
extern std::string g_GUIServerWLChecksum;
extern std::string g_GUILocalWLChecksum;
// Set by "NODE_SHUT_DOWN|" (and by "t" in the control file).
extern int NodeShutdownInitiated;

// Executes one command text. False when the loop must end (a list index
// could not be loaded).
bool ExecuteAgentCommand(const kelvara::zezizav::ZezizavConfig& cfg, std::string_view command);

// J: takes a waiting command, if any, and executes it. False as above.
bool StepAgentCommand(const kelvara::zezizav::ZezizavConfig& cfg);

// Undoes the report escaping ("\%" -> "%") and the record path encoding of
// a path that came back from the agent.
std::string PathFromAgent(std::string_view field);
