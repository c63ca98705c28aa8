// The agent's commands to the protection programs: one text per send into
// the program's command slot, waiting at most the slot bound (180 s) for the
// program to take the previous one. A send to a program that is gone or
// does not take its slot sets the program's fail flag; the collect turn
// unlinks it.
//
// Results: 0 when the text was put into the slot, 1 when the program was not
// running, too busy, or the text does not fit into the slot.
#pragma once

#include <string_view>

#include "clients/dorvagent_nonservice_consumer/links/component_links.h"

namespace kelvara {

// Any command text to any program (the shared steps of every sender).
int SendComponentCommand(Component c, std::string_view text);

int SendCommandToZezizavAzorov(const char* text);
int SendCommandToMalwareBlocker(const char* text);

int SendWhiteListLoadCommandToZezizavAzorov();
int SendWhiteListLoadCommandToMalwareBlocker();
int SendWhiteListLoadCommandToZezizavAzorovDeviceWatch();
int SendWhiteListCopySetCommandToZezizavAzorov();
int SendWhiteListCopySetCommandToMalwareBlocker();
int SendWhiteListCopySetCommandToZezizavAzorovDeviceWatch();
int SendWhiteListCopyResetCommandToZezizavAzorov();
int SendWhiteListCopyResetCommandToMalwareBlocker();
int SendWhiteListCopyResetCommandToZezizavAzorovDeviceWatch();
// Pauses after a successful send so the program can act before the agent ends.
int SendNodeShutdownCommandToZezizavAzorov();

// The current defaults (-1 not yet set, 0, 1).
extern int g_ZezizavAzorovBlockDefault;
extern int g_ExeBlockerDefault;
int SendZezizavAzorovBlockDefaultToZezizavAzorov();
int SendMalwareBlockerDefaultToMalwareBlocker();

// paths: each path followed by "|"; empty sends the keyword alone.
int SendPathsToIgnoreToZezizavAzorov(std::string_view paths);
int SendPathsToIgnoreToMalwareBlocker(std::string_view paths);

int SendAutoUpdateWhitelistToZezizavAzorov(int value);
int SendAutoUpdateWhitelistToMalwareBlocker(int value);

}  // namespace kelvara
