// Who may use the desktop program: root, and the members of the group
// "kelvara", whose objects the desktop program shares with the agent and the
// protection programs. Anyone else could reach none of them and would see a
// status that is not known; they are told at start how to be allowed.
#pragma once

#include <string>

namespace kelvara::gui {

enum class DesktopAccess { Allowed, NotMember };

// This process: root, or the group "kelvara" among its groups.
DesktopAccess CheckDesktopAccess();

// The start-up box for a user who is not allowed (`user`: the login name,
// may be empty).
std::string NotMemberText(const std::string& user);
// The login name of this process's user ("" when unknown).
std::string CurrentUserName();

}  // namespace kelvara::gui
