/*
 * Builds a form of ten updater rows, fills it from two updater files and writes the edited rows
 * out on request. RowControls keeps the pointers that tie a grid line to its data, so one index
 * picks the same row on screen, in rows_ and in the array handed to SaveUpdaters. OnInitialUpdate
 * brings data in, OnBrowse replaces the name and folder of one row, and OnSave reads the widgets
 * back, so edits live only in the widgets until then.
 */
#include "gui/software_updaters.h"

#include <unistd.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/core/kelvara_comm.h"
#include "gui/message_box.h"
#include "gui/sort_list_ctrl.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara::gui;

CSoftwareUpdaters::CSoftwareUpdaters(KelvaraComm& comm, const GuiConfig& config) : comm_(comm), config_(config) {
    auto* grid = new QGridLayout;
    auto* heading = new QLabel("Configure Authorized Updaters");
    heading->setAlignment(Qt::AlignCenter);
    const char* labels[] = {"Enable", "Application", "File Name", "File Path"};
    for (int c = 0; c < 4; ++c) grid->addWidget(new QLabel(labels[c]), 0, c);
    for (int i = 0; i < 10; ++i) {
        // The pointers in rows_ do not own the widgets. Installing the layout on the form makes it
        // their parent, and Qt deletes them with it.
        RowControls& r = rows_[i];
        r.enabled = new QCheckBox;
        r.application = new QLineEdit;
        r.fileName = new QLineEdit;
        r.folder = new QLineEdit;
        auto* browse = new QPushButton("Browse");
        // The index is captured by value, because the loop variable is gone by the time a button
        // is clicked.
        connect(browse, &QPushButton::clicked, this, [this, i] { OnBrowse(i); });
        grid->addWidget(r.enabled, i + 1, 0);
        grid->addWidget(r.application, i + 1, 1);
        grid->addWidget(r.fileName, i + 1, 2);
        grid->addWidget(r.folder, i + 1, 3);
        grid->addWidget(browse, i + 1, 4);
    }
    // The path column is the only one with a stretch factor, so it takes the spare width.
    grid->setColumnStretch(3, 2);
    auto* save = new QPushButton("Save");
    connect(save, &QPushButton::clicked, this, [this] { OnSave(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(grid);
    layout->addWidget(save, 0, Qt::AlignRight);
    layout->addStretch();
}

void CSoftwareUpdaters::OnInitialUpdate() {
    UpdaterRows loaded;
    // Both loaders work on the same UpdaterRows, base file first, so the second call starts from
    // what the first one left there. Form rows from loaded.count onwards keep their empty,
    // unticked state.
    LoadBaseUpdaters(config_.baseUpdatersPath, loaded);
    LoadActiveUpdaters(config_.updatersPath, loaded);
    for (int i = 0; i < loaded.count; ++i) {
        const UpdaterRow& u = loaded.rows[i];
        rows_[i].application->setText(QString::fromStdString(u.application));
        rows_[i].fileName->setText(QString::fromStdString(u.fileName));
        rows_[i].folder->setText(QString::fromStdString(u.folder));
        rows_[i].enabled->setChecked(u.enabled);
    }
    initialised_ = true;
}

void CSoftwareUpdaters::OnSave() {
    std::array<UpdaterRow, 10> rows;
    for (int i = 0; i < 10; ++i) {
        rows[i].application = rows_[i].application->text().toStdString();
        rows[i].fileName = rows_[i].fileName->text().toStdString();
        rows[i].folder = rows_[i].folder->text().toStdString();
        rows[i].enabled = rows_[i].enabled->isChecked();
    }
    // The check runs before anything is written, so a refused save leaves the file untouched and
    // the user's entries on the form. Only a result of 0 lets the save go on.
    if (FirstIncompleteRow(rows) != 0) {
        ItUpdateQPXLog("SoftwareUpdaters", "OnSave", "File name and path are required for selected authorized updater.",
                       QPX_LOG_DEBUG);
        KvMessageBox(this, "File name and path are required for selected authorized updater.", QMessageBox::Critical);
        return;
    }
    if (comm_.state().autoUpdaterRunning.Get()) {
        ItUpdateQPXLog("SoftwareUpdaters", "OnSave", "An authorized updater is active.", QPX_LOG_DEBUG);
        // The question asks whether to give up the save, so Yes returns without writing and any
        // other answer carries on.
        if (KvMessageBox(this,
                         "An authorized updater is active.  Continuing this activity may cause the updater to fail its "
                         "software update.\n\nWould you like to discontinue this save?",
                         QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
            return;
    }
    // The rows go to updatersNewPath, not to the updatersPath read at start-up. The file is handed
    // to comm_ only after SaveUpdaters reports success.
    const std::string& path = config_.updatersNewPath;
    if (!SaveUpdaters(path, rows)) return;
    comm_.LoadSoftwareUpdaters(path);
}

void CSoftwareUpdaters::OnBrowse(int i) {
    CKelvaraBrowse dialog(this, "Applications (*)");
    dialog.SetTitle("Select An Authorized Updater");
    dialog.SetInitialDir("/usr/bin");
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        std::string name, folder;
        SplitChosenPath(dialog.selectedFiles().first().toStdString(), &name, &folder);
        rows_[i].fileName->setText(QString::fromStdString(name));
        rows_[i].folder->setText(QString::fromStdString(folder));
    }
    // Runs after a cancelled dialog too, so relative paths resolve against the configured
    // directory again.
    if (::chdir(config_.currentDir.c_str()) != 0)
        ItUpdateQPXLog("SoftwareUpdaters", "OnBrowse", "Could not return to the installation directory.",
                       QPX_LOG_DEBUG);
}
