// Every message box of the desktop program goes through here, caption
// "Kelvara". Tests install an answerer so that no box waits for a user.
#pragma once

#include <QMessageBox>
#include <functional>

namespace kelvara::gui {

using BoxAnswerer = std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::Icon icon)>;
void SetBoxAnswerer(BoxAnswerer answerer);

// Shows the box modally on the window thread; the button chosen.
QMessageBox::StandardButton KvMessageBox(QWidget* owner, const QString& text, QMessageBox::Icon icon,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace kelvara::gui
