// The installer's and uninstaller's windows, headless.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <filesystem>

#include "setup/installer/installer_window.h"
#include "setup/uninstaller/remover_dialog.h"
#include "test_env.h"

using namespace kelvara::setup;

namespace {

// Answers No to each question and puts the text of questions, notices and errors into one list, so
// an empty list means the window said nothing at all.
struct Recorder : Prompter {
    std::vector<std::string> shown;
    bool AskYesNo(const std::string&, const std::string& t) override {
        shown.push_back(t);
        return false;
    }
    void Inform(const std::string&, const std::string& t) override { shown.push_back(t); }
    void Error(const std::string&, const std::string& t) override { shown.push_back(t); }
};

// Widgets need a QApplication before they are built, so both tests call this first. The statics
// matter: Qt keeps referring to argc and argv for as long as the application object lives.
QApplication& App() {
    static int argc = 1;
    static char name[] = "setup_windows_test";
    static char* argv[] = {name, nullptr};
    // Qt picks its platform while the application object is constructed, so a value set after that
    // would come too late.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

TEST(SetupWindows, InstallerStartsNotAgreeingAndOkThenOnlyCloses) {
    App();
    kelvara_test::ScopedSysroot root;
    Recorder ui;
    CMainFrame frame(ui, [](unsigned) {});
    frame.view()->OnInitialUpdate();
    frame.show();
    EXPECT_EQ(frame.windowTitle(), "Install Kelvara");
    EXPECT_TRUE(frame.view()->notAgree()->isChecked());
    EXPECT_FALSE(frame.view()->agree()->isChecked());
    EXPECT_TRUE(frame.view()->agreement().contains("END USER LICENSE AGREEMENT"));
    frame.view()->findChild<QPushButton*>("ok")->click();
    EXPECT_EQ(frame.view()->lastOutcome(), InstallOutcome::NotAgreed);
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_FALSE(frame.isVisible());

    // Agreeing asks about the rights first; "No" installs nothing.
    CMainFrame second(ui, [](unsigned) {});
    second.view()->OnInitialUpdate();
    second.view()->agree()->setChecked(true);
    second.view()->OnBnClickedOk();
    EXPECT_EQ(second.view()->lastOutcome(), InstallOutcome::Declined);
    // The first half left the shared list empty, so one entry means the question alone; a notice
    // after the refusal would make it two.
    ASSERT_EQ(ui.shown.size(), 1u);
}

TEST(SetupWindows, RemoverNoChangesNothing) {
    App();
    kelvara_test::ScopedSysroot root;
    // Made beforehand so that the last check can tell a kept folder from a removed one.
    std::filesystem::create_directories(ProgramFolder());
    Recorder ui;
    CKelvaraRemoverDlg dialog("/nowhere/KelvaraRemover", ui, [](unsigned) {});
    EXPECT_EQ(dialog.windowTitle(), "Uninstall Kelvara");
    dialog.show();
    dialog.findChild<QPushButton*>("no")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_TRUE(std::filesystem::exists(ProgramFolder()));
}

}  // namespace
