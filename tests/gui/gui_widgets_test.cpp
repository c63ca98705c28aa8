// The desktop program's windows, headless (QT_QPA_PLATFORM=offscreen): view
// switching, sorting, the list editor, the quarantine view, the updaters
// form and the menu enable rules. Message boxes are answered by the test.
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "clients/dorvzezizavazorov_consumer/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/quarantine.h"
#include "gui/about_dlg.h"
#include "gui/form_view.h"
#include "gui/kelvara_app.h"
#include "gui/message_box.h"
#include "gui/quarantine_view.h"
#include "gui/software_updaters.h"
#include "gui/status_view.h"
#include "support/Shautil.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kelvara::gui;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "gui_widgets_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Kept to the end of the process: Qt's own statics go first at exit.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class Windows : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir root{"kvwin"};
    std::string install;
    std::unique_ptr<CKelvaraApp> app;
    std::vector<QString> boxes;
    QMessageBox::StandardButton answer = QMessageBox::No;

    void SetUp() override {
        App();
        install = root / "Orvane/TallowmereAgent";
        fs::create_directories(install);
        fs::create_directories(root / "Orvane/KVMSB");
        WriteFile(install + "/agent_whitelist.txt", "");
        SetBoxAnswerer([this](const QString& text, QMessageBox::Icon) {
            boxes.push_back(text);
            return answer;
        });
        app = std::make_unique<CKelvaraApp>(MakeGuiConfig(install));
        ASSERT_TRUE(app->InitInstance(/*startThreads=*/false));
        Pump();
    }
    void TearDown() override {
        app.reset();
        SetBoxAnswerer(nullptr);
    }
    static void Pump() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    std::vector<std::string> Popups() {
        std::vector<std::string> out;
        MessagePopupRecord r;
        while (app->popups().TakeOldest(r)) out.push_back(r.message);
        return out;
    }
    static std::vector<std::string> Column(QTreeWidget* list, int column) {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            out.push_back(list->topLevelItem(i)->text(column).toStdString());
        return out;
    }
};

TEST_F(Windows, StatusOpensAtStartAndViewsReplaceEachOther) {
    ASSERT_NE(app->m_pStatusView, nullptr);
    EXPECT_TRUE(app->m_pStatusView->initialised());
    EXPECT_EQ(app->m_pStatusView->list()->topLevelItemCount(), 11);
    EXPECT_EQ(app->m_pStatusView->windowTitle(), "Status");
    // "Display Status" again opens nothing new.
    CKelvaraStatusView* status = app->m_pStatusView;
    app->OnCommand(ID_DISPLAY_STATUS);
    Pump();
    EXPECT_EQ(app->m_pStatusView, status);
    app->OnCommand(ID_EDIT_QUARANTINE);
    Pump();
    EXPECT_EQ(app->m_pStatusView, nullptr);
    ASSERT_NE(app->m_pQuarantineView, nullptr);
    app->OnCommand(ID_DELETE_FROM_ASL);
    Pump();
    EXPECT_EQ(app->m_pQuarantineView, nullptr);
    ASSERT_NE(app->m_pFormView, nullptr);
    app->OnCommand(ID_CONFIGURE_UPDATERS);
    Pump();
    EXPECT_EQ(app->m_pFormView, nullptr);
    ASSERT_NE(app->m_pSoftwareUpdatersView, nullptr);
    EXPECT_EQ(app->mainFrame()->mdi()->subWindowList().size(), 1);
}

TEST_F(Windows, ColumnClicksSortAscendingThenDescendingAndRefillsKeepIt) {
    CSortListCtrl* list = app->m_pStatusView->list();
    list->OnColumnClick(0);
    auto labels = Column(list, 0);
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
    }));
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    list->OnColumnClick(0);
    const auto descending = Column(list, 0);
    EXPECT_EQ(std::vector<std::string>(labels.rbegin(), labels.rend()), descending);
    app->m_pStatusView->RefreshList();
    EXPECT_EQ(Column(list, 0), descending);
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(list->DeleteSelectedItems(), 0);
}

