// The installer's window: the agreement form and its OK.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QRadioButton>
#include <QTextEdit>
#include <QWidget>

#include "setup/setup_actions.h"

namespace kelvara::setup {

// Shown by OnInitialUpdate and then passed on to the install sequence.
extern const char* const kAgreementText;

// The caller sets the directory and calls OnInitialUpdate before showing the form.
class CKelvaraInstallerView : public QWidget {
    Q_OBJECT
public:
    CKelvaraInstallerView(Prompter& prompter, Pause pause, QWidget* parent = nullptr);
    void OnInitialUpdate();
    // Folder of the package and the uninstaller (the installer's own).
    void SetInstallerDirectory(const std::string& dir) { installerDir_ = dir; }
    QRadioButton* notAgree() const { return notAgree_; }
    QRadioButton* agree() const { return agree_; }
    const QString& agreement() const { return agreement_; }
    InstallOutcome lastOutcome() const { return outcome_; }

signals:
    // Emitted once the sequence has returned, whatever its outcome.
    void closeRequested();

public slots:
    void OnBnClickedOk();

private:
    // Not owned; it must outlive the view.
    Prompter& prompter_;
    Pause pause_;
    // Means the working directory until SetInstallerDirectory is called.
    std::string installerDir_ = ".";
    // Empty until OnInitialUpdate; an OK before that would pass on an empty agreement.
    QString agreement_;
    QTextEdit* text_ = nullptr;
    QRadioButton* notAgree_ = nullptr;
    QRadioButton* agree_ = nullptr;
    // Also the value before OK is first pressed.
    InstallOutcome outcome_ = InstallOutcome::NotAgreed;
};

// Keeps no reference to the prompter itself but passes it to the view.
class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    CMainFrame(Prompter& prompter, Pause pause);
    CKelvaraInstallerView* view() const { return view_; }

private:
    CKelvaraInstallerView* view_;
};

}  // namespace kelvara::setup
