// Who to ask and where: the desktop user of the active local graphical
// session (from systemd-logind through loginctl), or the user and display
// named in the settings, turned into the account and environment that the
// dialog process runs with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "prompt/prompt_settings.h"

namespace kelvara::prompt {

struct LogindSession {
    std::string id;
    std::string user;  // the account's name
    uid_t uid = 0;
    std::string type;      // "x11", "wayland", "tty", ...
    std::string sessionClass;  // "user", "greeter", ...
    std::string state;     // "active", "online", ...
    std::string display;   // X display of an x11 session
    bool active = false;
    bool remote = false;
};

// Session ids from `loginctl list-sessions --no-legend` (first column).
std::vector<std::string> ParseSessionIds(const std::string& listing);
// The Key=Value lines of `loginctl show-session ID`.
LogindSession ParseSessionProperties(const std::string& properties);
// The active, local user session with a graphical display, if any.
std::optional<LogindSession> ChooseGraphicalSession(const std::vector<LogindSession>& sessions);

// The user to ask and their display.
struct DesktopSession {
    std::string user;
    std::string type;     // "x11" or "wayland"
    std::string display;  // X display (":0"); may be empty on Wayland
    std::string waylandDisplay;
};

// From the settings when they name a user, else the graphical session that
// loginctl reports; nothing when there is none.
std::optional<DesktopSession> FindDesktopSession(const PromptSettings& settings);

struct DialogAccount {
    plat::UserCredentials credentials;
    std::vector<std::string> environment;  // "NAME=value", the whole environment
};

// The account of the session's user and the environment that reaches their
// display; nothing when the user is unknown.
std::optional<DialogAccount> ResolveDialogAccount(const DesktopSession& session, const PromptSettings& settings);

}  // namespace kelvara::prompt
