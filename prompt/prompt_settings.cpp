#include "prompt/prompt_settings.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"

namespace kelvara::prompt {

PromptSettings ReadPromptSettings() {
    PromptSettings s;
    s.user = plat::EnvironmentText("KELVARA_PROMPT_USER");
    s.display = plat::EnvironmentText("KELVARA_PROMPT_DISPLAY");
    s.testMode = plat::EnvironmentText("KELVARA_PROMPT_TEST") == "1";
    if (s.testMode) {
        s.testAnswer = plat::EnvironmentText("KELVARA_PROMPT_TEST_ANSWER");
        s.qtPlatform = plat::EnvironmentText("QT_QPA_PLATFORM");
    }
    s.selfPath = plat::ProcessImagePath(getpid());
    return s;
}

}  // namespace kelvara::prompt
