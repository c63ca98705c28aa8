// The uninstaller's dialog: the question, Yes runs the uninstall.
#pragma once

#include <QDialog>

#include "setup/setup_actions.h"

namespace kelvara::setup {

class CKelvaraRemoverDlg : public QDialog {
    Q_OBJECT
public:
    CKelvaraRemoverDlg(const std::string& selfPath, Prompter& prompter, Pause pause, QWidget* parent = nullptr);

public slots:
    void OnBnClickedOk();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::string selfPath_;
    Prompter& prompter_;
    Pause pause_;
};

}  // namespace kelvara::setup
