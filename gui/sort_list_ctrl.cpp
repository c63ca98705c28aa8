/*
 * Provides a tree widget used as a sortable table, its row type and a file-open dialog. A header
 * click reaches OnColumnClick, which picks a direction and calls sortItems; Qt then orders the
 * rows through CSortListRow::operator<. The column and direction are remembered, so Resort can
 * repeat the sort after the rows have been replaced.
 */
#include "gui/sort_list_ctrl.h"

#include <QHeaderView>
#include <algorithm>

using kelvara::gui::CompareSortItems;

// Direction plays no part here, since Qt swaps the operands for a descending sort. A row of
// another type, or one not yet in a tree, has no fields or sort column to use and falls back to
// Qt's comparison.
bool CSortListRow::operator<(const QTreeWidgetItem& other) const {
    const auto* o = dynamic_cast<const CSortListRow*>(&other);
    if (!o || !treeWidget()) return QTreeWidgetItem::operator<(other);
    return CompareSortItems(item_, o->item_, treeWidget()->sortColumn(), false) < 0;
}

CSortListCtrl::CSortListCtrl(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    header()->setSectionsMovable(true);  // drag-and-drop of column headers
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    connect(header(), &QHeaderView::sectionClicked, this, &CSortListCtrl::OnColumnClick);
}

void CSortListCtrl::SetColumns(const QStringList& headings, const QList<int>& widths) {
    setHeaderLabels(headings);
    for (int i = 0; i < widths.size(); ++i) setColumnWidth(i, widths[i]);
    firstWidth_ = widths.isEmpty() ? 0 : widths[0];
}

void CSortListCtrl::resizeEvent(QResizeEvent* e) {
    QTreeWidget::resizeEvent(e);
    // fit_ stays false until the first FitColumnsToContents call, so lists that never ask for
    // fitting keep their widths.
    if (fit_) FitColumnsToContents();
}

void CSortListCtrl::FitColumnsToContents() {
    fit_ = true;
    header()->setStretchLastSection(false);  // the room goes to the paths
    int others = 0;
    for (int c = 1; c < columnCount(); ++c) {
        resizeColumnToContents(c);
        others += columnWidth(c);
    }
    resizeColumnToContents(0);
    const int room = viewport()->width() - others;
    // With a viewport of 900 and 500 taken by the others, a first column wanting 650 gets 400. If
    // the others take 700, only 200 remain and a set width of 300 wins.
    if (columnWidth(0) > room) setColumnWidth(0, std::max(room, firstWidth_));
}

void CSortListCtrl::OnColumnClick(int column) {
    // Each of the first four columns has its own flag: the first click sorts ascending, the next
    // descending, even if another column was clicked in between. Later columns always sort
    // ascending.
    const bool descending = column < 4 && flags_[column] != 0;
    shownOrder_ = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    sortItems(column, shownOrder_);
    if (column < 4) flags_[column] = !flags_[column];
    lastSorted_ = column;
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(column, shownOrder_);
}

void CSortListCtrl::Resort() {
    if (lastSorted_ < 0) return;
    sortItems(lastSorted_, shownOrder_);
}

int CSortListCtrl::DeleteSelectedItems() {
    int n = 0;
    // selectedItems() returns a separate list, so deleting an item, which also takes it out of the
    // tree, does not disturb the loop.
    for (QTreeWidgetItem* item : selectedItems()) {
        delete item;
        ++n;
    }
    return n;
}

CKelvaraBrowse::CKelvaraBrowse(QWidget* parent, const QString& filter) : QFileDialog(parent) {
    setFileMode(QFileDialog::ExistingFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    setNameFilter(filter);
    setOption(QFileDialog::DontUseNativeDialog, true);
}
