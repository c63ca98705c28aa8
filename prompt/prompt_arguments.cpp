/*
 * Takes the first three command-line arguments, strips one pair of quotes from each, refuses
 * overlong ones and logs each value it accepts.
 */
#include "prompt/prompt_arguments.h"

#include "support/ItQPX_Logging.h"

namespace kelvara::prompt {
namespace {

void Log(const std::string& text, int level) { ItUpdateQPXLog("askuser", "main", text.c_str(), level); }

std::string Unquoted(std::string text) {
    // The size check keeps a lone quote, which is first and last character at once, from being
    // cut. A pair with nothing between becomes empty, and a quote on one side only stays.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::optional<PromptArguments> ReadArguments(int argc, const char* const* argv) {
    if (argc < 4) {
        Log("argc < 4.", QPX_LOG_DEBUG);
        Log("Usage: argv1 = Number of seconds to sleep, argv2 = Path to response file, argv3 = Path to answer file",
            QPX_LOG_DEBUG);
        return std::nullopt;
    }
    std::string values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = Unquoted(argv[i + 1]);
        const std::string name = "argv[" + std::to_string(i + 1) + "]";
        // Measured after unquoting, so 4095 characters inside quotes still pass. An overlong value
        // is logged by its length, not its text.
        if (values[i].size() > kMaxArgumentLength) {
            Log(name + " is too long: " + std::to_string(values[i].size()) + " characters.", QPX_LOG_ERROR);
            return std::nullopt;
        }
        Log(name + " = " + values[i], QPX_LOG_DEBUG);
    }
    return PromptArguments{values[0], values[1], values[2]};
}

}  // namespace kelvara::prompt
