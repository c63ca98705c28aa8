// Whether a file is still open for writing, seen from another process too.
#include "platform/file_use.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

using plat::FileWriteUse;

TEST(FileUse, OpenForWritingAnywhereMeansWriting) {
    kelvara_test::TempDir dir("kvuse");
    const std::string f = dir / "f";
    kelvara_test::WriteFile(f, "content");
    struct Case {
        const char* name;
        int flags;  // -1: nothing open here
        FileWriteUse want;
    } cases[] = {
        {"nobody has it open", -1, FileWriteUse::Idle},
        {"open for reading", O_RDONLY, FileWriteUse::Idle},
        {"open for writing", O_WRONLY, FileWriteUse::Writing},
        {"open for appending", O_WRONLY | O_APPEND, FileWriteUse::Writing},
        {"open for reading and writing", O_RDWR, FileWriteUse::Writing},
    };
    for (const Case& c : cases) {
        // The descriptor belongs to the asking process itself, so a writer there has to count just
        // like one elsewhere.
        const int fd = c.flags < 0 ? -1 : ::open(f.c_str(), c.flags | O_CLOEXEC);
        EXPECT_EQ(plat::QueryFileWriteUse(f), c.want) << c.name;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(plat::QueryFileWriteUse(dir / "missing"), FileWriteUse::Unknown);

    // A writer in another process, then gone.
    auto writer = plat::Spawn({"/bin/sh", "-c", "exec 3>>\"$0\"; echo >&3; exec sleep 30", f});
    ASSERT_TRUE(writer.valid());
    // The shell opens f for appending as descriptor 3, and the sleep that replaces it inherits the
    // descriptor, so the writer lasts until it is killed. Spawn can return before the shell has
    // opened the file, hence the polling.
    EXPECT_TRUE(kelvara_test::WaitUntil([&] { return plat::QueryFileWriteUse(f) == FileWriteUse::Writing; }, 5000, 10));
    writer.Kill();
    // The kernel closes the descriptor as the process ends, so asking before this wait could still
    // find a writer.
    writer.Wait(10000);
    EXPECT_EQ(plat::QueryFileWriteUse(f), FileWriteUse::Idle);
}
