// The question the patch prompt puts to the desktop user, and the answers it
// can get back. The answer values are those of a Windows message box; the
// dialog process also ends with them as its exit code.
#pragma once

#include <string_view>

namespace kelvara::prompt {

enum class PromptAnswer : int {
    None = 0,  // the box could not be shown
    Cancel = 2,
    Yes = 6,
    No = 7,
};

// An exit code of the dialog process as an answer; anything else is None.
constexpr PromptAnswer AnswerFromExitCode(int code) {
    switch (code) {
        case static_cast<int>(PromptAnswer::Cancel): return PromptAnswer::Cancel;
        case static_cast<int>(PromptAnswer::Yes): return PromptAnswer::Yes;
        case static_cast<int>(PromptAnswer::No): return PromptAnswer::No;
        default: return PromptAnswer::None;
    }
}

inline constexpr std::string_view kPromptCaption = "Orvane Interactive Message";

inline constexpr std::string_view kPromptText =
    "A patch is required for this computer.   \n\n"
    "The patch deployment may require this computer to reboot.   \n\n"
    "Would you like to deploy the patch now? \n\n"
    "Click YES to deploy now. \n"
    "Click NO to be reminded later. \n"
    "Click CANCEL to decline the deployment of the patch.\n\n";

// The argument that makes askuser the dialog process (run as the desktop user).
inline constexpr std::string_view kDialogArgument = "--show-prompt-dialog";

}  // namespace kelvara::prompt
