#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ItQPX_Logging.h"
#include "support/encode.h"
#include "test_env.h"

using namespace kelvara_test;

namespace {

// Runs a cipher routine into a field of `capacity` bytes with guard bytes behind it.
std::string Run(int (*routine)(const char*, char*, std::size_t, const char*), const std::string& in,
                const char* key, std::size_t capacity, int* rc) {
    std::vector<char> out(capacity + 8, '#');
    const int r = routine(in.c_str(), out.data(), capacity, key);
    if (rc) *rc = r;
    for (std::size_t i = capacity; i < out.size(); ++i)
        if (out[i] != '#') ADD_FAILURE() << "write past capacity at " << i;
    return out.data();
}

std::string Encrypt(const std::string& text, const char* key, std::size_t capacity, int* rc = nullptr) {
    return Run(&my_encrypt, text, key, capacity, rc);
}

std::string Decrypt(const std::string& cipher, const char* key, std::size_t capacity, int* rc = nullptr) {
    return Run(&my_decrypt, cipher, key, capacity, rc);
}

}  // namespace

TEST(FieldCipher, Vectors) {
    struct Case {
        std::string clear;
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"abc", "", "616263"},                  // empty key: plain hex
        {"abc", nullptr, "616263"},
        {"", "KEY", ""},
        {"AAAA", "AB", "00030003"},  // key repeats from its first byte
        {"A", "ABCDEFGHIJKL", "00"},            // only the key's first bytes are used
        {"Hello", "k", "230E070704"},
        {std::string("\xFF\x80 z", 4), "\x01", "FE81217B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear);
        int rc = -5;
        EXPECT_EQ(Encrypt(c.clear, c.key, 2 * c.clear.size() + 1, &rc), c.cipher);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Decrypt(c.cipher, c.key, c.clear.size() + 1, &rc), c.clear);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(encrypt(c.clear.c_str(), c.key)), c.cipher);
    }
}

TEST(FieldCipher, RoundTripOfEveryByteWithAServerKey) {
    std::string clear;
    for (int i = 1; i < 256; ++i) clear += static_cast<char>(i);
    clear += clear;
    const char* key = "QwErTyUiOpAs";
    const std::string cipher = Encrypt(clear, key, 2 * clear.size() + 1);
    ASSERT_EQ(cipher.size(), 2 * clear.size());
    EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Bytes equal to their key byte encipher to "00" and come back.
    EXPECT_EQ(Encrypt("QwE", key, 7), "000000");
    EXPECT_EQ(Decrypt(cipher, key, clear.size() + 1), clear);
}

TEST(FieldCipher, DecryptOddLengthLowerCaseAndBadPairs) {
    struct Case {
        const char* cipher;
        int rc;
        const char* clear;
    };
    const Case cases[] = {
        {"6162636", 0, "abc"},  // a last odd digit is ignored
        {"6a6B", 0, "jk"},
        {"", 0, ""},
        {"61G2", -1, ""},
        {"zz", -1, ""},
        {"61 2", -1, ""},
        {"616263x", 0, "abc"},  // the ignored odd digit is not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        int rc = -5;
        EXPECT_EQ(Decrypt(c.cipher, "", 16, &rc), c.clear);
        EXPECT_EQ(rc, c.rc);
    }
}

// The caller's field must hold the clear text and its NUL; a text one byte
// longer fails whole instead of coming back cut.
TEST(FieldCipher, DecryptIntoAFieldOfExactlyTheClearTextsSize) {
    struct Case {
        const char* cipher;
        std::size_t capacity;
        int rc;
        const char* clear;
    };
    const Case cases[] = {
        {"616263", 4, 0, "abc"},      // clear text and NUL fill the field
        {"616263", 3, -1, ""},        // clear text exactly the field: no room for the NUL
        {"616263", 2, -1, ""},
        {"6162636", 3, -1, ""},       // the ignored odd digit does not make it fit
        {"61", 1, -1, ""},
        {"", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " into " + std::to_string(c.capacity));
        int rc = -5;
        EXPECT_EQ(Decrypt(c.cipher, "", c.capacity, &rc), c.clear);
        EXPECT_EQ(rc, c.rc);
    }
    // A server-sized message of exactly the field's size.
    const std::string clear(256000, 'p');
    const std::string cipher = Encrypt(clear, "SecretKey123", 2 * clear.size() + 1);
    int rc = -5;
    EXPECT_EQ(Decrypt(cipher, "SecretKey123", clear.size() + 1, &rc), clear);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Decrypt(cipher, "SecretKey123", clear.size(), &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(FieldCipher, OutputCapsCutAndLogDataLoss) {
    TempDir dir("kvenc");
    ScopedSysroot sysroot;
    const std::string logPath = dir / "cipher.log";
    // The log opens in the current folder; write it into the temp folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ItInitQPXLog("test", "test", "cipher.log", 1);
    ASSERT_EQ(chdir(cwd), 0);

    const std::string key = "SecretKey123";
    int rc = 0;
    // The caller's field is the cap: a text that does not fit is cut to whole pairs.
    EXPECT_EQ(Encrypt("abcdef", "", 6, &rc), "6162");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Encrypt("abcdef", "", 13, &rc), "616263646566");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Decrypt("616263646566", "", 4, &rc), "");
    EXPECT_EQ(rc, -1);

    // 1,024,001 clear bytes: exactly 2,048,000 characters and the NUL.
    const std::string big(1024001, 'x');
    const std::string cipher = Encrypt(big, key.c_str(), 2 * big.size() + 1, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(cipher.size(), kMaxCipherChars);
    EXPECT_EQ(Decrypt(cipher, key.c_str(), big.size() + 1), big.substr(0, 1024000));

    // encrypt()'s own field takes the first 24,576 bytes.
    const std::string mid(30000, 'y');
    EXPECT_EQ(std::string(encrypt(mid.c_str(), "")).size(), kEncryptFieldChars);
    EXPECT_EQ(std::string(encrypt(mid.c_str(), "")).substr(0, 4), "7979");

    ItTurnOffQPXLog();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("[my_encrypt] ERROR - DATA LOSS DETECTED!"), std::string::npos);
    EXPECT_NE(log.find("[my_encrypt] DEBUG - dataLen = [1024001]"), std::string::npos);
    EXPECT_NE(log.find("[my_encrypt] DEBUG - LEAVING  encryption"), std::string::npos);
    EXPECT_NE(log.find("[encrypt] ERROR - DATA LOSS DETECTED!"), std::string::npos);
    EXPECT_NE(log.find("[encrypt] DEBUG - Return from encrypt"), std::string::npos);
    EXPECT_NE(log.find("[my_decrypt] DEBUG - Entering my_decrypt!"), std::string::npos);
    // Neither the key nor any clear text reaches the log.
    EXPECT_EQ(log.find(key), std::string::npos);
    EXPECT_EQ(log.find("abcdef"), std::string::npos);
    EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
}
