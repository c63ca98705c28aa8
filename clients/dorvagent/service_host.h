// The service host's own logic: the argument table it builds from start
// parameters or the registered command line, the agent's command line, and
// the control file through which it tells the agent to stop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvara::svchost {

inline constexpr const char* kServiceName = "ostrelsvc";
inline constexpr const char* kAgentProgram = "ostrel";
inline constexpr const char* kControlFileName = "ostrelsvc_ctrl";
inline constexpr std::size_t kSlots = 15;
inline constexpr std::size_t kSlotChars = 254;       // a slot holds 255 bytes with its terminator
inline constexpr std::size_t kRegisteredChars = 259;  // the registered command line's field

// Slot 0 holds the service name or the service's program path, the others
// the arguments. An argument that does not fit its slot, or a line that needs
// more slots than the table has, is refused as a whole.
struct ArgumentTable {
    std::vector<std::string> slots;
    std::size_t count() const { return slots.size(); }
};

// Start parameters: argv[0] (the service name) and at most 14 more.
std::optional<ArgumentTable> TableFromStartParameters(int argc, const char* const* argv);
// The registered command line, cut at every blank; a piece is joined to a
// slot that opened a double quote and has not closed it.
std::optional<ArgumentTable> TableFromRegisteredCommandLine(const std::string& line);

enum class TableSource { StartParameters, RegisteredCommandLine };
// The agent's command line as text: "ostrel " and the arguments (the last
// start parameter in double quotes; from the registry always slots 1..10).
std::string AgentCommandLine(const ArgumentTable& table, TableSource source);
// The arguments the agent receives from that command line (blanks separate,
// double quotes group and are removed), program path first.
std::vector<std::string> AgentArgv(const std::string& installDir, const std::string& commandLine);

// Replaces "<installDir>/ostrelsvc_ctrl" with the one letter, never through a
// link; false when it could not be written.
bool WriteControlFile(const std::string& installDir, char letter);

}  // namespace kelvara::svchost
