// The authorized updaters form: ten rows of offered and active updaters;
// "Save" writes the ticked rows into a new file and hands it over.
#pragma once

#include <array>

#include "gui/core/gui_config.h"
#include "gui/core/kelvara_comm.h"
#include "gui/core/updaters_file.h"
#include "gui/kelvara_view.h"

class QCheckBox;
class QLineEdit;

class CSoftwareUpdaters : public KelvaraView {
public:
    CSoftwareUpdaters(kelvara::gui::KelvaraComm& comm, const kelvara::gui::GuiConfig& config);
    void OnInitialUpdate() override;
    void OnSave();
    void OnBrowse(int row);

    struct RowControls {
        QCheckBox* enabled;
        QLineEdit* application;
        QLineEdit* fileName;
        QLineEdit* folder;
    };
    RowControls& row(int i) { return rows_[i]; }

private:
    kelvara::gui::KelvaraComm& comm_;
    const kelvara::gui::GuiConfig& config_;
    std::array<RowControls, 10> rows_{};
};
