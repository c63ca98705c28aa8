#include "support/program_usage.h"

#include <cstdio>

namespace kelvara {

std::string UsageText(const ProgramUsage& u) {
    std::string t = "usage: " + u.program;
    for (const auto& o : u.options) t += " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
    t += "\n" + u.summary + "\n\n";
    t += "Installation directory: " + u.installDir + "\n";
    t += "\nOptions:\n";
    for (const auto& o : u.options)
        t += "  " + o.name + (o.value.empty() ? "" : " " + o.value) + "  " + o.description + "\n";
    t += "  --help  this text\n\nEnvironment:\n";
    for (const auto& s : u.settings) t += "  " + s.name + "  " + s.description + "\n";
    return t;
}

std::optional<int> HandleUsage(int argc, const char* const* argv, const ProgramUsage& u) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText(u).c_str(), stdout);
            return 0;
        }
        const UsageOption* known = nullptr;
        for (const auto& o : u.options)
            if (o.name == a) known = &o;
        if (!known || (!known->value.empty() && ++i >= argc)) {
            std::fprintf(stderr, "%s: %s '%s'\n%s", u.program.c_str(), known ? "missing value after" : "unknown argument",
                         a.c_str(), UsageText(u).c_str());
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace kelvara
