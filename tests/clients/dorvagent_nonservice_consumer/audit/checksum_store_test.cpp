#include "clients/dorvagent_nonservice_consumer/audit/checksum_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_env.h"

using namespace kelvara::agent;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

std::string Hex(int i) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%040X", i * 7919);
    return buf;
}

// A store file of the given checksums in the given order; returns its descriptor.
int StoreOf(const std::string& path, const std::vector<std::string>& sums) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (std::size_t i = 0; i < sums.size(); ++i) PutRecord(fd, static_cast<long>(i), MakeChecksumRecord(sums[i], "f" + std::to_string(i)));
    return fd;
}

}  // namespace

// Stores of every small size, written in reverse order, sort and then find
// each of their checksums (first and last included) and nothing else.
TEST(ChecksumStore, SortedStoresFindExactlyTheirChecksums) {
    TempDir dir;
    for (int count : {0, 1, 2, 3, 7, 64}) {
        std::vector<std::string> sums;
        for (int i = 0; i < count; ++i) sums.push_back(Hex(i + 1));
        std::vector<std::string> reversed(sums.rbegin(), sums.rend());
        const int fd = StoreOf(dir / "store", reversed);
        ASSERT_TRUE(SortChecksumFile(fd, 0, count - 1));
        EXPECT_EQ(CountStoreRecords(dir / "store"), count);
        std::sort(sums.begin(), sums.end());
        for (int i = 0; i < count; ++i) {
            ChecksumRecord r{};
            ASSERT_TRUE(GetRecord(fd, i, &r));
            EXPECT_EQ(std::string(r.ChecksumValue), sums[i]) << count;
            EXPECT_TRUE(FindTheChecksum(fd, count, sums[i])) << count << " " << i;
        }
        for (const std::string& absent : {std::string(40, '0'), std::string(40, 'F'), Hex(1).substr(0, 39), Hex(1000)})
            EXPECT_FALSE(FindTheChecksum(fd, count, absent)) << count << " " << absent;
        close(fd);
    }
    // Records are 169 bytes: checksum field of 41, name field of 128, NUL filled.
    const int fd = StoreOf(dir / "one", {Hex(5)});
    close(fd);
    const std::string bytes = ReadFile(dir / "one");
    ASSERT_EQ(bytes.size(), 169u);
    EXPECT_EQ(bytes.substr(0, 41), Hex(5) + std::string(1, '\0'));
    EXPECT_EQ(bytes.substr(41, 3), std::string("f0\0", 3));
}

TEST(ChecksumStore, ListKeepsSequenceOrderAndTakesFirstByName) {
    ChecksumList list;
    auto rec = [](int seq, const char* name, const char* sum) {
        Checksum c;
        c.InternalSeqNum = seq;
        c.SoftwareFilename = name;
        c.Sha1Checksum = sum;
        return c;
    };
    list.Store(rec(5, "a.exe", "1"));
    list.Store(rec(5, "b.exe", "2"));
    list.Store(rec(3, "a.exe", "3"));  // smaller key: new head
    list.Store(rec(9, "c.exe", "4"));
    std::string order;
    for (const auto& c : list.Snapshot()) order += c.Sha1Checksum;
    EXPECT_EQ(order, "3124");
    EXPECT_EQ(list.TakeFirstByName("a.exe")->Sha1Checksum, "3");
    EXPECT_EQ(list.TakeFirstByName("a.exe")->Sha1Checksum, "1");
    EXPECT_FALSE(list.TakeFirstByName("a.exe"));
    EXPECT_FALSE(list.TakeFirstByName("nothing"));
    list.TakeFirstByName("b.exe");
    list.TakeFirstByName("c.exe");
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list.Snapshot().empty());
}

// The temporary store replaces the store in one step and the old one stays
// as a backup under a free name; a leftover temporary store is replaced.
TEST(ChecksumStore, PromotionKeepsABackupAndNeverLosesTheStore) {
    TempDir dir;
    const StoreFiles files = StoreFilesFor(DigestKind::Sha1, dir.path());
    EXPECT_EQ(files.store, dir / "ChecksumFileSha1.txt");
    EXPECT_EQ(StoreFilesFor(DigestKind::Md5, dir.path()).invalid, dir / "ChecksumFileMd5Invalid.txt");
    WriteFile(files.temp, "leftover");
    int fd = EstablishTempFile(files.temp, files.store);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadFile(files.temp), "");
    PutRecord(fd, 0, MakeChecksumRecord(Hex(1), "new"));
    close(fd);
    EXPECT_FALSE(MakeTempFileThePrimary(dir / "missing", files.store));
    WriteFile(files.store, "old store");
    WriteFile(files.store + ".1", "taken");
    ASSERT_TRUE(MakeTempFileThePrimary(files.temp, files.store));
    EXPECT_EQ(CountStoreRecords(files.store), 1);
    EXPECT_EQ(ReadFile(files.store + ".2"), "old store");
    EXPECT_EQ(access(files.temp.c_str(), F_OK), -1);
}
