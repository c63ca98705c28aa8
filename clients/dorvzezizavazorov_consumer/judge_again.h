// How a stage sends files to be judged again (through the new-files stage
// and the checksum wait thread) without knowing the stage that does it.
#pragma once

#include <functional>
#include <string>
#include <vector>

using JudgeAgain = std::function<void(const std::vector<std::string>& paths)>;
