// Opens each view of the desktop program on a sample installation and saves
// a picture of the main window per view:
//   kelvara_screenshots <output folder>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/dorvzezizavazorov_consumer/quarantine.h"
#include "gui/form_view.h"
#include "gui/kelvara_app.h"
#include "gui/message_box.h"
#include "support/Shautil.h"

namespace fs = std::filesystem;
using namespace kelvara::gui;

namespace {

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A sample installation with lists, updaters and three quarantined files.
std::string MakeSample() {
    char tmpl[] = "/tmp/kvshots-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string install = root + "/Orvane/TallowmereAgent";
    fs::create_directories(install);
    fs::create_directories(root + "/Orvane/KVMSB");
    fs::create_directories(root + "/sysroot");
    ::setenv("KELVARA_SYSROOT", (root + "/sysroot").c_str(), 1);
    std::string list;
    const char* names[] = {"/usr/bin/editor", "/usr/bin/mailer", "/opt/tools/report", "/opt/tools/backup"};
    for (int i = 0; i < 4; ++i)
        list += std::string(names[i]) + "|" + std::string(40, static_cast<char>('A' + i)) + "|" +
                std::to_string(1000 * (i + 3)) + "|2025-0" + std::to_string(i + 1) + "-1" + std::to_string(i) +
                " 09:3" + std::to_string(i) + ":00.000\r\n";
    Write(install + "/agent_whitelist.txt", list);
    Write(install + "/agent_alt_whitelist.orv", "");
    Write(install + "/ms_base_software_updaters.ini", "Package manager|apt|/usr/bin\r\nBrowser updater|upd|/opt/browser\r\n");
    Write(install + "/ms_software_updaters.ini", "Package manager|apt|/usr/bin\r\n");
    kelvara::lists::QuarantineConfig qc;
    qc.quarantineDir = root + "/Orvane/KVMSB/";
    qc.driveRoots = {root + "/"};
    for (const char* n : {"setup-helper", "unknown-tool", "dropper"}) {
        const std::string p = root + "/" + n;
        Write(p, std::string("#!/bin/sh\necho ") + n + "\n");
        kelvara::lists::KVQuarantineFile(qc, p, FileChecksumText(p.c_str()));
    }
    return install;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString out = argv[1];
    QDir().mkpath(out);
    QApplication qapp(argc, argv);
    const std::string install = MakeSample();
    SetBoxAnswerer([](const QString&, QMessageBox::Icon) { return QMessageBox::No; });
    CKelvaraApp app(MakeGuiConfig(install));
    if (!app.InitInstance(false)) return 1;
    auto settle = [] {
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    };
    auto shoot = [&](const char* name) {
        settle();
        app.mainFrame()->grab().save(out + "/" + name + ".png");
    };
    settle();
    shoot("status");
    app.OnCommand(ID_EDIT_QUARANTINE);
    shoot("quarantine");
    app.OnCommand(ID_DELETE_FROM_ASL);
    settle();
    if (app.m_pFormView) {
        app.m_pFormView->OnRetrieveAvail();
        app.m_pFormView->available()->topLevelItem(1)->setSelected(true);
        app.m_pFormView->OnAddSelection();
    }
    shoot("asl_editor");
    app.OnCommand(ID_CONFIGURE_UPDATERS);
    shoot("authorized_updaters");
    app.ExitInstance();
    fs::remove_all(fs::path(install).parent_path().parent_path());
    return 0;
}
