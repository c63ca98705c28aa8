// The About box: caption "About Kelvara", the program icon, the version text
// and an "OK" button that closes it.
#pragma once

#include <QDialog>

class QLabel;

namespace kelvara::gui {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    QLabel* versionText() const { return version_; }

private:
    void OnInitDialog();
    QLabel* version_ = nullptr;
};

}  // namespace kelvara::gui
