/*
 * Finds the directory given after "-I" and shapes it so that a file name can be appended directly.
 */
#include "channels/install_argument.h"

#include <string_view>

namespace kelvara::install {

std::string ParseForInstallArgument(int argc, const char* const* argv, std::size_t maximum) {
    std::string dir;
    bool found = false;
    // The bound leaves room for a following argument, so a final "-I" is ignored.
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == "-I" && argv[i + 1]) {
            dir = std::string(argv[i + 1]).substr(0, maximum);
            found = true;
            break;
        }
    }
    if (!found || maximum > 520) return dir;
    if (!dir.empty() && dir.front() == '"') {
        dir.erase(0, 1);
        // Example: "C:\kv" in quotes loses both here and then gains its slash below, giving
        // C:\kv/.
        if (!dir.empty() && dir.back() == '"') dir.pop_back();
    }
    if (!dir.empty() && dir.back() == '"') {
        const char before = dir.size() > 1 ? dir[dir.size() - 2] : '\0';
        if (before != '/' && before != '\\') dir.back() = '/';
    } else if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') {
        dir.push_back('/');
    }
    return dir;
}

}  // namespace kelvara::install
