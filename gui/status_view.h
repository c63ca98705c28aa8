// The status view: eleven rows recomputed every 3 s; a thread of its own
// ("gui-status"; without it the rows are shown once) posts "Refresh Status" (32782) to the main window through postRefresh,
// which the window thread answers with RefreshList.
#pragma once

#include <chrono>
#include <functional>

#include "gui/core/kelvara_comm.h"
#include "gui/kelvara_view.h"
#include "gui/sort_list_ctrl.h"
#include "support/worker_thread.h"

class CKelvaraStatusView : public KelvaraView {
public:
    // postRefresh is called from the view's own thread.
    CKelvaraStatusView(kelvara::gui::KelvaraComm& comm, std::chrono::milliseconds refreshInterval,
                       std::function<void()> postRefresh);
    ~CKelvaraStatusView() override;
    void OnInitialUpdate() override;
    void RefreshList();
    CSortListCtrl* list() { return list_; }

private:
    kelvara::gui::KelvaraComm& comm_;
    const std::chrono::milliseconds refreshInterval_;
    const std::function<void()> postRefresh_;
    CSortListCtrl* list_;
    std::string count_;
    kelvara::WorkerThread refresh_;  // "gui-status"
};
