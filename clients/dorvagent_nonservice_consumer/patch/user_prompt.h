// Asking the desktop user whether a patch deployment may go ahead, through
// the prompt program askuser and two files in the installation directory:
// askuser writes "y" or "n" into the response file, but only while the
// answer file that the agent created exists.
#pragma once

#include <functional>
#include <string>

namespace kelvara::agent {

inline constexpr const char* kResponseFileName = "Orvane_interactive_response";
inline constexpr const char* kAnswerFileName = "Orvane_interactive_answer";

struct PromptConfig {
    std::string installDir;   // absolute, with a trailing "/"
    std::string askuserPath;  // absolute path of the installed askuser
    // A turn is waitsPerTurn waits of secondMs; the first firstPrompts
    // prompts are firstInterval turns apart, later ones laterInterval.
    unsigned secondMs = 1000;
    int waitsPerTurn = 10;
    int firstInterval = 6;
    int firstPrompts = 6;
    int laterInterval = 360;
    int maxPrompts = 30;
    // Looked at after every wait; a stop request ends the agent through onStop.
    std::function<bool()> stopRequested;
    std::function<void()> onStop;
};

// BeginInteractiveWin32: true when the user's answer holds "y". An answer
// already waiting in the response file is taken without a prompt. Every
// failure, a refusal and no answer within the prompts give false.
bool BeginInteractive(const PromptConfig& config);

}  // namespace kelvara::agent
