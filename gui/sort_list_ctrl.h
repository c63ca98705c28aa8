// The list control of the views: click a column header to sort by it, the
// header shows the column and direction; views re-sort after a refill. And
// the file-open dialog of the updaters form.
#pragma once

#include <QFileDialog>
#include <QTreeWidget>

#include "gui/core/sort_item.h"

// A row carrying the fields the sort compares.
class CSortListRow : public QTreeWidgetItem {
public:
    explicit CSortListRow(const kelvara::gui::SortItem& item) : item_(item) {}
    const kelvara::gui::SortItem& sortItem() const { return item_; }
    bool operator<(const QTreeWidgetItem& other) const override;

private:
    kelvara::gui::SortItem item_;
};

class CSortListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CSortListCtrl(QWidget* parent = nullptr);
    void SetColumns(const QStringList& headings, const QList<int>& widths);
    // The user's column click: sorts by it in the direction its flag holds.
    void OnColumnClick(int column);
    // Sorts again by the last clicked column in the shown direction (after a
    // refill); nothing while the user has not sorted.
    void Resort();
    int DeleteSelectedItems();
    // Every column as wide as its widest text or heading; the first (the
    // paths) gives way, down to its set width, so the others stay in view.
    // Done again whenever the list is resized.
    void FitColumnsToContents();
    int lastSortedColumn() const { return lastSorted_; }
    Qt::SortOrder shownOrder() const { return shownOrder_; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    int flags_[4] = {0, 0, 0, 0};
    int lastSorted_ = -1;
    Qt::SortOrder shownOrder_ = Qt::AscendingOrder;
    int firstWidth_ = 0;  // the first column's set width
    bool fit_ = false;
};

class CKelvaraBrowse : public QFileDialog {
    Q_OBJECT
public:
    CKelvaraBrowse(QWidget* parent, const QString& filter);
    void SetTitle(const QString& title) { setWindowTitle(title); }
    void SetInitialDir(const QString& dir) { setDirectory(dir); }
};
