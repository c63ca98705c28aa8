// What the layer's error numbers (GetLastError) mean, for the messages a
// person reads: "OpenService failed: error 1060 (the service does not exist)".
#pragma once

#include <string>

#include "platform/win_types.h"

namespace plat {

// The meaning of a number the layer sets; nullptr for any other.
const char* ErrorMeaning(DWORD code);

// "error N (meaning)", or "error N" for a number the layer does not set.
std::string ErrorText(DWORD code);

}  // namespace plat
