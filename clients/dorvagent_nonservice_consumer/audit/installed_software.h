// The installed-software section of the audit (answers of type 33, section
// 49): the uninstall entries and hot fixes, the MUI cache entries of the user
// hives, the installer products, then the completion message (section 56).
// Messages are numbered upward from the request's sequence number; a list
// too long for one message goes out in several.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "clients/dorvagent_nonservice_consumer/audit/hardware_audit.h"

namespace kelvara::agent {

// Returns the result of the last registry walk.
int GetWindowsInstalledSoftware(long sequence, int node, AuditContext& ctx);

// The MUI cache text normalisation (leading "@", quotes, environment
// variables, resource suffix, "|" and "<", "/" separators, "\%").
std::string NormaliseMuiText(const std::string& text);
// MuiName and MuiVersion from an application name.
void SetMuiNameAndVersion(MuiCacheInfo* record);
// "%d.%d.%d" of an installer version number (b3, b2, b1 * 256 + b0).
std::string ConvertVersionString(const std::array<std::uint8_t, 4>& version);

}  // namespace kelvara::agent
