/*
 * Shows a modal message box, or lets the answerer held in g_answerer reply in its place.
 */
#include "gui/message_box.h"

namespace kelvara::gui {

namespace {
BoxAnswerer g_answerer;
}

void SetBoxAnswerer(BoxAnswerer answerer) { g_answerer = std::move(answerer); }

QMessageBox::StandardButton KvMessageBox(QWidget* owner, const QString& text, QMessageBox::Icon icon,
                                         QMessageBox::StandardButtons buttons) {
    // An empty function means none is installed; the answerer sees neither owner nor buttons.
    if (g_answerer) return g_answerer(text, icon);
    QMessageBox box(icon, QStringLiteral("Kelvara"), text, buttons, owner);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace kelvara::gui
