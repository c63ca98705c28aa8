// The eleven rows of the status view, computed from the shared state, the
// list files and the quarantine folder.
#pragma once

#include <array>
#include <string>

#include "gui/core/kelvara_comm.h"

namespace kelvara::gui {

struct StatusRow {
    std::string label;
    std::string value;
};
using StatusRows = std::array<StatusRow, 11>;

// previousCount: the last value of row 11 ("" before the first count).
StatusRows ComputeStatusRows(KelvaraComm& comm, const std::string& previousCount);

}  // namespace kelvara::gui
