// The quarantine view: the quarantined files, restored (after the peers have
// authorized them) or deleted. A restore works on the files chosen when it
// began, in a worker thread, with a progress dialog.
#pragma once

#include <vector>

#include "gui/core/gui_config.h"
#include "gui/core/kelvara_comm.h"
#include "gui/core/quarantine_items.h"
#include "gui/kelvara_view.h"
#include "gui/sort_list_ctrl.h"
#include "support/worker_thread.h"

class QProgressDialog;

class CKelvaraQuarantineView : public KelvaraView {
public:
    CKelvaraQuarantineView(kelvara::gui::KelvaraComm& comm, const kelvara::gui::GuiConfig& config);
    ~CKelvaraQuarantineView() override;
    void OnInitialUpdate() override;
    void RefreshList();
    void OnRemoveQuarantineItem();
    void OnRestoreQuarantineItem();
    void RestoreSelectedItems();
    CSortListCtrl* list() { return list_; }
    bool restoring() const { return worker_.started(); }

private:
    std::vector<kelvara::gui::QuarantineItem> Selected() const;
    void StartRestore(std::vector<kelvara::gui::QuarantineItem> items);
    void RestoreFinished();

    kelvara::gui::KelvaraComm& comm_;
    const kelvara::gui::GuiConfig& config_;
    CSortListCtrl* list_;
    std::vector<kelvara::gui::QuarantineItem> items_;
    std::vector<kelvara::gui::QuarantineItem> pending_;  // chosen at "Restore File"
    kelvara::WorkerThread worker_;  // "gui-restore"
    QProgressDialog* progress_ = nullptr;
};
