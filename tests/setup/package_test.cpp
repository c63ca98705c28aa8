// The built package installed into a private root and removed again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/process.h"
#include "test_env.h"

using kelvara_test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kPackage = std::string(KELVARA_BUILD_DIR) + "/Kelvara.deb";

int Dpkg(const std::string& root, std::vector<std::string> args, std::string* out) {
    // The private root holds no libraries: its dependencies are the host's.
    std::vector<std::string> argv{"/usr/bin/dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    plat::SpawnOptions o;
    o.environment = {"DEBIAN_FRONTEND=noninteractive"};
    if (!plat::RunAndCapture(argv, out, &code, 120000, o)) return -1;
    return code;
}

std::set<std::string> FilesOutsideDpkg(const std::string& root) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().string().substr(root.size());
        if (rel.rfind("/var/lib/dpkg", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) files.insert(rel);
    }
    return files;
}

TEST(PackageTest, InstallsIntoAPrivateRootAndLeavesNothingWhenRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root";
    if (!fs::exists(kPackage)) GTEST_SKIP() << "no package built (./dev.sh test builds it): " << kPackage;
    TempDir root("pkgroot");
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
        fs::create_directories(root.path() + d);
    kelvara_test::WriteFile(root / "var/lib/dpkg/status", "");

    std::string out;
    ASSERT_EQ(Dpkg(root.path(), {"-i", kPackage}, &out), 0) << out;
    for (const char* program : {"ostrelsvc", "brandel", "spawnmon", "kvsc"})
        EXPECT_TRUE(fs::exists(root / (std::string("opt/Orvane/TallowmereAgent/") + program))) << program;
    EXPECT_TRUE(fs::exists(root / "lib/systemd/system/ostrelsvc.service"));
    EXPECT_TRUE(fs::exists(root / "usr/share/applications/kelvara.desktop"));
    // The agent's service is registered in the private root's service manager.
    EXPECT_TRUE(fs::exists(root / "var/lib/kelvara/scm/ostrelsvc/config"));

    // Installing twice changes nothing.
    const auto once = FilesOutsideDpkg(root.path());
    ASSERT_EQ(Dpkg(root.path(), {"-i", kPackage}, &out), 0) << out;
    EXPECT_EQ(FilesOutsideDpkg(root.path()), once);

    ASSERT_EQ(Dpkg(root.path(), {"--purge", "kelvara"}, &out), 0) << out;
    EXPECT_EQ(FilesOutsideDpkg(root.path()), std::set<std::string>{});
}

}  // namespace
