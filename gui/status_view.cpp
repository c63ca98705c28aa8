#include "gui/status_view.h"

#include <QVBoxLayout>

#include "gui/core/status_rows.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara::gui;

CKelvaraStatusView::CKelvaraStatusView(KelvaraComm& comm, std::chrono::milliseconds refreshInterval,
                                       std::function<void()> postRefresh)
    : comm_(comm), refreshInterval_(refreshInterval), postRefresh_(std::move(postRefresh)) {
    list_ = new CSortListCtrl(this);
    list_->SetColumns({"Information", "Status"}, {300, 400});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
}

CKelvaraStatusView::~CKelvaraStatusView() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        refreshRunning_ = false;
    }
    sleep_.notify_all();
    if (refresh_.joinable()) refresh_.join();
}

void CKelvaraStatusView::OnInitialUpdate() {
    setWindowTitle("Status");
    RefreshList();
    refreshRunning_ = true;
    refresh_ = std::thread([this] {
        ItUpdateQPXLog("KelvaraStatusView", "RefreshStatusTimerThreadFunc", "Inside RefreshStatusTimerThreadFunc()",
                       QPX_LOG_DEBUG);
        std::unique_lock<std::mutex> lock(sleepMutex_);
        while (refreshRunning_) {
            postRefresh_();
            sleep_.wait_for(lock, refreshInterval_, [this] { return !refreshRunning_; });
        }
        ItUpdateQPXLog("KelvaraStatusView", "RefreshStatusTimerThreadFunc", "Leaving RefreshStatusTimerThreadFunc()",
                       QPX_LOG_DEBUG);
    });
    initialised_ = true;
}

void CKelvaraStatusView::RefreshList() {
    const StatusRows rows = ComputeStatusRows(comm_, count_);
    count_ = rows[10].value;
    list_->clear();
    for (const auto& r : rows) {
        SortItem s;
        s.first = r.label;
        s.second = r.value;
        auto* row = new CSortListRow(s);
        row->setText(0, QString::fromStdString(r.label));
        row->setText(1, QString::fromStdString(r.value));
        list_->addTopLevelItem(row);
    }
    list_->Resort();
}
