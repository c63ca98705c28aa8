// Kelvara: the desktop program. Start-up, the message loop and exit.
#include <QApplication>
#include <QIcon>

#include "support/program_usage.h"
#include "gui/core/gui_config.h"
#include "gui/kelvara_app.h"
#include "platform/environment.h"

// Qt reads it on its own; the usage names it.
KELVARA_SETTING_READ_BY_LIBRARY("QT_QPA_PLATFORM");

int main(int argc, char** argv) {
    // It takes no arguments, not even Qt's own switches: Qt is set through
    // its environment variables. Checked before Qt, which needs a display.
    static const kelvara::ProgramUsage usage{
        "Kelvara",
        "The desktop program: edit and enforce the authorized software list, restore quarantined files, see the status.",
        "the current directory must be the installation directory; quarantined files are read from ../KVMSB. Runs as a desktop user in the group kelvara.",
        {},
    };
    if (auto code = kelvara::HandleUsage(argc, argv, usage)) return *code;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Kelvara");
    QApplication::setDesktopFileName("kelvara");
    QApplication::setWindowIcon(QIcon(":/kelvara.png"));
    const auto config = kelvara::gui::GuiConfigFromCurrentDirectory();
    if (!config) return 1;  // no installation directory to work in
    CKelvaraApp app(*config);
    if (!app.InitInstance()) return 1;
    const int code = QApplication::exec();
    app.ExitInstance();
    return code;
}
