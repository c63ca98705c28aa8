/*
 * Shows the agreement and turns a press of OK into one run of the install sequence. The frame owns
 * the view and closes itself when the view emits closeRequested. OnInitialUpdate has to run before
 * the user can press OK, because it loads the agreement text that is both displayed and handed on
 * to be saved. The prompter is held by reference and must outlive the window.
 */
#include "setup/installer/installer_window.h"

#include "setup/about_dialog.h"

#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara::setup {

// This same text ends up in the agreement file on disk, so an edit changes both what the user sees
// and what is saved. It is decoded as UTF-8.
const char* const kAgreementText =
    "KELVARA END USER LICENSE AGREEMENT\n"
    "\n"
    "Please read this agreement carefully before you install Kelvara.\n"
    "\n"
    "1. Licence. You may install and use Kelvara on computers that you own or\n"
    "administer, to keep them to the software that you authorize.\n"
    "\n"
    "2. What Kelvara does. While enforcement is on, Kelvara ends programs that\n"
    "are not on the authorized software list and moves new unlisted programs\n"
    "into quarantine. Keep the list up to date before you switch enforcement on.\n"
    "\n"
    "3. Management. Kelvara's agent reports to the management server named at\n"
    "installation: the computer's identity, its hardware and software inventory,\n"
    "and the programs that were stopped or quarantined.\n"
    "\n"
    "4. No warranty. Kelvara is provided as it is, without warranty of any kind.\n"
    "You are responsible for the lists you authorize.\n"
    "\n"
    "5. Removal. You may remove Kelvara at any time with \"Uninstall Kelvara\".\n"
    "\n"
    "By choosing \"I agree to End User License Agreement\" you accept these terms.\n";

CKelvaraInstallerView::CKelvaraInstallerView(Prompter& prompter, Pause pause, QWidget* parent)
    : QWidget(parent), prompter_(prompter), pause_(std::move(pause)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Kelvara End User License Agreement", this));
    text_ = new QTextEdit(this);
    text_->setReadOnly(true);
    text_->setMinimumSize(560, 330);
    layout->addWidget(text_);
    // Both radio buttons have this view as parent, which is what makes Qt treat them as exclusive;
    // the separate row layout around the second one does not change that.
    notAgree_ = new QRadioButton("I do not agree to End User License Agreement", this);
    agree_ = new QRadioButton("I agree to End User License Agreement", this);
    layout->addWidget(notAgree_);
    auto* row = new QHBoxLayout;
    row->addWidget(agree_);
    row->addStretch();
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("ok");
    row->addWidget(ok);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &CKelvaraInstallerView::OnBnClickedOk);
}

void CKelvaraInstallerView::OnInitialUpdate() {
    // Starting with the refusal means that OK without a choice installs nothing.
    notAgree_->setChecked(true);
    agreement_ = QString::fromUtf8(kAgreementText);
    text_->setPlainText(agreement_);
}

// Runs the whole sequence inside the click handler, so the window does not react during the pauses
// and the package step. The window closes after every outcome, a refusal or a failed package
// included; lastOutcome tells them apart.
void CKelvaraInstallerView::OnBnClickedOk() {
    outcome_ = RunInstallSequence(agree_->isChecked(), installerDir_, agreement_.toStdString(), prompter_, pause_);
    emit closeRequested();
}

CMainFrame::CMainFrame(Prompter& prompter, Pause pause) {
    auto* file = menuBar()->addMenu("&File");
    file->addAction("E&xit", this, &QWidget::close);
    auto* help = menuBar()->addMenu("&Help");
    help->addAction("&About Install Kelvara", this,
                    [this] { CAboutDlg("About Install Kelvara", "Install Kelvara Version 1.0.4", this).exec(); });
    // The view is a child of the frame and is deleted with it. pause is moved away here, so it
    // must not be used further down.
    view_ = new CKelvaraInstallerView(prompter, std::move(pause), this);
    setCentralWidget(view_);
    connect(view_, &CKelvaraInstallerView::closeRequested, this, &QWidget::close);
    setWindowTitle("Install Kelvara");
}

}  // namespace kelvara::setup
