/*
 * Checks a command line against the options and operands a program declares, and builds its usage
 * text. HandleUsage walks the arguments and stops at the first help request or the first one it
 * cannot accept; refusals go through RefuseArguments. The environment part of the text starts from
 * names collected in a linker section, which are matched with the descriptions in SettingTable.
 */
#include "support/program_usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// The names KELVARA_SETTING marked, one after another, each ending in "\0";
// the linker names the section's bounds.
extern "C" const char __start_kelvara_settings[] __attribute__((weak));
// Weak symbols let a program without any marked name still link. Both addresses are then null,
// which ProgramSettings tests before it walks the section.
extern "C" const char __stop_kelvara_settings[] __attribute__((weak));

namespace kelvara {

namespace {

// Digits only (a "-" before them for a negative range), no overflow.
bool InRange(const char* text, long long minimum, long long maximum) {
    const char* digits = text[0] == '-' ? text + 1 : text;
    // strtoll by itself would skip leading blanks and take a "+"; this test refuses both, and also
    // an empty text and a lone "-".
    if (*digits < '0' || *digits > '9') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // An overflowing number comes back clamped to the type's limit and could pass a wide range,
    // hence the errno test. "12x" leaves end at the "x" and is refused.
    return *end == '\0' && errno == 0 && v >= minimum && v <= maximum;
}

}  // namespace

const std::vector<UsageSetting>& SettingTable() {
    // Built on the first call and kept, so the returned reference stays valid. The order of the
    // rows is the order in the usage text.
    static const std::vector<UsageSetting> table = {
        {"KELVARA_SYSROOT", "private machine root of kernel objects, services, registry and installation (default /)"},
        {"KELVARA_DRIVES",
         "drive table C=/path:fixed;E=/path:removable, or @FILE read again when it changes, instead of the mounted "
         "file systems"},
        {"KELVARA_BLOCK_SCOPE", "judge only programs under this folder (needed with KELVARA_SYSROOT)"},
        {"KELVARA_SPAWNMON", "the process notification daemon's image instead of \"spawnmon\" beside the program"},
        {"SPAWNMON_POLL", "1: read /proc instead of the proc connector (as --poll)"},
        {"KELVARA_MACHINE_ROOT", "root of the Linux sources the machine is described from (default /)"},
        {"KELVARA_LOG_DEBUG", "1: the product log writes its debug entries too"},
        {"KELVARA_SERVICE_NAME", "the service's name, set by the service manager in the services it starts"},
        {"KELVARA_PACKAGE_MANAGER", "package manager run instead of /usr/bin/dpkg"},
        {"KELVARA_SHUTDOWN_PROGRAM", "program run instead of systemctl, shutdown and loginctl, their name first"},
        {"HOME", "the user's home: the desktop and menu folders lie below it by default"},
        {"XDG_DESKTOP_DIR", "the desktop folder (default $HOME/Desktop)"},
        {"XDG_DATA_HOME", "the folder that holds the menu's applications folder (default $HOME/.local/share)"},
        {"QMBHOST", "the message server's host, as -H"},
        {"QMBPORT", "the message server's port, as -P"},
        {"QMBPVTHOST", "the name registry's host, as -N"},
        {"NRSHOST", "the name registry's host when QMBPVTHOST is not set (obsolete)"},
        {"QMBNRSPORT", "the name registry's port (default 7009)"},
        {"QMBSOURCE", "the messaging source, as -S"},
        {"QMBMODE", "the messaging mode, as -M"},
        {"QMBOWNER", "the messaging owner, as -O"},
        {"QPX_QPX_LOG_DEBUG_LEVEL", "the log file's debug mask reported to the server, 1 to 127"},
        {"QPX_STDOUT_DEBUG_LEVEL", "the screen's debug mask reported to the server, 1 to 127"},
        {"KELVARA_PROMPT_USER", "ask this user instead of the user of the active graphical session"},
        {"KELVARA_PROMPT_DISPLAY", "that user's display: \":0\" (X11, the default) or \"wayland-0\""},
        {"KELVARA_PROMPT_TEST", "1: tests only, KELVARA_PROMPT_TEST_ANSWER and QT_QPA_PLATFORM apply"},
        {"KELVARA_PROMPT_TEST_ANSWER", "yes, no or cancel: the box answers itself with that button"},
        {"LANG", "the language handed to the message box"},
        {"LC_ALL", "the language handed to the message box, before LANG"},
        {"LC_MESSAGES", "the language of the message box's texts"},
        {"QT_QPA_PLATFORM", "Qt platform, e.g. offscreen"},
    };
    return table;
}

std::vector<UsageSetting> ProgramSettings() {
    std::set<std::string> marked;
    if (__start_kelvara_settings && __stop_kelvara_settings) {
        // Steps from one name to the next past its NUL. A stray NUL between names reads as an
        // empty string, is not inserted and moves p on by one. The set merges a name marked in
        // several places.
        for (const char* p = __start_kelvara_settings; p < __stop_kelvara_settings; p += std::strlen(p) + 1)
            if (*p) marked.insert(p);
    }
    std::vector<UsageSetting> listed;
    // erase returns 1 only for a marked name, so the test picks the row and strikes the name off
    // at once. What is left in the set has no row in the table.
    for (const UsageSetting& s : SettingTable())
        if (marked.erase(s.name)) listed.push_back(s);
    for (const std::string& name : marked) listed.push_back({name, "?"});
    return listed;
}

std::string UsageText(const ProgramUsage& u) {
    std::string t = "usage: " + u.program;
    for (const auto& o : u.options) t += " [" + o.name + (o.value.empty() ? "" : " " + o.value) + "]";
    for (const auto& o : u.operands) t += " " + o;
    t += "\n" + u.summary + "\n\n";
    t += "Installation directory: " + u.installDir + "\n";
    t += "\nOptions:\n";
    for (const auto& o : u.options) {
        t += "  " + o.name + (o.value.empty() ? "" : " " + o.value) + "  " + o.description;
        // The default limits, 0 and -1, fail this test, so an option without a range shows none.
        if (o.maximum >= o.minimum) t += ", " + std::to_string(o.minimum) + " to " + std::to_string(o.maximum);
        t += "\n";
    }
    t += "  --help  this text\n\nEnvironment:\n";
    for (const auto& s : ProgramSettings()) t += "  " + s.name + "  " + s.description + "\n";
    return t;
}

int RefuseArguments(const ProgramUsage& u, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", u.program.c_str(), why.c_str(), UsageText(u).c_str());
    return 2;
}

std::optional<int> HandleUsage(int argc, const char* const* argv, const ProgramUsage& u) {
    std::size_t operands = 0;
    // The first argument that decides wins: "--help --bogus" prints the help and gives 0, while
    // "--bogus --help" is refused with 2 if "--bogus" is not declared.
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
            // For an option with a value, ++i moves on to that value, so the loop does not judge
            // it as an argument; even "--help" is taken as a value there. A flag leaves i alone.
            if (!known->value.empty() && ++i >= argc) return RefuseArguments(u, "missing value after '" + a + "'");
            // argv[i] is the value only because the line above moved i. An option with a range
            // must therefore also have a value name, or its own name would be tested as the
            // number.
            if (known->maximum >= known->minimum && !InRange(argv[i], known->minimum, known->maximum))
                return RefuseArguments(u, "invalid value for '" + a + "': '" + argv[i] + "'");
            continue;
        }
        // A word that looks like a switch is never taken as an operand.
        if (a.empty() || a[0] == '-' || operands >= u.operands.size())
            return RefuseArguments(u, "unknown argument '" + a + "'");
        ++operands;
    }
    // The count is also the index of the first operand not given: with two declared and one found,
    // operands[1] is named.
    if (operands < u.operands.size()) return RefuseArguments(u, "missing " + u.operands[operands]);
    return std::nullopt;
}

}  // namespace kelvara
