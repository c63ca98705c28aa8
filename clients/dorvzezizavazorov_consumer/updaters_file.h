// The updaters file "./ms_software_updaters.ini": one updater per line,
// application name, "|", file name, "|", folder (paths in record path
// encoding); at most 30 count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxAutoUpdaters = 30;
// Longer lines are no updater line.
inline constexpr std::size_t kMaxUpdaterLine = 2048;

// One line of the updaters file, its fields decoded.
struct UpdaterLine {
    std::string application;
    std::string fileName;
    std::string folder;
};
// nullopt when the line lacks a file name or folder (the loader skips it).
std::optional<UpdaterLine> ParseUpdaterLine(std::string_view line);
// An updaters file's bytes as the loader takes them all: no NUL byte, no
// line over 2,048 bytes, at most 30 lines, each with file name and folder.
bool UpdatersTextWellFormed(std::string_view bytes);
