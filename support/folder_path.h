// Folder paths as the programs keep them: with a final "/", so a file name
// is simply appended.
#pragma once

#include <optional>
#include <string>

namespace kelvara {

// `dir` with a final "/" ("" becomes "/").
std::string WithFinalSlash(std::string dir);

// The current directory with a final "/": the installation directory of a
// program that runs in it. nullopt when it cannot be had.
std::optional<std::string> CurrentFolder();

}  // namespace kelvara
