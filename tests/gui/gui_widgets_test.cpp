// The desktop program's windows, headless (QT_QPA_PLATFORM=offscreen): view
// switching, sorting, the list editor, the quarantine view, the updaters
// form and the menu enable rules. Message boxes are answered by the test.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QStatusBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quarantine/beneath_drive.h"
#include "quarantine/quarantine.h"
#include "gui/about_dlg.h"
#include "gui/core/desktop_access.h"
#include "gui/form_view.h"
#include "gui/kelvara_app.h"
#include "gui/message_box.h"
#include "gui/quarantine_view.h"
#include "gui/core/updaters_file.h"
#include "gui/software_updaters.h"
#include "gui/status_view.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/sysroot.h"
#include "support/Shautil.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kelvara::gui;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;

namespace {

// Any widget needs a QApplication, so SetUp calls this before it builds the program. The object is
// a function static: the first call makes it and later calls hand back the same one. The platform
// variable is set ahead of that first construction because Qt chooses its platform plugin there.
QApplication& App() {
    // QApplication takes argc by reference and keeps using argv for its whole life, so both are
    // static here rather than locals that would be gone on return.
    static int argc = 1;
    static char name[] = "gui_widgets_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Kept to the end of the process: Qt's own statics go first at exit.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Waits for a condition while keeping the windows live. The time counted is only the sleeping, 10
// ms a round, so 30000 means 3000 rounds and slow event handling makes the real wait longer. The
// last call to fn after the loop gives the condition one more chance, and its result is what the
// caller gets. fn runs many times, so it must be cheap to repeat.
template <class Fn>
bool PumpUntil(Fn fn, int timeoutMs = 30000) {
    // Each round sends the deferred deletions explicitly, since processEvents does not deliver
    // them outside an event loop. Without that, a view closed through deleteLater would stay alive
    // and its pointer would not be cleared.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (fn()) return true;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
}

// The file the desktop program's single-copy lock lies on: the shared object
// folder's own lock file, which root makes.
std::string InstanceLockPath() { return plat::SysPath("/run/kelvara/obj/.lock"); }

// Whether process `pid` holds a write record lock of its own open file
// description on `path` (read from its /proc fdinfo, so the look takes no
// lock that could turn a start away).
bool HoldsExclusiveLock(pid_t pid, const std::string& path) {
    // The lock is matched by the file's inode number, so a file that does not exist yet simply
    // counts as not held. That lets PumpUntil call this while the program is still starting.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    // With the error code given, a process that has already ended yields an empty listing here
    // instead of an exception, and the answer is false.
    for (const auto& entry : fs::directory_iterator(fdinfo, ec)) {
        std::ifstream info(entry.path());
        // A lock line in fdinfo reads like "lock: 1: OFDLCK ADVISORY WRITE -1 00:1a:11691 0 EOF".
        // The seven words read are enough to reach the device field; lines of other kinds have
        // fewer words or another tag and are passed over.
        for (std::string line; std::getline(info, line);) {
            std::istringstream in(line);
            std::string tag, number, kind, advisory, access, holder, device;
            if (!(in >> tag >> number >> kind >> advisory >> access >> holder >> device)) continue;
            // OFDLCK is a record lock that belongs to the open file description. A flock lock
            // shows as FLOCK and a classic record lock as POSIX, so neither of them counts here.
            if (tag != "lock:" || kind != "OFDLCK" || access != "WRITE") continue;
            // The field is major:minor:inode, with the inode in decimal. For "00:1a:11691" the
            // text after the last colon is 11691, which is compared with st_ino.
            const auto colon = device.rfind(':');
            if (colon != std::string::npos && std::stoull(device.substr(colon + 1)) == st.st_ino) return true;
        }
    }
    return false;
}

// A started program whose standard error is read into text().
class StartedProgram {
public:
    // Starts the program with its standard error on a pipe and leaves a thread to collect what it
    // writes. If the pipe cannot be made, nothing is started and there is no thread, so callers
    // assert child().valid() before they go on.
    StartedProgram(const std::vector<std::string>& argv, const std::string& cwd,
                   std::optional<plat::UserCredentials> user = std::nullopt) {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the reading end, or a stray copy of the
        // writing end. It gets the writing end only through stderrFd.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        plat::SpawnOptions opts;
        opts.workingDirectory = cwd;
        opts.stderrFd = fds[1];
        opts.runAs = std::move(user);
        child_ = plat::Spawn(argv, opts);
        ::close(fds[1]);
        // The descriptor is copied into the thread because the fds array ends with the
        // constructor. The read loop ends at end of file, which comes only when no writing end is
        // left open; that is why the parent closes its own copy straight after the spawn.
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                // The lock is taken for each piece and not across the read, so text() is not held
                // up while the program is silent.
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    // The order matters: the child is killed first, which closes its end of the pipe and lets the
    // reader leave its loop. Joining first would wait for as long as the program runs. The join
    // also has to finish before mutex_ and text_ are destroyed, since the thread uses both.
    ~StartedProgram() {
        child_.Kill(SIGKILL);
        child_.Wait(10000);
        if (reader_.joinable()) reader_.join();
    }
    plat::ChildProcess& child() { return child_; }
    // Returns a copy made under the lock, as the reader may be appending at the same moment. Text
    // may still be on its way, so tests poll this through PumpUntil.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    plat::ChildProcess child_;
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

// Gives each test its own system root, installation directory and program object, with message
// boxes answered by a lambda instead of a person. Tests that need another configuration or start
// state drop app and build a new one.
class Windows : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir root{"kvwin"};
    std::string install;
    std::unique_ptr<CKelvaraApp> app;
    // Texts of the message boxes shown so far, oldest first. Nothing empties it between the steps
    // of a test, so tests look at back() or clear it themselves.
    std::vector<QString> boxes;
    // Read at the moment a box is shown, so a test can change it before the step that asks.
    QMessageBox::StandardButton answer = QMessageBox::No;

    // The answerer goes in before the program is built, because a real modal box during start-up
    // would wait for a click that never comes. The empty list file is there so that the start-up
    // question about a missing list is not asked.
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
    // The program goes first, while the answerer can still catch a box raised as it closes. The
    // answerer holds a pointer to this fixture, so it must be removed before the fixture itself
    // ends.
    void TearDown() override {
        app.reset();
        SetBoxAnswerer(nullptr);
    }
    // Handles what is already queued, in five rounds because one event may post the next. It does
    // not wait, so results that depend on a timer or another thread need PumpUntil or a loop with
    // sleeps.
    static void Pump() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Takes the pending pop-ups out of the queue, oldest first. A second call returns only what
    // came since, so a test that needs the texts twice must keep the result.
    std::vector<std::string> Popups() {
        std::vector<std::string> out;
        MessagePopupRecord r;
        while (app->popups().TakeOldest(r)) out.push_back(r.message);
        return out;
    }
    // The machine's "kelvara" group, and the shared folder as root's programs
    // make it where the group exists: 01770 root:kelvara (made anew, since
    // this process made it before the group was there); the folders above it
    // open to every user.
    void MakeDesktopGroup(gid_t group, std::string& objects) {
        // The group file lies under the test's system root, so the machine's real groups are left
        // alone. The folder's path goes back through a reference because gtest's fatal assertions
        // work only in functions that return void.
        fs::create_directories(sysroot.path() + "/etc");
        WriteFile(sysroot.path() + "/etc/group", "kelvara:x:" + std::to_string(group) + ":\n");
        objects = sysroot.path() + "/run/kelvara/obj";
        fs::remove_all(objects);
        fs::create_directories(objects);
        ASSERT_EQ(::chown(objects.c_str(), 0, group), 0);
        // The sticky bit lets members create files in the folder but not remove or rename those of
        // another member. The remaining bits shut out everyone outside root and the group.
        ASSERT_EQ(::chmod(objects.c_str(), 01770), 0);
        for (const std::string& d : {sysroot.path(), root.path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    // Reads the rows in the order they are displayed, so the result shows the sort order as well
    // as the contents.
    static std::vector<std::string> Column(QTreeWidget* list, int column) {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            out.push_back(list->topLevelItem(i)->text(column).toStdString());
        return out;
    }
};

// Opening one view closes the one before it. Pump runs after each command so that the closed view
// is really deleted and its pointer in the program is null by the time it is checked.
TEST_F(Windows, StatusOpensAtStartAndViewsReplaceEachOther) {
    ASSERT_NE(app->m_pStatusView, nullptr);
    EXPECT_TRUE(app->m_pStatusView->initialised());
    EXPECT_EQ(app->m_pStatusView->list()->topLevelItemCount(), 11);
    EXPECT_EQ(app->m_pStatusView->windowTitle(), "Status");
    // "Display Status" again opens nothing new.
    CKelvaraStatusView* status = app->m_pStatusView;
    app->OnCommand(ID_DISPLAY_STATUS);
    Pump();
    // The same pointer means the open view was kept, not closed and made again.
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
    // Counts the windows themselves: four commands later only the newest may be left, which
    // cleared pointers alone would not show.
    EXPECT_EQ(app->mainFrame()->mdi()->subWindowList().size(), 1);
}

// A first click on a column sorts it ascending, a second one turns it round, and refilling the
// rows must keep both the order and the arrow in the header.
TEST_F(Windows, ColumnClicksSortAscendingThenDescendingAndRefillsKeepIt) {
    CSortListCtrl* list = app->m_pStatusView->list();
    list->OnColumnClick(0);
    auto labels = Column(list, 0);
    // Compares without regard to case. A plain string comparison would put every capital before
    // every small letter and reject a correct order.
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
    }));
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    list->OnColumnClick(0);
    const auto descending = Column(list, 0);
    EXPECT_EQ(std::vector<std::string>(labels.rbegin(), labels.rend()), descending);
    // Refilling puts the rows in anew, so the earlier order survives only if the list sorts them
    // again.
    app->m_pStatusView->RefreshList();
    EXPECT_EQ(Column(list, 0), descending);
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    // No row is selected, so nothing is deleted and the count returned is 0.
    EXPECT_EQ(list->DeleteSelectedItems(), 0);
}

// The view's own thread asks the window for "Refresh Status" each interval;
// the rows follow the shared state without anyone calling RefreshList.
TEST_F(Windows, StatusRowsFollowTheStateOnTheirOwn) {
    // The old program is dropped before the new one is built. Assigning over it would construct
    // the new one first, and the two would exist side by side.
    app.reset();
    GuiConfig config = MakeGuiConfig(install);
    // A short interval, so that the refreshes this test waits for come quickly.
    config.statusInterval = std::chrono::milliseconds(50);
    app = std::make_unique<CKelvaraApp>(config);
    ASSERT_TRUE(app->InitInstance(/*startThreads=*/false));
    ASSERT_TRUE(PumpUntil([&] { return app->m_pStatusView && app->m_pStatusView->initialised(); }))
        << "the status view never opened";
    // Looks the row up by its label, so the check does not depend on the row order. A missing
    // label gives an empty string, which matches none of the expected states.
    auto row = [&](const char* label) {
        CSortListCtrl* list = app->m_pStatusView->list();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(0) == label) return list->topLevelItem(i)->text(1).toStdString();
        return std::string();
    };
    EXPECT_EQ(row("Kelvara to Server"), "disconnected");
    app->comm().state().connectedAgent.Set(true);
    EXPECT_TRUE(PumpUntil([&] { return row("Kelvara to Server") == "connected"; }))
        << "the status rows were not refreshed: " << row("Kelvara to Server");
    // A second change proves that the refresh repeats. One that ran only once would have passed
    // the check before.
    app->comm().state().connectedMS.Set(true);
    EXPECT_TRUE(PumpUntil([&] { return row("Quarantine engine") == "active"; }))
        << "the status rows were not refreshed a second time";
}

// Entries move from the available list to the selected one, and applying rewrites the file without
// the selected ones.
TEST_F(Windows, ListEditorRemovesTheChosenEntries) {
    const std::string lines = "/a|" + std::string(40, 'A') + "|3|2024-01-01 00:00:00.000\r\n/b|" +
                              std::string(40, 'B') + "|2|2024-01-02 00:00:00.000\r\n/c|" + std::string(40, 'C') +
                              "|1|2024-01-03 00:00:00.000\r\n";
    WriteFile(install + "/agent_whitelist.txt", lines);
    app->OnCommand(ID_DELETE_FROM_ASL);
    Pump();
    CKelvaraFormView* form = app->m_pFormView;
    ASSERT_NE(form, nullptr);
    // Applying with an empty selection must only show the message. The file still has its three
    // lines, as the retrieval below confirms.
    form->OnApplyDelete();
    EXPECT_EQ(boxes.back(), "No items selected to delete.");
    form->OnRetrieveAvail();
    ASSERT_EQ(form->available()->topLevelItemCount(), 3);
    // Rows stand in file order before any sort, so index 1 is /b.
    form->available()->topLevelItem(1)->setSelected(true);
    form->OnAddSelection();
    EXPECT_EQ(Column(form->available(), 0), (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(Column(form->selected(), 0), (std::vector<std::string>{"/b"}));
    form->OnApplyDelete();
    // No protection program runs: the copy is put in place at once.
    EXPECT_EQ(Popups(), (std::vector<std::string>{"Kelvara quarantine not running.", "Kelvara blocker not running."}));
    // The kept lines must come back byte for byte, in the same order and with their CR LF endings;
    // only the /b line is gone.
    EXPECT_EQ(ReadFile(install + "/agent_whitelist.txt"),
              "/a|" + std::string(40, 'A') + "|3|2024-01-01 00:00:00.000\r\n/c|" + std::string(40, 'C') +
                  "|1|2024-01-03 00:00:00.000\r\n");
    EXPECT_EQ(form->selected()->topLevelItemCount(), 0);
    // Another list empties both lists; the same one again does not.
    form->altRadio()->click();
    EXPECT_EQ(form->available()->topLevelItemCount(), 0);
    // The fixture never writes the temporary list's file, so retrieving it fails with the message
    // and does not show an empty list.
    form->OnRetrieveAvail();
    EXPECT_EQ(boxes.back(), "Unable to access the Temporary Authorized Software List.");
}

// Quarantines a real file through the quarantine code, then restores it through the view. The
// restore runs in the background, so the test has to keep pumping until it ends.
TEST_F(Windows, QuarantineViewRestoresInTheBackgroundAndRefreshes) {
    const std::string target = root / "tool";
    WriteFile(target, "#!/bin/sh\n");
    kelvara::quarantine::QuarantineConfig qc;
    qc.quarantineDir = root / "Orvane/KVMSB/";
    qc.driveRoots = kelvara::quarantine::MachineDriveRoots();
    // The checksum is taken from the file just written. The assertion stops the test here if
    // nothing was quarantined, as the view would then have no row to restore.
    ASSERT_EQ(kelvara::quarantine::KVQuarantineFile(qc, target, FileChecksumText(target.c_str())).quarantined, 1);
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
    // Only the last pop-up is compared, so others may come before it.
    EXPECT_EQ(popups.back(), "Restore completed.");
    // A restored file must also be entered in the temporary list. The "|" after the path makes
    // sure the whole path field matched and not just the start of a longer one.
    EXPECT_NE(ReadFile(install + "/agent_alt_whitelist.orv").find(target + "|"), std::string::npos);
}

// Row 0 is offered by the base file and ticked because the saved file has it too. Row 1 starts
// empty and is filled in by the test.
TEST_F(Windows, UpdatersFormChecksAndSavesTheTickedRows) {
    WriteFile(install + "/ms_base_software_updaters.ini", "Tool|a|/opt/x\r\n");
    WriteFile(install + "/ms_software_updaters.ini", "Tool|a|/opt/x\r\n");
    app->OnCommand(ID_CONFIGURE_UPDATERS);
    Pump();
    CSoftwareUpdaters* form = app->m_pSoftwareUpdatersView;
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->row(0).enabled->isChecked());
    EXPECT_EQ(form->row(0).fileName->text(), "a");
    // Ticked with a name but no folder yet, so the first save must be refused with the message.
    form->row(1).enabled->setChecked(true);
    form->row(1).fileName->setText("b");
    form->OnSave();
    EXPECT_EQ(boxes.back(), "File name and path are required for selected authorized updater.");
    // The space at the end is deliberate: the saved line must hold "/opt/b" without it.
    form->row(1).folder->setText("/opt/b ");
    form->OnSave();
    // The first field of row 1 was left empty, which is allowed and gives a line that starts with
    // "|". Only the file name and folder are required.
    EXPECT_EQ(ReadFile(install + "/ms_software_updaters.ini"), "Tool|a|/opt/x\r\n|b|/opt/b\r\n");
    EXPECT_EQ(Popups(), std::vector<std::string>{"Save authorized updaters completed successfully."});
}

// Sets the link flags directly and checks which commands are enabled. No other program is needed,
// since the menu goes by the shared state alone.
TEST_F(Windows, MenuCommandsFollowTheLinks) {
    CMainFrame* frame = app->mainFrame();
    SharedState& s = app->comm().state();
    // The first four flags are the state to set, the last three what must be enabled. Creating
    // needs the agent and no upload under way, enforcement needs ms or mb, and automatic updating
    // needs ms. In the third row, for instance, mb gives enforcement but not automatic updating,
    // and create is off although the agent is linked.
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
        // Called directly so that the check does not depend on when the window would next update
        // its menu.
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
    // The command below does not return while the box is open, so the click has to come from a
    // timer that runs inside the box's own event loop. It must be started beforehand.
    QTimer user;  // clicks OK once the box shows
    QObject::connect(&user, &QTimer::timeout, [&] {
        // Null while no modal window is up or when it is of another type; the timer then simply
        // tries again 10 ms later.
        auto* about = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about) return;
        // Stopped before the click, so that no further tick finds the box while it is closing.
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

// The rows are chosen so that sorting by the shown text would give a wrong order in the path,
// number and date columns.
TEST_F(Windows, ListColumnsSortByTheirValuesAndDecemberStampsShowTheirTime) {
    const std::string sum(40, 'A');
    WriteFile(install + "/agent_whitelist.txt",
              "/B|" + sum + "|10|2024-12-31 23:59:59.999\r\n"
              "/a|" + sum + "|9|2025-01-01 00:00:00.000\r\n"
              "/c|" + sum + "|100|2024-12-01 08:05:00.500\r\n"
              "/d|" + sum + "|5|2024-11-30 23:00:00.000\r\n"
              "/e|" + sum + "|7|no date\r\n"
              "/f|" + sum + "|8|2024-12-31 23:59:59.998\r\n");
    app->OnCommand(ID_DELETE_FROM_ASL);
    Pump();
    CKelvaraFormView* form = app->m_pFormView;
    ASSERT_NE(form, nullptr);
    form->OnRetrieveAvail();
    CSortListCtrl* list = form->available();
    ASSERT_EQ(list->topLevelItemCount(), 6);
    // Stamps are shown in 12-hour form without milliseconds: 00:00 becomes 12:00:00 AM and
    // 23:59:59.999 becomes 11:59:59 PM. A stamp that cannot be read shows as empty.
    const std::map<std::string, std::string> shown = {
        {"/B", "12/31/2024  11:59:59 PM"}, {"/a", "01/01/2025  12:00:00 AM"}, {"/c", "12/01/2024  08:05:00 AM"},
        {"/d", "11/30/2024  11:00:00 PM"}, {"/e", ""},                        {"/f", "12/31/2024  11:59:59 PM"},
    };
    // Each row is looked up by its path, so this check holds whatever order the list starts in.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const std::string path = list->topLevelItem(i)->text(0).toStdString();
        EXPECT_EQ(list->topLevelItem(i)->text(3).toStdString(), shown.at(path)) << path;
    }
    // By number, column 2 runs 5, 7, 8, 9, 10, 100; as text, 10 and 100 would come first. In
    // column 3, /f and /B show the same time, but .998 sorts before .999. Column 1 is left out
    // because all checksums are equal and would give no order.
    const struct {
        int column;
        std::vector<std::string> ascending;
    } sorts[] = {
        {0, {"/a", "/B", "/c", "/d", "/e", "/f"}},  // case does not count
        {2, {"/d", "/e", "/f", "/a", "/B", "/c"}},  // by number, not text
        {3, {"/e", "/d", "/c", "/f", "/B", "/a"}},  // no date first; milliseconds decide
    };
    for (const auto& c : sorts) {
        // As the user clicks the header: ascending first, then descending.
        emit list->header()->sectionClicked(c.column);
        EXPECT_EQ(Column(list, 0), c.ascending) << "column " << c.column;
        emit list->header()->sectionClicked(c.column);
        EXPECT_EQ(Column(list, 0), std::vector<std::string>(c.ascending.rbegin(), c.ascending.rend()))
            << "column " << c.column;
        EXPECT_EQ(list->header()->sortIndicatorSection(), c.column);
        EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    }
}

// Every column must be wide enough for its cells and its heading, and all of them together must
// fit the window without scrolling sideways.
TEST_F(Windows, QuarantineColumnsFitTheirContentsAtTheDefaultSize) {
    const std::string target = root / "a-quarantined-tool";
    // A file of 123456 bytes and a long path give the columns contents of realistic width.
    WriteFile(target, std::string(123456, 'x'));
    kelvara::quarantine::QuarantineConfig qc;
    qc.quarantineDir = root / "Orvane/KVMSB/";
    qc.driveRoots = kelvara::quarantine::MachineDriveRoots();
    ASSERT_EQ(kelvara::quarantine::KVQuarantineFile(qc, target, FileChecksumText(target.c_str())).quarantined, 1);
    app->OnCommand(ID_EDIT_QUARANTINE);
    // Column widths are settled only once the view is laid out on screen, so the test waits for it
    // to be visible before measuring.
    ASSERT_TRUE(PumpUntil([&] { return app->m_pQuarantineView && app->m_pQuarantineView->isVisible(); }));
    Pump();
    CSortListCtrl* list = app->m_pQuarantineView->list();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    int right = 0;
    for (int c = 0; c < list->columnCount(); ++c) {
        // The cast is needed because QTreeView makes sizeHintForColumn protected, while its base
        // class QAbstractItemView has it public. The larger of the cell and heading widths is what
        // the column needs.
        const int needed = std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c),
                                    list->header()->sectionSizeHint(c));
        EXPECT_GE(list->columnWidth(c), needed) << list->headerItem()->text(c).toStdString();
        right += list->columnWidth(c);
    }
    EXPECT_LE(right, list->viewport()->width()) << "a column lies beyond the window";
}

// Only the base file is written, so row 0 is offered but not ticked, and the saved file must hold
// row 1 alone.
TEST_F(Windows, BrowseFillsTheChosenFilesNameAndFolderAndTheSaveTakesThem) {
    WriteFile(install + "/ms_base_software_updaters.ini", "Tool|a|/opt/x\r\n");
    app->OnCommand(ID_CONFIGURE_UPDATERS);
    Pump();
    CSoftwareUpdaters* form = app->m_pSoftwareUpdatersView;
    ASSERT_NE(form, nullptr);
    const std::string tools = root / "tools";
    fs::create_directories(tools);
    WriteFile(tools + "/upd", "#!/bin/sh\n");
    const struct {
        std::string folder, name, shownFolder;
        bool throughDialog;
    } cases[] = {
        {tools, "upd", tools, true},
        // A file in the root folder lies in "/", and the save takes it. The
        // dialog is not driven here: no file of the test's may stand in "/",
        // and what the dialog makes of a name that is not there differs
        // between machines.
        {"/", "rootupd", "/", false},
    };
    for (const auto& c : cases) {
        if (!c.throughDialog) {
            std::string name, folder;
            // "/rootupd" must split into "rootupd" and "/". The root folder keeps its slash, where
            // other folders come without one at the end.
            SplitChosenPath(c.folder + c.name, &name, &folder);
            form->row(1).fileName->setText(QString::fromStdString(name));
            form->row(1).folder->setText(QString::fromStdString(folder));
        } else {
            QString title;
            bool answered = false;
            // OnBrowse blocks until the dialog closes, so a timer started before it plays the user
            // from inside the dialog's event loop.
            QTimer user;  // the user picks the file once the dialog shows
            QElapsedTimer since;
            since.start();
            QObject::connect(&user, &QTimer::timeout, [&] {
                auto* dialog = dynamic_cast<CKelvaraBrowse*>(QApplication::activeModalWidget());
                if (!dialog) return;
                // Folder and file are set again on every tick, because a selection made before the
                // folder has been read may not take hold.
                dialog->setDirectory(QString::fromStdString(c.folder));
                dialog->selectFile(QString::fromStdString(c.name));
                // The dialog reads a folder in the background: the user picks
                // once it shows the file chosen (a limit keeps a fault visible).
                const QStringList chosen = dialog->selectedFiles();
                // After 60 seconds the dialog is accepted with whatever it has. The test then
                // fails at the checks below instead of hanging in the dialog.
                if ((chosen.isEmpty() || !chosen.first().endsWith(QString::fromStdString("/" + c.name))) &&
                    since.elapsed() < 60000)
                    return;
                user.stop();
                title = dialog->windowTitle();
                // QFileDialog declares done as protected, but it is public in QDialog, hence the
                // cast. The call is virtual and still reaches the file dialog.
                static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
                answered = true;
            });
            user.start(10);
            form->OnBrowse(1);  // returns once the dialog is closed
            // Shows that the timer closed the dialog; otherwise the fields below would be judged
            // without any choice having been made.
            ASSERT_TRUE(answered);
            EXPECT_EQ(title, "Select An Authorized Updater");
        }
        EXPECT_EQ(form->row(1).fileName->text().toStdString(), c.name);
        EXPECT_EQ(form->row(1).folder->text().toStdString(), c.shownFolder);
        form->row(1).enabled->setChecked(true);
        form->OnSave();
        // The second round overwrites row 1 in the same form, so the file must then hold only the
        // new line: a save replaces the contents and does not add to them.
        EXPECT_EQ(ReadFile(install + "/ms_software_updaters.ini"), "|" + c.name + "|" + c.shownFolder + "\r\n");
        EXPECT_EQ(Popups(), std::vector<std::string>{"Save authorized updaters completed successfully."});
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
    // current_path returns no slash at the end, so one is added before the comparison.
    EXPECT_EQ(fs::current_path().string() + "/", MakeGuiConfig(install).currentDir);
}

// The question is asked only if the list file is missing and no creation is under way. Whatever
// the answer, the status view must open afterwards.
TEST_F(Windows, StartUpQuestionWhenNoListExists) {
    const QString question =
        "This system is not protected.  An authorized software list must be created.\nThis process takes an average "
        "30 minutes to complete. \n\nWould you like to create the list now?\n\n(Connection to the internet is "
        "required to start the creation.)";
    // The first three flags are the state before the start, then come the answer given, whether
    // the question must appear, and the pop-ups expected.
    const struct {
        const char* name;
        bool listExists, agentLinked, creating;
        QMessageBox::StandardButton answer;
        bool asked;
        std::vector<std::string> popups;
    } cases[] = {
        {"list exists", true, true, false, QMessageBox::Yes, false, {}},
        {"answered No", false, true, false, QMessageBox::No, true, {}},
        {"Yes, agent linked", false, true, false, QMessageBox::Yes, true,
         // The creation is asked of the agent at once, without a second question.
         {"Create Authorized Software List failed to start."}},
        {"Yes, agent not linked", false, false, false, QMessageBox::Yes, true,
         {"Create Authorized Software List failed to start."}},
        {"creation under way", false, true, true, QMessageBox::Yes, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's program is closed before the list file is changed, so that it does
        // not run on beside the new one.
        app.reset();
        boxes.clear();
        fs::remove(install + "/agent_whitelist.txt");
        if (c.listExists) WriteFile(install + "/agent_whitelist.txt", "");
        GuiConfig config = MakeGuiConfig(install);
        config.startQuestionDelay = std::chrono::milliseconds(50);
        app = std::make_unique<CKelvaraApp>(config);
        // The flags are set before InitInstance, so they are already in place when the program
        // decides whether to ask. The linked flag is only a flag: no agent runs here, which is why
        // creating fails to start in that case too.
        app->comm().state().connectedAgent.Set(c.agentLinked);
        app->comm().state().createWhitelistInProgress.Set(c.creating);
        answer = c.answer;
        ASSERT_TRUE(app->InitInstance(/*startThreads=*/false));
        // The status view opens after the question either way.
        ASSERT_TRUE(PumpUntil([&] { return app->m_pStatusView != nullptr; }));
        Pump();
        // One check counts the exact question and the next counts all boxes, so an extra box of
        // any other kind also fails the test.
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), question), c.asked ? 1 : 0);
        EXPECT_EQ(boxes.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(Popups(), c.popups);
        // The wish to create the list must be used up in every case, including Yes, or it would
        // still be standing after the start.
        EXPECT_FALSE(app->m_CreateWhitelistOnStart);
    }
}

// Starts the real program, first under its own name and then as a renamed copy in another folder.
// Each time a second start must be refused, and it must work again once the first has ended.
TEST_F(Windows, OneCopyPerMachineWhateverItsNameOrFolder) {
    const QString running = "An instance of this application is already running.  This instance will terminate.";
    const std::string other = root / "elsewhere/kv-other";
    fs::create_directories(root / "elsewhere");
    fs::copy_file(kelvara_test::BinPath("Kelvara"), other);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    const struct {
        const char* name;
        std::string program;
    } firsts[] = {{"the program", kelvara_test::BinPath("Kelvara")}, {"a copy under another name", other}};
    // The fixture's own program counts as a running copy as well, so it has to go before the first
    // one is started.
    app.reset();
    for (const auto& f : firsts) {
        SCOPED_TRACE(f.name);
        boxes.clear();
        {
            StartedProgram first({f.program}, install);
            ASSERT_TRUE(first.child().valid());
            // Waits for the lock itself and not for a fixed time, since a process that has started
            // may not have taken it yet.
            ASSERT_TRUE(PumpUntil([&] { return HoldsExclusiveLock(first.child().pid(), InstanceLockPath()); }))
                << "the first copy never took the instance lock: " << first.text();
            // This test program is a third name in a third folder.
            CKelvaraApp second(MakeGuiConfig(install));
            // A refused start shows one box and returns false before any main window is made.
            EXPECT_FALSE(second.InitInstance(false));
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], running);
            EXPECT_EQ(second.mainFrame(), nullptr);
        }
        // The lock goes with the copy that held it.
        boxes.clear();
        // The block above has ended, so the first copy is killed and waited for, and the kernel
        // has dropped its lock. No clean-up by the program itself is involved.
        CKelvaraApp next(MakeGuiConfig(install));
        EXPECT_TRUE(next.InitInstance(false));
        EXPECT_TRUE(boxes.empty());
    }
}

