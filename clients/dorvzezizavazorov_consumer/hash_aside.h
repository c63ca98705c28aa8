// How a stage that finds a file grown large hands it to the large-file lane
// without knowing the lane: true when the file went there.
#pragma once

#include <functional>
#include <string>

using HashAside = std::function<bool(const std::string& fts, const std::string& path)>;
