/*
 * Lists the quarantined files, deletes chosen ones at once and restores others on a worker thread.
 * A restore has two steps: the choice is written to an edit copy and kept in pending_, then
 * RestoreSelectedItems starts the worker, either straight away or when called later. The worker
 * queues its progress and its end onto the window thread, where RestoreFinished removes the dialog
 * and rereads the list. Rows and items_ are tied by an index stored in each row, so RefreshList
 * refills both together.
 */
#include "gui/quarantine_view.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "channels/timestamp.h"
#include "gui/core/kelvara_comm.h"
#include "gui/core/list_edit.h"
#include "gui/message_box.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara::gui;

CKelvaraQuarantineView::CKelvaraQuarantineView(KelvaraComm& comm, const GuiConfig& config)
    : comm_(comm), config_(config) {
    auto* caption = new QLabel("Quarantined Items");
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    caption->setAlignment(Qt::AlignCenter);
    list_ = new CSortListCtrl(this);
    list_->SetColumns({"File", "ID", "File Size (bytes)", "Date Quarantined"}, {300, 280, 90, 140});
    auto* restore = new QPushButton("Restore File");
    auto* remove = new QPushButton("Delete File");
    auto* refresh = new QPushButton("Refresh List");
    connect(restore, &QPushButton::clicked, this, [this] { OnRestoreQuarantineItem(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnRemoveQuarantineItem(); });
    connect(refresh, &QPushButton::clicked, this, [this] { RefreshList(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (auto* b : {restore, remove, refresh}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(list_);
    layout->addLayout(buttons);
}

CKelvaraQuarantineView::~CKelvaraQuarantineView() {
    // Stops the worker while the members and the widget base that its lambda uses through this
    // still exist.
    worker_.Stop();
}

void CKelvaraQuarantineView::OnInitialUpdate() {
    setWindowTitle("Restore or Delete Quarantined Files");
    RefreshList();
    // Set last, so whoever checks the flag finds the first listing already attempted.
    initialised_ = true;
}

void CKelvaraQuarantineView::RefreshList() {
    auto listed = ListQuarantine(config_.quarantineDir, comm_.quarantineLock());
    if (!listed) return;  // locked: the list stays as it was
    list_->clear();
    items_ = std::move(*listed);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const auto& q = items_[i];
        auto* row = new CSortListRow(q.sort);
        row->setText(0, QString::fromStdString(q.formerPath));
        row->setText(1, QString::fromStdString(q.checksum));
        row->setText(2, QString::fromStdString(q.sizeText));
        row->setText(3, QString::fromStdString(FormatDisplayTime(q.sort.time)));
        // Sorting moves rows, so each keeps its place in items_: the row for items_[2] still holds
        // 2 when sorted to the top.
        row->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
        list_->addTopLevelItem(row);
    }
    list_->Resort();
    list_->FitColumnsToContents();
}

std::vector<QuarantineItem> CKelvaraQuarantineView::Selected() const {
    std::vector<QuarantineItem> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list_->topLevelItem(i);
        if (row->isSelected()) out.push_back(items_.at(row->data(0, Qt::UserRole).toULongLong()));
    }
    return out;
}

void CKelvaraQuarantineView::OnRemoveQuarantineItem() {
    for (const auto& q : Selected()) DeleteQuarantineItem(q);
    // items_ keeps the deleted entries, so the indexes in the remaining rows hold: once the row
    // for items_[1] goes, the next still finds items_[2].
    list_->DeleteSelectedItems();
}

void CKelvaraQuarantineView::OnRestoreQuarantineItem() {
    auto chosen = Selected();
    if (chosen.empty()) {
        ItUpdateQPXLog("KelvaraQuarantineView", "OnRestoreQuarantineItem", "No items selected to restore!",
                       QPX_LOG_DEBUG);
        KvMessageBox(this, "No items selected to restore.", QMessageBox::Information);
        return;
    }
    // While a restore runs, the first test keeps a second edit copy from being written; both cases
    // show the same message.
    if (restoring() || !WriteRestoreEditCopy(config_, chosen, LocalTimestamp())) {
        KvMessageBox(this, "Unable to update the Temporary Authorized Software List.", QMessageBox::Critical);
        return;
    }
    // Stored before the request, so a later RestoreSelectedItems works on these files even if the
    // selection has changed. A result of 0 starts the restore now.
    pending_ = std::move(chosen);
    if (comm_.BeginRestoreQuarantine() == 0) RestoreSelectedItems();
}

void CKelvaraQuarantineView::RestoreSelectedItems() {
    if (pending_.empty() || restoring()) return;
    StartRestore(std::move(pending_));
    // A repeated call then finds nothing to restore.
    pending_.clear();
}

void CKelvaraQuarantineView::StartRestore(std::vector<QuarantineItem> items) {
    progress_ = new QProgressDialog("Restoring quarantined files...", QString(), 0, static_cast<int>(items.size()), this);
    progress_->setWindowTitle("Kelvara");
    progress_->setMinimumDuration(500);
    progress_->setValue(0);
    const bool started = worker_.Start("gui-restore", [this, items = std::move(items)] {
        RestoreItems(comm_, items, [this](std::size_t done, std::size_t) {
            // Widgets belong to the window thread, so the worker only queues the update; done is
            // copied because the call runs later.
            QMetaObject::invokeMethod(this, [this, done] {
                if (progress_) progress_->setValue(static_cast<int>(done));
            }, Qt::QueuedConnection);
        });
        QMetaObject::invokeMethod(this, [this] { RestoreFinished(); }, Qt::QueuedConnection);
    });
    if (started) return;
    ItUpdateQPXLog("KelvaraQuarantineView", "RestoreSelectedItems",
                   ("The restore thread could not start: " + worker_.error().message()).c_str(), QPX_LOG_ERROR);
    // Without a worker no queued call will come, so the dialog is removed here directly.
    RestoreFinished();
}

void CKelvaraQuarantineView::RestoreFinished() {
    worker_.Stop();
    if (progress_) {
        progress_->close();
        progress_->deleteLater();
        progress_ = nullptr;
    }
    RefreshList();
}
