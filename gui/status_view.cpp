/*
 * Shows computed status rows in a two-column list and keeps them current. The worker thread never
 * touches the widgets: it only calls postRefresh_ at each interval, and RefreshList does the work
 * on the window thread.
 */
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

// The thread's function uses this object's members, so it is stopped before they are destroyed.
CKelvaraStatusView::~CKelvaraStatusView() { refresh_.Stop(); }

void CKelvaraStatusView::OnInitialUpdate() {
    setWindowTitle("Status");
    // Filled directly first, so the rows are there even if the thread does not start.
    RefreshList();
    const bool started = refresh_.Start("gui-status", [this] {
        ItUpdateQPXLog("KelvaraStatusView", "RefreshStatusTimerThreadFunc", "Inside RefreshStatusTimerThreadFunc()",
                       QPX_LOG_DEBUG);
        while (refresh_.running()) {
            postRefresh_();
            refresh_.WaitForWake(refreshInterval_);
        }
        ItUpdateQPXLog("KelvaraStatusView", "RefreshStatusTimerThreadFunc", "Leaving RefreshStatusTimerThreadFunc()",
                       QPX_LOG_DEBUG);
    });
    if (!started)
        ItUpdateQPXLog("KelvaraStatusView", "OnInitialUpdate",
                       ("The status refresh thread could not start: " + refresh_.error().message()).c_str(),
                       QPX_LOG_ERROR);
    initialised_ = true;
}

void CKelvaraStatusView::RefreshList() {
    // The value of the eleventh row is kept in count_ and passed into the next computation, so
    // each refresh builds on the one before.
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
    // The new rows arrive in computed order; this restores the order the user last chose, if there
    // is one.
    list_->Resort();
}
