/*
 * Asks whether to uninstall and, on Yes, runs the uninstall sequence before closing. No closes the
 * dialog without changing anything. The path of the running program is kept only to be passed on,
 * so that the sequence can spare that file. The prompter is held by reference and must outlive the
 * dialog.
 */
#include "setup/uninstaller/remover_dialog.h"

#include "setup/about_dialog.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara::setup {

CKelvaraRemoverDlg::CKelvaraRemoverDlg(const std::string& selfPath, Prompter& prompter, Pause pause, QWidget* parent)
    : QDialog(parent), selfPath_(selfPath), prompter_(prompter), pause_(std::move(pause)) {
    setWindowTitle(kUninstallCaption);
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(
        "\n\nThis application will uninstall Kelvara from this computer.\n\n"
        "Would you like to continue with this uninstall?",
        this);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    auto* yes = new QPushButton("Yes", this);
    yes->setObjectName("yes");
    // Enter therefore starts the uninstall.
    yes->setDefault(true);
    auto* no = new QPushButton("No", this);
    no->setObjectName("no");
    row->addStretch();
    row->addWidget(yes);
    row->addWidget(no);
    row->addStretch();
    layout->addLayout(row);
    connect(yes, &QPushButton::clicked, this, &CKelvaraRemoverDlg::OnBnClickedOk);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

// The About entry sits in the dialog's context menu (there is no system menu).
void CKelvaraRemoverDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The menu can live on the stack because exec returns only after it has closed.
    QMenu menu(this);
    menu.addAction("&About Uninstall Kelvara", this,
                   [this] { CAboutDlg("About Uninstall Kelvara", "Uninstall Kelvara Version 1.0", this).exec(); });
    menu.exec(event->globalPos());
}

// The call returns after its final message has been dismissed, and the dialog does not react
// during the pauses. The sequence returns no result, so the dialog is accepted in every case.
void CKelvaraRemoverDlg::OnBnClickedOk() {
    RunUninstallSequence(selfPath_, prompter_, pause_);
    accept();
}

}  // namespace kelvara::setup