TEST_F(Windows, ListEditorRemovesTheChosenEntries) {
    const std::string lines = "/a|" + std::string(40, 'A') + "|3|2024-01-01 00:00:00.000\r\n/b|" +
                              std::string(40, 'B') + "|2|2024-01-02 00:00:00.000\r\n/c|" + std::string(40, 'C') +
                              "|1|2024-01-03 00:00:00.000\r\n";
    WriteFile(install + "/agent_whitelist.txt", lines);
    app->OnCommand(ID_DELETE_FROM_ASL);
    Pump();
    CKelvaraFormView* form = app->m_pFormView;
    ASSERT_NE(form, nullptr);
    form->OnApplyDelete();
    EXPECT_EQ(boxes.back(), "No items selected to delete.");
    form->OnRetrieveAvail();
    ASSERT_EQ(form->available()->topLevelItemCount(), 3);
    form->available()->topLevelItem(1)->setSelected(true);
    form->OnAddSelection();
    EXPECT_EQ(Column(form->available(), 0), (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(Column(form->selected(), 0), (std::vector<std::string>{"/b"}));
    form->OnApplyDelete();
    // No protection program runs: the copy is put in place at once.
    EXPECT_EQ(Popups(), (std::vector<std::string>{"Kelvara quarantine not running.", "Kelvara blocker not running."}));
    EXPECT_EQ(ReadFile(install + "/agent_whitelist.txt"),
              "/a|" + std::string(40, 'A') + "|3|2024-01-01 00:00:00.000\r\n/c|" + std::string(40, 'C') +
                  "|1|2024-01-03 00:00:00.000\r\n");
    EXPECT_EQ(form->selected()->topLevelItemCount(), 0);
    // Another list empties both lists; the same one again does not.
    form->altRadio()->click();
    EXPECT_EQ(form->available()->topLevelItemCount(), 0);
    form->OnRetrieveAvail();
    EXPECT_EQ(boxes.back(), "Unable to access the Temporary Authorized Software List.");
}

TEST_F(Windows, QuarantineViewRestoresInTheBackgroundAndRefreshes) {
    const std::string target = root / "tool";
    WriteFile(target, "#!/bin/sh\n");
    kelvara::lists::QuarantineConfig qc;
    qc.quarantineDir = root / "Orvane/KVMSB/";
    qc.driveRoots = kelvara::lists::MachineDriveRoots();
    ASSERT_EQ(kelvara::lists::KVQuarantineFile(qc, target, FileChecksumText(target.c_str())).quarantined, 1);
    app->OnCommand(ID_EDIT_QUARANTINE);
    Pump();
    CKelvaraQuarantineView* view = app->m_pQuarantineView;
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->list()->topLevelItemCount(), 1);
    EXPECT_EQ(view->list()->topLevelItem(0)->text(0).toStdString(), target);
    view->OnRestoreQuarantineItem();
    EXPECT_EQ(boxes.back(), "No items selected to restore.");
    view->list()->topLevelItem(0)->setSelected(true);
    view->OnRestoreQuarantineItem();
    // A busy machine may take a while; the window stays live meanwhile.
    for (int i = 0; i < 1000 && (view->restoring() || view->list()->topLevelItemCount() != 0); ++i) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadFile(target), "#!/bin/sh\n");
    EXPECT_EQ(view->list()->topLevelItemCount(), 0);
    const auto popups = Popups();
    ASSERT_FALSE(popups.empty());
    EXPECT_EQ(popups.back(), "Restore completed.");
    EXPECT_NE(ReadFile(install + "/agent_alt_whitelist.orv").find(target + "|"), std::string::npos);
}

TEST_F(Windows, UpdatersFormChecksAndSavesTheTickedRows) {
    WriteFile(install + "/ms_base_software_updaters.ini", "Tool|a|/opt/x\r\n");
    WriteFile(install + "/ms_software_updaters.ini", "Tool|a|/opt/x\r\n");
    app->OnCommand(ID_CONFIGURE_UPDATERS);
    Pump();
    CSoftwareUpdaters* form = app->m_pSoftwareUpdatersView;
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->row(0).enabled->isChecked());
    EXPECT_EQ(form->row(0).fileName->text(), "a");
    form->row(1).enabled->setChecked(true);
    form->row(1).fileName->setText("b");
    form->OnSave();
    EXPECT_EQ(boxes.back(), "File name and path are required for selected authorized updater.");
    form->row(1).folder->setText("/opt/b ");
    form->OnSave();
    EXPECT_EQ(ReadFile(install + "/ms_software_updaters.ini"), "Tool|a|/opt/x\r\n|b|/opt/b\r\n");
    EXPECT_EQ(Popups(), std::vector<std::string>{"Save authorized updaters completed successfully."});
}

TEST_F(Windows, MenuCommandsFollowTheLinks) {
    CMainFrame* frame = app->mainFrame();
    SharedState& s = app->comm().state();
    struct Case {
        bool agent, ms, mb, uploading;
        bool create, enforce, autoUpdate;
    } cases[] = {
        {false, false, false, false, false, false, false},
        {true, false, false, false, true, false, false},
        {true, false, true, true, false, true, false},
        {false, true, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        s.connectedAgent.Set(c.agent);
        s.connectedMS.Set(c.ms);
        s.connectedMB.Set(c.mb);
        s.uploadingWhitelist.Set(c.uploading);
        frame->UpdateCommandUI();
        EXPECT_EQ(frame->action(ID_CREATE_ASL)->isEnabled(), c.create);
        EXPECT_EQ(frame->action(ID_DOWNLOAD_ASL)->isEnabled(), c.create);
        EXPECT_EQ(frame->action(ID_ENFORCE_ASL)->isEnabled(), c.enforce);
        EXPECT_EQ(frame->action(ID_DISABLE_ENFORCEMENT)->isEnabled(), c.enforce);
        EXPECT_EQ(frame->action(ID_AUTO_UPDATE_ASL)->isEnabled(), c.autoUpdate);
        EXPECT_TRUE(frame->action(ID_DISPLAY_STATUS)->isEnabled());
    }
}

TEST_F(Windows, AboutCommandShowsTheVersionBoxUntilOk) {
    QString title, text;
    QTimer user;  // clicks OK once the box shows
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* about = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about) return;
        user.stop();
        title = about->windowTitle();
        text = about->text()->text();
        about->findChild<QPushButton*>()->click();
    });
    user.start(10);
    app->OnCommand(ID_APP_ABOUT);  // returns once the box is closed
    EXPECT_EQ(title, "About Kelvara");
    EXPECT_EQ(text, "Kelvara Version 1.0.4");
}

}  // namespace
