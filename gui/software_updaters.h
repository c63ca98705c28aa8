// The authorized updaters form: ten rows of offered and active updaters;
// "Save" writes the ticked rows into a new file and hands it over.
#pragma once

#include <array>

#include "gui/core/updaters_file.h"
#include "gui/kelvara_view.h"

class QCheckBox;
class QLineEdit;

class CKelvaraApp;

class CSoftwareUpdaters : public KelvaraView {
public:
    explicit CSoftwareUpdaters(CKelvaraApp& app);
    ~CSoftwareUpdaters() override;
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
    std::array<RowControls, 10> rows_{};
    CKelvaraApp& app_;
};
