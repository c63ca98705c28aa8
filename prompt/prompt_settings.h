// askuser's settings, read once at start-up from its environment (the agent's)
// and passed down. The locations are fields so tests can point them elsewhere.
#pragma once

#include <string>

namespace kelvara::prompt {

struct PromptSettings {
    // KELVARA_PROMPT_USER / KELVARA_PROMPT_DISPLAY: ask this user on this
    // display (":0" for X11, "wayland-0" for Wayland) instead of the user of
    // the active graphical session.
    std::string user;
    std::string display;
    // KELVARA_PROMPT_TEST=1: the dialog process gets QT_QPA_PLATFORM and
    // KELVARA_PROMPT_TEST_ANSWER (yes, no or cancel: the button it clicks
    // once the box shows). Ignored without the switch.
    bool testMode = false;
    std::string testAnswer;
    std::string qtPlatform;

    std::string selfPath;  // this program, run again as the dialog process
    std::string loginctl = "/usr/bin/loginctl";
    std::string runtimeRoot = "/run/user";       // per-user runtime folders
    std::string x11SocketDir = "/tmp/.X11-unix";  // X display sockets
};

PromptSettings ReadPromptSettings();

}  // namespace kelvara::prompt
