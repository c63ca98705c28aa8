/*
 * Hands the shared setup dialog its caption, version line and icon; when the application has no
 * window icon, the style's computer icon stands in.
 */
#include "gui/about_dlg.h"

#include <QApplication>
#include <QStyle>

namespace kelvara::gui {

namespace {

constexpr const char* kVersion = "1.0.4";

QIcon ProgramIcon() {
    const QIcon icon = QApplication::windowIcon();
    return icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon) : icon;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : setup::CAboutDlg("About Kelvara", QString("Kelvara Version ") + kVersion, parent, ProgramIcon()) {}

}  // namespace kelvara::gui
