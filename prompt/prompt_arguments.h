// askuser's command line: a number of seconds (logged only), the response
// file and the answer file; further arguments are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kelvara::prompt {

struct PromptArguments {
    std::string seconds;
    std::string responsePath;
    std::string answerPath;
};

// Longer arguments are refused: no path of that length can be opened.
inline constexpr std::size_t kMaxArgumentLength = 4095;

// The three arguments, each without one pair of enclosing double quotes (the
// agent quotes the paths). Logs what it was given; nothing when an argument
// is missing or too long, which it logs as well.
std::optional<PromptArguments> ReadArguments(int argc, const char* const* argv);

}  // namespace kelvara::prompt
