// Kelvara: the desktop program. Start-up, the message loop and exit.
#include <QApplication>

#include "gui/core/gui_config.h"
#include "gui/kelvara_app.h"

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Kelvara");
    const auto config = kelvara::gui::GuiConfigFromCurrentDirectory();
    if (!config) return 1;  // no installation directory to work in
    CKelvaraApp app(*config);
    if (!app.InitInstance()) return 1;
    const int code = QApplication::exec();
    app.ExitInstance();
    return code;
}
