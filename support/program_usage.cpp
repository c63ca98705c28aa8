#include "support/program_usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelvara {

namespace {

// Digits only (a "-" before them for a negative range), no overflow.
bool InRange(const char* text, long long minimum, long long maximum) {
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return *end == '\0' && errno == 0 && v >= minimum && v <= maximum;
}

}  // namespace

std::string UsageText(const ProgramUsage& u) {
    std::string t = "usage: " + u.program;
    for (const auto& o : u.options) t += " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
    for (const auto& o : u.operands) t += " " + o;
    t += "\n" + u.summary + "\n\n";
    t += "Installation directory: " + u.installDir + "\n";
    t += "\nOptions:\n";
    for (const auto& o : u.options) {
        t += "  " + o.name + (o.value.empty() ? "" : " " + o.value) + "  " + o.description;
        if (o.maximum >= o.minimum) t += ", " + std::to_string(o.minimum) + " to " + std::to_string(o.maximum);
        t += "\n";
    }
    t += "  --help  this text\n\nEnvironment:\n";
    for (const auto& s : u.settings) t += "  " + s.name + "  " + s.description + "\n";
    return t;
}

int RefuseArguments(const ProgramUsage& u, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", u.program.c_str(), why.c_str(), UsageText(u).c_str());
    return 2;
}

std::optional<int> HandleUsage(int argc, const char* const* argv, const ProgramUsage& u) {
    std::size_t operands = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText(u).c_str(), stdout);
            return 0;
        }
        const UsageOption* known = nullptr;
        for (const auto& o : u.options)
            if (o.name == a) known = &o;
        if (known) {
            if (!known->value.empty() && ++i >= argc) return RefuseArguments(u, "missing value after '" + a + "'");
            if (known->maximum >= known->minimum && !InRange(argv[i], known->minimum, known->maximum))
                return RefuseArguments(u, "invalid value for '" + a + "': '" + argv[i] + "'");
            continue;
        }
        // A word that looks like a switch is never taken as an operand.
        if (a.empty() || a[0] == '-' || operands >= u.operands.size())
            return RefuseArguments(u, "unknown argument '" + a + "'");
        ++operands;
    }
    if (operands < u.operands.size()) return RefuseArguments(u, "missing " + u.operands[operands]);
    return std::nullopt;
}

}  // namespace kelvara
