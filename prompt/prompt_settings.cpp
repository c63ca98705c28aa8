#include "prompt/prompt_settings.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace kelvara::prompt {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

PromptSettings ReadPromptSettings() {
    PromptSettings s;
    s.user = Env("KELVARA_PROMPT_USER");
    s.display = Env("KELVARA_PROMPT_DISPLAY");
    s.testMode = Env("KELVARA_PROMPT_TEST") == "1";
    if (s.testMode) {
        s.testAnswer = Env("KELVARA_PROMPT_TEST_ANSWER");
        s.qtPlatform = Env("QT_QPA_PLATFORM");
    }
    s.selfPath = plat::ProcessImagePath(getpid());
    return s;
}

}  // namespace kelvara::prompt
