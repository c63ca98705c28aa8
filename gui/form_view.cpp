/*
 * Lets the user take entries out of one of the two lists. OnRetrieveAvail loads the list into
 * records_, and every row in either pane carries the index of its record there, so moving a row
 * between the panes never copies or changes the record. OnApplyDelete writes the records whose
 * rows are still in the available pane into the edit copy and then asks the communication object
 * to act on it. Rows and records_ must therefore be cleared or replaced together.
 */
#include "gui/form_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/core/kelvara_comm.h"
#include "gui/message_box.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara::gui;

namespace {
void Log(const char* fn, const std::string& text) {
    ItUpdateQPXLog("KelvaraFormView", fn, text.c_str(), QPX_LOG_DEBUG);
}
QLabel* BoldLabel(const char* text) {
    auto* l = new QLabel(text);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setAlignment(Qt::AlignCenter);
    return l;
}
}  // namespace

CKelvaraFormView::CKelvaraFormView(KelvaraComm& comm, const GuiConfig& config) : comm_(comm), config_(config) {
    whiteRadio_ = new QRadioButton("Authorized Software List");
    altRadio_ = new QRadioButton("Temporary Authorized Software List");
    auto* retrieve = new QPushButton("Retrieve Available Items");
    available_ = new CSortListCtrl(this);
    selected_ = new CSortListCtrl(this);
    auto* add = new QPushButton("Add to Selection");
    auto* remove = new QPushButton("Remove from Selection");
    auto* apply = new QPushButton("Apply Delete Selected Items");
    // The clicked signal follows the user's click but not setChecked, so preselecting a button in
    // OnInitialUpdate does not run ChooseMode.
    connect(whiteRadio_, &QRadioButton::clicked, this, [this] { OnWhitelist(); });
    connect(altRadio_, &QRadioButton::clicked, this, [this] { OnAltWhitelist(); });
    connect(retrieve, &QPushButton::clicked, this, [this] { OnRetrieveAvail(); });
    connect(add, &QPushButton::clicked, this, [this] { OnAddSelection(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnRemoveSelection(); });
    connect(apply, &QPushButton::clicked, this, [this] { OnApplyDelete(); });

    auto* top = new QHBoxLayout;
    top->addWidget(whiteRadio_);
    top->addWidget(altRadio_);
    top->addStretch();
    top->addWidget(retrieve);
    // Widgets and inner layouts created without a parent come to belong to this view once they are
    // added to its layout.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(BoldLabel("Available Items"));
    layout->addWidget(available_);
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(add);
    addRow->addStretch();
    layout->addLayout(addRow);
    layout->addWidget(BoldLabel("Selected Items"));
    layout->addWidget(selected_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(remove);
    bottom->addStretch();
    bottom->addWidget(apply);
    layout->addLayout(bottom);
}

// Must run before the panes are used, since it sets their columns. The checked button agrees with
// altMode_, which starts as false.
void CKelvaraFormView::OnInitialUpdate() {
    setWindowTitle("Delete from ASL");
    whiteRadio_->setChecked(true);
    const QStringList cols = {"File", "ID", "File Size (bytes)", "Date Added"};
    const QList<int> widths = {300, 280, 90, 140};
    available_->SetColumns(cols, widths);
    selected_->SetColumns(cols, widths);
    // Set last, because the application leaves a view alone until it reports itself initialised.
    initialised_ = true;
}

void CKelvaraFormView::ChooseMode(bool alt) {
    // A click on the button already chosen keeps the loaded rows. On a real change everything
    // goes, so that entries of one list cannot be written into the edit copy of the other.
    if (alt != altMode_) {
        available_->clear();
        selected_->clear();
        records_.clear();
    }
    altMode_ = alt;
}

void CKelvaraFormView::OnWhitelist() { ChooseMode(false); }
void CKelvaraFormView::OnAltWhitelist() { ChooseMode(true); }

// The index must be below records_.size(), as it is not checked here. The caller owns the new row
// until it adds it to a pane.
CSortListRow* CKelvaraFormView::MakeRow(std::size_t index) {
    const WhitelistItem& r = records_[index];
    auto* row = new CSortListRow(r.sort);
    row->setText(0, QString::fromStdString(r.path));
    row->setText(1, QString::fromStdString(r.checksum));
    row->setText(2, QString::fromStdString(r.sizeText));
    row->setText(3, QString::fromStdString(FormatDisplayTime(r.sort.time)));
    // The index, not the row's position, ties the row to its record, because sorting changes
    // positions.
    row->setData(0, Qt::UserRole, static_cast<qulonglong>(index));
    return row;
}

void CKelvaraFormView::OnRetrieveAvail() {
    Log("OnRetrieveAvail", "Inside OnRetrieveAvail()");
    const bool alt = altRadio_->isChecked();
    const std::string& path = alt ? config_.altWhitelistPath : config_.whitelistPath;
    // Read before anything is cleared: when the file is not accessible, both panes and records_
    // stay as they were.
    auto items = ReadListItems(path);
    if (!items) {
        Log("OnRetrieveAvail", alt ? "Temporary White list file not accessible!" : "White list file not accessible!");
        KvMessageBox(this,
                     alt ? "Unable to access the Temporary Authorized Software List."
                         : "Unable to access the Authorized Software List.",
                     QMessageBox::Critical);
        return;
    }
    available_->clear();
    selected_->clear();
    // The old rows are gone by now; their indices would point into the wrong records after this
    // line.
    records_ = std::move(*items);
    Log("OnRetrieveAvail", "Successfully removed items from list.");
    for (std::size_t i = 0; i < records_.size(); ++i) available_->addTopLevelItem(MakeRow(i));
    // A readable list without entries is no error, but it leaves both panes empty.
    if (records_.empty()) {
        KvMessageBox(this,
                     alt ? "The Temporary Authorized Software List does not contain any data."
                         : "The Authorized Software List does not contain any data.",
                     QMessageBox::Information);
        return;
    }
    available_->Resort();
    available_->FitColumnsToContents();
}

// Builds a new row in the target from the stored index, then deletes the selected originals. With
// records 0, 1 and 2 available and 1 selected, the target gains a row for 1 while 0 and 2 stay
// behind.
void CKelvaraFormView::Move(CSortListCtrl* from, CSortListCtrl* to) {
    const auto chosen = from->selectedItems();
    if (chosen.isEmpty()) return;
    for (int i = 0; i < from->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = from->topLevelItem(i);
        if (row->isSelected()) to->addTopLevelItem(MakeRow(row->data(0, Qt::UserRole).toULongLong()));
    }
    to->Resort();
    // Deleting after the loop keeps the positions steady while it counts through them.
    from->DeleteSelectedItems();
    to->FitColumnsToContents();
}

void CKelvaraFormView::OnAddSelection() { Move(available_, selected_); }
void CKelvaraFormView::OnRemoveSelection() { Move(selected_, available_); }

void CKelvaraFormView::OnApplyDelete() {
    if (selected_->topLevelItemCount() == 0) {
        Log("OnApplyDelete", "No items selected to delete!");
        KvMessageBox(this, "No items selected to delete.", QMessageBox::Information);
        return;
    }
    // The button tells which list the rows came from, since changing it empties both panes and the
    // check above would have returned.
    const bool alt = altRadio_->isChecked();
    // Pointers into records_, which does not change while they are in use. Of five loaded entries
    // with two selected, three are written, in the order shown; with all selected the copy gets no
    // entries.
    std::vector<const WhitelistItem*> remaining;
    for (int i = 0; i < available_->topLevelItemCount(); ++i)
        remaining.push_back(&records_.at(available_->topLevelItem(i)->data(0, Qt::UserRole).toULongLong()));
    const std::string& copy = alt ? config_.altWhitelistNewPath : config_.whitelistNewPath;
    if (!WriteEditCopy(copy, remaining)) {
        Log("OnApplyDelete", alt ? "Temporary White list file failed creation!" : "White list file failed creation!");
        KvMessageBox(this,
                     alt ? "Unable to create the Temporary Authorized Software List."
                         : "Unable to create the Authorized Software List.",
                     QMessageBox::Critical);
        return;
    }
    // Asked for only after the copy was written, because the request works from that file.
    if (alt)
        comm_.DeleteFromAltWhitelist();
    else
        comm_.DeleteFromWhitelist();
    // The removed entries stay in records_: erasing them would shift the indices held by the rows
    // still available.
    selected_->clear();
}
