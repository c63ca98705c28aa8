// askuser: the patch prompt. The agent starts it (as root, in the
// installation directory) when a deployment needs the desktop user's consent;
// it asks that user once and hands a Yes or Cancel back through the response
// file while the agent's answer file exists. It always ends with exit code 0:
// further arguments are ignored, and with fewer than three it only logs that
// (--help or -h as the first argument prints the usage).
#include <cstdio>
#include <cstring>
#include <string>

#include "prompt/answer_files.h"
#include "prompt/dialog_launch.h"
#include "prompt/prompt_arguments.h"
#include "prompt/prompt_settings.h"
#include "prompt/prompt_text.h"
#include "support/ItQPX_Logging.h"
#include "support/program_usage.h"
#ifdef KELVARA_PROMPT_HAS_DIALOG
#include "prompt/prompt_dialog.h"
#endif

namespace {

const kelvara::ProgramUsage kUsage{
    "askuser",
    "Asks the desktop user whether a pending patch may be deployed now; SECONDS is only logged.",
    "the agent's installation directory, as root; writes askuser.log there",
    {},
    {"SECONDS", "RESPONSE_FILE", "ANSWER_FILE"}};

// The dialog process, started by askuser itself as the desktop user.
int RunDialog(int argc, char** argv) {
#ifdef KELVARA_PROMPT_HAS_DIALOG
    return kelvara::prompt::RunPromptDialog(argc, argv);
#else
    (void)argc;
    (void)argv;
    return static_cast<int>(kelvara::prompt::PromptAnswer::None);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvara::prompt;
    if (argc == 2 && argv[1] == kDialogArgument) return RunDialog(argc, argv);
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kelvara::UsageText(kUsage).c_str(), stdout);
        return 0;
    }

    ItInitQPXLog("askuser", "main", "askuser.log", 0);
    if (const auto args = ReadArguments(argc, argv)) {
        const PromptAnswer answer = AskDesktopUser(ReadPromptSettings());
        ItUpdateQPXLog("askuser", "main", ("messageResponse = [" + std::to_string(static_cast<int>(answer)) + "]").c_str(),
                       QPX_LOG_DEBUG);
        RecordAnswer(answer, args->responsePath, args->answerPath);
    }
    ItUpdateQPXLog("askuser", "main", "Terminating method.", QPX_LOG_INFO_EARLIER);
    ItTurnOffQPXLog();
    return 0;
}
