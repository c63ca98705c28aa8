// The desktop program's About box: caption "About Kelvara", the program
// icon, "Kelvara Version 1.0.4" and "OK".
#pragma once

#include "setup/about_dialog.h"

namespace kelvara::gui {

class CAboutDlg : public setup::CAboutDlg {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace kelvara::gui
