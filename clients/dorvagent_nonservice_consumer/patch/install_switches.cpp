/*
 * Finds, adds and removes the agent's switch words in a schedule's argument text, and cuts such a
 * text into single arguments. The checks search for exactly the text that SwitchText builds, so
 * the blanks around a word decide whether it counts. Detection respects letter case, while the
 * removal of the uninstall switch does not. Nothing is kept between calls.
 */
#include "clients/dorvagent_nonservice_consumer/patch/install_switches.h"

#include <cctype>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"

namespace kelvara::agent {

namespace {

// The logged returnValue tells whether the word was found; CheckForInteractive returns the
// opposite.
bool HasSwitch(const char* function, const std::string& args, const char* word) {
    const std::string s = SwitchText(word);
    const bool found = args.find(s) != std::string::npos;
    AgentLog(function, "inCmdLineArgs =" + args);
    AgentLog(function, "SearchStringValue =" + s);
    AgentLog(function, "returnValue is: [" + std::to_string(found ? 1 : 0) + "]");
    return found;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of needle in text compared without regard to letter case.
std::size_t FindNoCase(const std::string& text, const std::string& needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && Lower(text[i + k]) == Lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

}  // namespace

std::string SwitchText(std::string_view word) { return "   " + std::string(word) + "   "; }

bool CheckForDownloadOnly(const std::string& args) { return HasSwitch("CheckForDownloadOnly", args, kDownloadOnlyWord); }

bool CheckForInteractive(const std::string& args) { return !HasSwitch("CheckForInteractive", args, kQuietWord); }

std::string ForceQuietInstall(const std::string& args) {
    const std::string quiet = SwitchText(kQuietWord);
    std::string out = args.find(quiet) == std::string::npos ? quiet + args : args;
    AgentLog("ForceQuietInstall", "inCmdLineArgs is: [" + args + "]");
    AgentLog("ForceQuietInstall", "outCmdLineArgs is: [" + out + "]");
    return out;
}

bool CheckForUninstall(std::string& args, std::string* switchText) {
    const std::string s = SwitchText(kUninstallWord);
    const bool found = args.find(s) != std::string::npos;
    if (found) {
        // Only the lower-case spelling gets here, but then "   /UNINSTALL   " is removed too. The
        // search resumes at the erased position because the following text has moved there.
        for (std::size_t at = FindNoCase(args, s, 0); at != std::string::npos; at = FindNoCase(args, s, at))
            args.erase(at, s.size());
        if (switchText) *switchText = s;
    }
    AgentLog("CheckForUninstall", "inCmdLineArgs is: [" + args + "]");
    AgentLog("CheckForUninstall", "inCmdLineArgsUninstall is: [" + (found ? s : std::string()) + "]");
    return found;
}

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        // A quote mark starts a word even when nothing follows inside it, so "" gives an empty
        // argument, and a"b c"d gives the single argument ab cd. An unclosed quote keeps the rest
        // of the text in one word.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(word);
    return out;
}

}  // namespace kelvara::agent
