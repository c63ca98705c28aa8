/*
 * Tells whether the user running the program is root or in the kelvara group, and words the
 * message for one who is not.
 */
#include "gui/core/desktop_access.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/sysroot.h"

namespace kelvara::gui {

DesktopAccess CheckDesktopAccess() {
    if (::geteuid() == 0) return DesktopAccess::Allowed;
    gid_t group = 0;
    if (!plat::KelvaraGroup(&group)) return DesktopAccess::NotMember;
    // Checked on its own because the list from getgroups need not include the effective group.
    if (::getegid() == group) return DesktopAccess::Allowed;
    // Size 0 asks only for the count.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return DesktopAccess::NotMember;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // On failure got is -1, the loop does not run and the answer is NotMember.
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return DesktopAccess::Allowed;
    return DesktopAccess::NotMember;
}

std::string NotMemberText(const std::string& user) {
    const std::string who = user.empty() ? "<user>" : user;
    return "This user may not communicate with the Kelvara protection programs, so their status cannot be shown.\n\n"
           "Only members of the group \"kelvara\" may use Kelvara. Ask your administrator to add you to it "
           "(for example: adduser " + who + " kelvara), then log out and log in again.";
}

std::string CurrentUserName() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    // The name points into buf; the returned string copies it before buf goes.
    return found->pw_name;
}

}  // namespace kelvara::gui
