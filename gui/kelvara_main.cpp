// Kelvara: the desktop program. Start-up, the message loop and exit.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

#include "support/program_usage.h"
#include "gui/core/gui_config.h"
#include "gui/kelvara_app.h"

int main(int argc, char** argv) {
    // Qt takes its own arguments; only a request for help is ours.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        static const kelvara::ProgramUsage usage{
            "Kelvara",
            "The desktop program: edit and enforce the authorized software list, restore quarantined files, see the status.",
            "the current directory must be the installation directory; quarantined files are read from ../KVMSB. Runs as a desktop user in the group kelvara.",
            {},
            {
         {"KELVARA_SYSROOT", "private machine root for kernel objects (default /)"},
         {"QT_QPA_PLATFORM", "Qt platform, e.g. offscreen"}},
        };
        std::fputs(kelvara::UsageText(usage).c_str(), stdout);
        return 0;
    }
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
