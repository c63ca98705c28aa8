// The process environment as the programs read their settings from it.
#pragma once

#include <cstdlib>
#include <string>

namespace plat {

// The variable's value; "" when it is not set.
inline std::string EnvironmentText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace plat
