// KelvaraRemover: asks, then stops the programs, purges the package, removes the
// shortcuts, the installer's files and the service host's logs.
#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include "support/program_usage.h"
#include "setup/message_box_prompter.h"
#include "setup/uninstaller/remover_dialog.h"

using namespace kelvara::setup;

class CKelvaraRemoverApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    // Qt takes its own arguments; only a request for help is ours.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        static const kelvara::ProgramUsage usage{
            "KelvaraRemover",
            "Removes Kelvara: the package (purged), the shortcuts, the installer's files and the service host's logs.",
            "removes the emptied folders of /opt/Orvane (below KELVARA_SYSROOT). Needs root.",
            {},
            {
         {"KELVARA_SYSROOT", "private machine root (default /)"},
         {"KELVARA_PACKAGE_MANAGER", "package manager run instead of /usr/bin/dpkg"},
         {"HOME", "the desktop and menu folders of the shortcuts (XDG_DESKTOP_DIR, XDG_DATA_HOME)"}},
        };
        std::fputs(kelvara::UsageText(usage).c_str(), stdout);
        return 0;
    }
    CKelvaraRemoverApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CKelvaraRemoverDlg dialog(QCoreApplication::applicationFilePath().toStdString(), prompter, DefaultPause);
    dialog.exec();
    return 0;
}