// Runs the real program under different users and groups. A member's copy must take the instance
// lock; an outsider's must say why on its standard error and not take it.
TEST_F(Windows, OnlyRootAndMembersOfTheDesktopGroupAreLetIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: plays other users";
    app.reset();
    // A number from 61000 to 64999 that depends on the process: process 12345 gives 61345. The
    // user gets the same number, and the other group the next one.
    const gid_t group = static_cast<gid_t>(61000 + ::getpid() % 4000);
    const uid_t user = group;
    const gid_t otherGroup = group + 1;
    std::string objects;
    // A fatal assertion inside the helper leaves only the helper, so this wrapper is needed to
    // stop the test as well.
    ASSERT_NO_FATAL_FAILURE(MakeDesktopGroup(group, objects));
    const struct {
        const char* name;
        plat::UserCredentials who;
        bool member;
        bool groupExists = true;
    } cases[] = {
        {"member by its group", {user, group, {}}, true},
        {"member by a further group", {user, otherGroup, {group}}, true},
        {"not a member", {user, otherGroup, {}}, false},
        // With no group to be a member of, a user of root's group is no
        // member either.
        {"no desktop group on the machine", {user, 0, {otherGroup}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the last one needs a group file without "kelvara" in
        // it.
        WriteFile(sysroot.path() + "/etc/group", c.groupExists ? "kelvara:x:" + std::to_string(group) + ":\n"
                                                               : "users:x:" + std::to_string(otherGroup) + ":\n");
        // Ends with each round of the loop, so a member's copy gives up the lock before the next
        // case starts.
        StartedProgram kv({kelvara_test::BinPath("Kelvara")}, install, c.who);
        ASSERT_TRUE(kv.child().valid());
        if (c.member) {
            EXPECT_TRUE(PumpUntil([&] { return HoldsExclusiveLock(kv.child().pid(), InstanceLockPath()); }))
                << "the member's copy did not start: " << kv.text();
            // The lock alone would not show that the refusal text stayed away, so the output is
            // searched for it too.
            EXPECT_EQ(kv.text().find("group \"kelvara\""), std::string::npos);
        } else {
            EXPECT_TRUE(PumpUntil([&] {
                return kv.text().find("Only members of the group \"kelvara\" may use Kelvara.") != std::string::npos;
            })) << "the outsider was not told: " << kv.text();
            EXPECT_NE(kv.text().find("may not communicate with the Kelvara protection programs"), std::string::npos);
            // By now the refusal has been printed, so the absence of the lock is not merely a
            // matter of looking too early.
            EXPECT_FALSE(HoldsExclusiveLock(kv.child().pid(), InstanceLockPath()));
        }
    }
}

// A member who makes a lock file of the program's name first, their own and
// 0600, and holds it, keeps no other member's copy from starting.
TEST_F(Windows, AMembersOwnLockFileKeepsNoOtherMemberOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: plays other users";
    app.reset();
    // Two different users with the same main group, so both are members.
    const gid_t group = static_cast<gid_t>(61000 + ::getpid() % 4000);
    const uid_t first = group, second = group + 1;
    std::string objects;
    ASSERT_NO_FATAL_FAILURE(MakeDesktopGroup(group, objects));
    // Its own lock file 0660 root:kelvara.
    WriteFile(objects + "/.lock", "");
    ASSERT_EQ(::chown((objects + "/.lock").c_str(), 0, group), 0);
    // Group members may open the real lock file for writing, which the second user needs in order
    // to lock it.
    ASSERT_EQ(::chmod((objects + "/.lock").c_str(), 0660), 0);
    // The first member's file, held.
    const std::string planted = objects + "/Kelvara.lock";
    // O_EXCL makes the open fail if the file is already there, so the file tested is certainly the
    // one planted here. Mode 0600 keeps the second member from opening it at all.
    const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, first, group), 0);
    // Held until the descriptor is closed at the end of the test, so the other copy starts while
    // this lock is in force.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    StartedProgram kv({kelvara_test::BinPath("Kelvara")}, install, plat::UserCredentials{second, group, {}});
    ASSERT_TRUE(kv.child().valid());
    // The copy must hold its lock on ".lock" in the shared folder, which shows that the planted
    // file plays no part in the start.
    EXPECT_TRUE(PumpUntil([&] { return HoldsExclusiveLock(kv.child().pid(), InstanceLockPath()); }))
        << "the second member's copy did not start: " << kv.text();
    ::close(fd);
}

