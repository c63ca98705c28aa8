// The status view: eleven rows recomputed every 3 s; a thread of its own
// posts "Refresh Status" (32782) to the main window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/kelvara_view.h"
#include "gui/sort_list_ctrl.h"

class CKelvaraStatusView : public KelvaraView {
public:
    explicit CKelvaraStatusView(CKelvaraApp& app);
    ~CKelvaraStatusView() override;
    void OnInitialUpdate() override;
    void RefreshList();
    CSortListCtrl* list() { return list_; }

private:
    CSortListCtrl* list_;
    std::string count_;
    std::atomic<bool> refreshRunning_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleep_;
    std::thread refresh_;
};
