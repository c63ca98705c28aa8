// The three words in a schedule's installation arguments that are meant for
// the agent, each counted only as three blanks, the word and three blanks:
// download only, quiet, uninstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::agent {

inline constexpr const char* kDownloadOnlyWord = "/download";
inline constexpr const char* kQuietWord = "/quiet";
inline constexpr const char* kUninstallWord = "/uninstall";

// "   word   ".
std::string SwitchText(std::string_view word);

bool CheckForDownloadOnly(const std::string& args);
// True when the quiet switch is absent: the user must be asked.
bool CheckForInteractive(const std::string& args);
// The quiet switch text in front of the arguments unless they hold it.
std::string ForceQuietInstall(const std::string& args);
// When the uninstall switch is present: removes every occurrence of it, in
// any letter case, from args, puts the switch text into *switchText and
// returns true; else changes nothing.
bool CheckForUninstall(std::string& args, std::string* switchText);

// Splits an argument text into the arguments an installer gets: words
// between blanks or tabs, a double-quoted part kept whole without its quotes.
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace kelvara::agent
