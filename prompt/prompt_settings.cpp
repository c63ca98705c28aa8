/*
 * Fills a PromptSettings from the process environment and the path of the running executable.
 */
#include "prompt/prompt_settings.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"

namespace kelvara::prompt {

PromptSettings ReadPromptSettings() {
    PromptSettings s;
    s.user = plat::SettingText(KELVARA_SETTING("KELVARA_PROMPT_USER"));
    s.display = plat::SettingText(KELVARA_SETTING("KELVARA_PROMPT_DISPLAY"));
    s.testMode = plat::SettingText(KELVARA_SETTING("KELVARA_PROMPT_TEST")) == "1";
    // Without the switch both fields stay empty, so a QT_QPA_PLATFORM that happens to be set for
    // the agent is not carried along in the settings.
    if (s.testMode) {
        s.testAnswer = plat::SettingText(KELVARA_SETTING("KELVARA_PROMPT_TEST_ANSWER"));
        s.qtPlatform = plat::SettingText(KELVARA_SETTING("QT_QPA_PLATFORM"));
    }
    s.selfPath = plat::ProcessImagePath(getpid());
    return s;
}

}  // namespace kelvara::prompt
