// Puts the question to the desktop user: askuser runs itself again, as that
// user and on their display, as the dialog process, and waits for the button
// it ends with.
#pragma once

#include "prompt/prompt_settings.h"
#include "prompt/prompt_text.h"

namespace kelvara::prompt {

// The user's answer; None when no graphical session was found or the box
// could not be shown (both logged).
PromptAnswer AskDesktopUser(const PromptSettings& settings);

}  // namespace kelvara::prompt