// Stands in for the browser: records the addresses it is asked to open.
class Browser : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public slots:
    // Has to be a slot, because QDesktopServices calls the handler by its name through Qt's
    // meta-object system. That is also why the class has Q_OBJECT and the file includes its own
    // .moc at the end.
    void Open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// Writes both addresses to the settings file and checks that the status bar and the two help
// commands use them.
TEST_F(Windows, HelpCommandsOpenTheConfiguredAddresses) {
    const std::string guide = "https://guide.example.net/kelvara", desk = "https://desk.example.net/ask";
    WriteFile(install + "/" + kGuiSettingsFileName, "USER_GUIDE=" + guide + "\r\nONLINE_SUPPORT=" + desk + "\r\n");
    // The program made in SetUp got its configuration before the settings file existed, so a new
    // one is built from a configuration made afterwards.
    app.reset();
    app = std::make_unique<CKelvaraApp>(MakeGuiConfig(install));
    ASSERT_TRUE(app->InitInstance(false));
    Pump();
    EXPECT_EQ(app->mainFrame()->statusBar()->currentMessage().toStdString(), "For Help, go to:  " + guide);
    Browser browser;
    // From here on https addresses go to the recorder and no real browser is started.
    QDesktopServices::setUrlHandler("https", &browser, "Open");
    const struct {
        int command;
        std::string address;
    } cases[] = {{ID_USER_GUIDE, guide}, {ID_ONLINE_SUPPORT, desk}};
    for (const auto& c : cases) {
        browser.opened.clear();
        // Triggers the menu action itself, so the way from the menu to the command is covered too.
        app->mainFrame()->action(c.command)->trigger();
        EXPECT_EQ(browser.opened, std::vector<std::string>{c.address});
    }
    // The handler is registered for the whole process, so it is taken out again before browser
    // ends and other tests run.
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_TRUE(boxes.empty());
}

