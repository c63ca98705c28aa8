// The service host's control file "ostrelsvc_ctrl" in the installation
// directory: one word, "s" when the agent's service is stopped (or is to
// restart), "t" when the system shuts down. The service host replaces it;
// the agent and the sentry read it under the control-file lock
// "Global\KVCTLM" when they have it.
#pragma once

#include <optional>
#include <string>

#include "clients/dorvzezizavazorov_consumer/agent_state.h"

// Service host side: replaces the file with `word` as a whole (a reader
// never sees a half-written word). False when it cannot be written.
bool WriteServiceControlFile(const std::string& path, const std::string& word);

// The first whitespace-delimited word of the file's first bytes; empty for
// an empty file, nullopt when it cannot be opened or is not a small regular
// file (a link, a pipe or a device is never opened as such).
std::optional<std::string> ReadServiceControlWord(const std::string& path);

// Main loop step, in stand-alone mode before a shutdown was announced: "t" in the
// control file at `path` announces a system shutdown to `agent`. The sentry
// never removes the file here.
void StepServiceControlFile(const std::string& path, kelvara::zezizav::AgentState& agent);
