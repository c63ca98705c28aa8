// The usage text every program answers to --help (exit 0) and to an argument
// it does not take (exit 2): what it is, how it is called, its
// installation-directory rule and the environment settings it reads. Each
// main calls HandleUsage first, before it touches anything, so a refused
// call writes no file and makes no object.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvara {

struct UsageOption {
    std::string name;        // "--poll-interval"
    std::string value;       // "MS"; empty for a flag
    std::string description;
    // When maximum >= minimum the value must be a decimal number in this
    // range; the usage text says so.
    long long minimum = 0;
    long long maximum = -1;
};

struct UsageSetting {
    std::string name;  // "KELVARA_SYSROOT"
    std::string description;
};

struct ProgramUsage {
    std::string program;     // "brandel"
    std::string summary;     // one line
    std::string installDir;  // where it must run from and what it needs there
    std::vector<UsageOption> options;
    // Positional arguments, each required ("SECONDS", "RESPONSE_FILE").
    std::vector<std::string> operands = {};
};

// Every environment setting a program of the system reads, with its meaning.
const std::vector<UsageSetting>& SettingTable();

// The settings this program's code reads (the names KELVARA_SETTING marked),
// in the table's order, each with its meaning; a marked name the table does
// not declare is listed with the meaning "?".
std::vector<UsageSetting> ProgramSettings();

// The text HandleUsage prints; its environment part is ProgramSettings().
std::string UsageText(const ProgramUsage& usage);

// --help or -h: the usage on stdout, 0. An argument that is not one of
// usage.options (or an option without its value, or with a value outside its
// range), an operand too many or too few, or an operand that starts with "-":
// the usage on stderr, 2. Otherwise nothing: the program goes on.
std::optional<int> HandleUsage(int argc, const char* const* argv, const ProgramUsage& usage);

// For a refusal the program finds itself (a value out of range, a command it
// does not know): "<program>: <why>" and the usage on stderr; returns 2.
int RefuseArguments(const ProgramUsage& usage, const std::string& why);

}  // namespace kelvara
