// The list editor: load the authorized or the temporary list, move entries
// into "Selected Items" and apply: the entries that remain are written into
// the edit copy, which the protection programs' exchange puts in place.
#pragma once

#include <memory>
#include <vector>

#include "gui/core/gui_config.h"
#include "gui/core/kelvara_comm.h"
#include "gui/core/list_edit.h"
#include "gui/kelvara_view.h"
#include "gui/sort_list_ctrl.h"

class QRadioButton;

class CKelvaraFormView : public KelvaraView {
public:
    CKelvaraFormView(kelvara::gui::KelvaraComm& comm, const kelvara::gui::GuiConfig& config);
    void OnInitialUpdate() override;
    void OnWhitelist();
    void OnAltWhitelist();
    void OnRetrieveAvail();
    void OnAddSelection();
    void OnRemoveSelection();
    void OnApplyDelete();

    CSortListCtrl* available() { return available_; }
    CSortListCtrl* selected() { return selected_; }
    QRadioButton* altRadio() { return altRadio_; }

private:
    void ChooseMode(bool alt);
    void Move(CSortListCtrl* from, CSortListCtrl* to);
    CSortListRow* MakeRow(std::size_t index);

    kelvara::gui::KelvaraComm& comm_;
    const kelvara::gui::GuiConfig& config_;
    CSortListCtrl* available_;
    CSortListCtrl* selected_;
    QRadioButton* whiteRadio_;
    QRadioButton* altRadio_;
    bool altMode_ = false;
    std::vector<kelvara::gui::WhitelistItem> records_;
};
