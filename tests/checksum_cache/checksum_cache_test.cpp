// The checksum cache's carry of a checksum across a name removed by the
// caller: only a change of names and change time keeps the checksum known.
#include "checksum_cache/checksum_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/Shautil.h"
#include "test_env.h"

namespace {

// As a temporary in ChecksumOf(Fd(file).fd) it lives to the end of that full expression, so the
// descriptor stays open during the call and is closed right after. A failed open leaves -1, which
// the destructor skips.
struct Fd {
    explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

TEST(ChecksumCacheCarry, OnlyANameLessKeepsTheChecksumKnown) {
    kelvara_test::TempDir dir{"kvcarry"};
    struct Case {
        const char* name;
        std::function<void(const std::string& file, const std::string& other)> between;
        bool carried;
    } cases[] = {
        {"one name removed", [](const std::string&, const std::string& other) { ::unlink(other.c_str()); }, true},
        {"a name added", [](const std::string& file, const std::string& other) {
             ::link(file.c_str(), (other + ".more").c_str());
         }, false},
        {"grown, its times put back, a name removed",
         [](const std::string& file, const std::string& other) {
             // Read before the truncate, while the old times are still there to put back. The file
             // grows from 22 to 4096 bytes under its old modification time, so the size has to
             // give the change away.
             struct stat st {};
             ::stat(file.c_str(), &st);
             ::truncate(file.c_str(), 4096);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
             ::unlink(other.c_str());
         },
         false},
        {"modified, a name removed",
         [](const std::string& file, const std::string& other) {
             // UTIME_OMIT leaves the access time alone. The size stays at 22 bytes, so here the
             // modification time has to give the change away.
             const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
             ::unlink(other.c_str());
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / ("f" + std::to_string(n));
        const std::string other = dir / ("g" + std::to_string(n++));
        kelvara_test::WriteFile(file, "the bytes of the file!");
        // The second hard link lets a case remove a name while the file stays reachable for the
        // later stat.
        ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
        kelvara::ChecksumCache cache(8, std::chrono::milliseconds(0));
        const std::string sum = cache.ChecksumOf(Fd(file).fd);
        ASSERT_EQ(sum, FileChecksumText(file.c_str()));
        // Taken after the link was made, so it records two names; the first case leaves one.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        c.between(file, other);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        cache.Carry(before, after);
        EXPECT_EQ(cache.Cached(after).has_value(), c.carried);
        if (c.carried) {
            EXPECT_EQ(*cache.Cached(after), sum);
        }
    }
}
