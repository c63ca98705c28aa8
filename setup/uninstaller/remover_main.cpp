// KelvaraRemover: asks, then stops the programs, removes the package, the
// shortcuts, the program folder and the service host's logs.
#include <QApplication>
#include <QCoreApplication>

#include "setup/message_box_prompter.h"
#include "setup/uninstaller/remover_dialog.h"

using namespace kelvara::setup;

class CKelvaraRemoverApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    CKelvaraRemoverApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CKelvaraRemoverDlg dialog(QCoreApplication::applicationFilePath().toStdString(), prompter, DefaultPause);
    dialog.exec();
    return 0;
}