// Sends files with four different modes through quarantine and restore; each must come back with
// its own mode and contents.
TEST_F(Windows, RestoreKeepsTheProgramsMode) {
    kelvara::quarantine::QuarantineConfig qc;
    qc.quarantineDir = root / "Orvane/KVMSB/";
    qc.driveRoots = kelvara::quarantine::MachineDriveRoots();
    for (const mode_t mode : {mode_t{0755}, mode_t{0750}, mode_t{0700}, mode_t{0640}}) {
        SCOPED_TRACE(std::to_string(mode));
        // The mode is written in decimal, so 0755 gives "tool-493". Each round thus has its own
        // file name and contents.
        const std::string target = root / ("tool-" + std::to_string(mode));
        WriteFile(target, "#!/bin/sh\necho " + std::to_string(mode) + "\n");
        // Set explicitly before the file is quarantined, so the umask in force when it was written
        // makes no difference.
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_EQ(kelvara::quarantine::KVQuarantineFile(qc, target, FileChecksumText(target.c_str())).quarantined, 1);
        app->OnCommand(ID_EDIT_QUARANTINE);
        Pump();
        CKelvaraQuarantineView* view = app->m_pQuarantineView;
        ASSERT_NE(view, nullptr);
        // The view may still be open from the round before, in which case the command does not
        // fill it again. The refresh brings in the file just quarantined.
        view->RefreshList();
        ASSERT_EQ(view->list()->topLevelItemCount(), 1);
        view->list()->topLevelItem(0)->setSelected(true);
        view->OnRestoreQuarantineItem();
        ASSERT_TRUE(PumpUntil([&] { return !view->restoring() && view->list()->topLevelItemCount() == 0; }))
            << "the restore did not end";
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask 07777 also covers the setuid, setgid and sticky bits, so a restore that added
        // one of them would fail here.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(target), "#!/bin/sh\necho " + std::to_string(mode) + "\n");
        EXPECT_EQ(Popups().back(), "Restore completed.");
    }
}

}  // namespace

#include "gui_widgets_test.moc"
