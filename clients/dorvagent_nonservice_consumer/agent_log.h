// The agent's product-log entries: source tag "dorvagent_nonservice" and the
// routine's name as function tag.
#pragma once

#include <string>

#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

inline void AgentLog(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog("dorvagent_nonservice", function, text.c_str(), level);
}

}  // namespace kelvara::agent
