// The agent's commands to the sentry: one text per turn in the command slot,
// a keyword followed by "|" and its "|"-separated arguments. The agent
// expects no reply.
#pragma once

#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// Executes one command text. False when the loop must end (a list index
// could not be loaded).
bool ExecuteAgentCommand(SentryContext& ctx, std::string_view command);

// Main loop step: takes a waiting command, if any, and executes it. False as above.
bool StepAgentCommand(SentryContext& ctx);

// Undoes the report escaping ("\%" -> "%") and the record path encoding of
// a path that came back from the agent.
std::string PathFromAgent(std::string_view field);
