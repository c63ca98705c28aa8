// The field-cipher key shared with the management server. It is never built
// in: the file "field_cipher.key" in the installation directory holds it as
// one line (LF or CR LF), owned by root with mode 0600. The key is never
// logged.
#pragma once

#include <optional>
#include <string>

namespace kelvara::agent {

inline constexpr const char* kFieldCipherKeyFile = "field_cipher.key";

struct KeyFileResult {
    std::optional<std::string> key;
    std::string error;  // the log line when there is no key
};

// Reads "<directory>/field_cipher.key". Refused: missing, a link or not a
// regular file, not owned by the agent's own user (root), open to group or
// others, or empty.
KeyFileResult ReadFieldCipherKey(const std::string& directory);

}  // namespace kelvara::agent
