// Product-log entries of the list code, tagged with the source file name.
#pragma once

#include <string>

#include "support/ItQPX_Logging.h"

namespace kelvara::lists {

inline void ListLog(const char* source, const char* function, const std::string& text,
                    int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(source, function, text.c_str(), level);
}

}  // namespace kelvara::lists
