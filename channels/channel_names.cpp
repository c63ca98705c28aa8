/*
 * Decides from its name whether a kernel object is opened to the logged-on user. ChannelSecurity
 * looks the name up in one fixed table through IsDesktopObject and answers with shared attributes
 * or null.
 */
#include "channels/channel_names.h"

#include <cstring>

namespace kelvara {

namespace {

// A mailbox needs both its mutex and its memory here. A desktop object missing from this table
// would get null attributes and stay closed to the desktop program.
constexpr const char* kDesktopObjects[] = {
    names::kAgentForDesktop,
    names::kDesktopForAgent,
    names::kZezizavAzorovForDesktop,
    names::kDesktopForZezizavAzorov,
    names::kMalwareBlockerForDesktop,
    names::kDesktopForMalwareBlocker,
    names::kAgentCreatingList,
    names::kAgentUploadingList,
    names::kAgentDownloadingList,
    names::kQuarantineFolderLock,
    names::kAgentToDesktop.mutex,
    names::kAgentToDesktop.memory,
    names::kDesktopToAgent.mutex,
    names::kDesktopToAgent.memory,
    names::kZezizavAzorovToDesktop.mutex,
    names::kZezizavAzorovToDesktop.memory,
    names::kDesktopToZezizavAzorov.mutex,
    names::kDesktopToZezizavAzorov.memory,
    names::kMalwareBlockerToDesktop.mutex,
    names::kMalwareBlockerToDesktop.memory,
    names::kDesktopToMalwareBlocker.mutex,
    names::kDesktopToMalwareBlocker.memory,
};

// Static storage keeps the pointer that ChannelSecurity returns valid after the call.
const plat::SECURITY_ATTRIBUTES kInteractiveUser{true};

}  // namespace

bool IsDesktopObject(const char* name) {
    if (!name) return false;
    for (const char* n : kDesktopObjects)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

const plat::SECURITY_ATTRIBUTES* ChannelSecurity(const char* name) {
    return IsDesktopObject(name) ? &kInteractiveUser : nullptr;
}

}  // namespace kelvara
