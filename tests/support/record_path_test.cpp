/*
 * Checks the text form of record paths against tables: encoding and decoding undo each other,
 * decoding keeps sequences it does not know, and escaping for reports settles after one pass.
 */
#include "support/record_path.h"

#include <gtest/gtest.h>

using kelvara::DecodeRecordPath;
using kelvara::EncodeRecordPath;

TEST(RecordPath, EncodesOnlyTheSeparatorBytes) {
    struct Case { std::string raw, enc; } cases[] = {
        {"/usr/bin/ls", "/usr/bin/ls"},
        {"", ""},
        {"/a|b", "/a%7Cb"},
        {"/a\r\nb", "/a%0D%0Ab"},
        {"/100%/x", "/100%25/x"},
        {"/%7C", "/%257C"},  // a literal "%7C" in a name survives the round trip
        {"/sp ace\\back", "/sp ace%5Cback"},
        {"x\\..\\..\\etc\\shadow", "x%5C..%5C..%5Cetc%5Cshadow"},
        {"/trail%", "/trail%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeRecordPath(c.raw), c.enc) << c.raw;
        // Decoding must be a single pass: "/%257C" becomes "/%7C" and must not go on to "/|".
        EXPECT_EQ(DecodeRecordPath(c.enc), c.raw) << c.enc;
    }
}

TEST(RecordPath, DecodeKeepsUnknownOrShortSequences) {
    // "%41" is valid hex for "A", yet it stays, because encoding does not produce it.
    EXPECT_EQ(DecodeRecordPath("/a%41"), "/a%41");
    EXPECT_EQ(DecodeRecordPath("/a%7"), "/a%7");
    EXPECT_EQ(DecodeRecordPath("%"), "%");
    EXPECT_EQ(DecodeRecordPath("%7c"), "|");
    EXPECT_EQ(DecodeRecordPath("/a%5c\\b"), "/a\\\\b");  // a raw "\" of an older writer stays
}

TEST(RecordPath, ReportEscapingTable) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/e/plain|", "/e/plain|"},
        {"%7C", "\\%7C"},
        {"a\\%25b", "a\\%25b"},  // already escaped: unchanged
        {"a\\b\\", "a/b/"},
        {"%%", "\\%\\%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // A backslash before "%" is an escape and stays; elsewhere it turns into "/".
        EXPECT_EQ(kelvara::EscapeRecordText(c.in), c.out) << c.in;
        EXPECT_EQ(kelvara::EscapeRecordText(c.out), c.out) << "a second pass changes nothing: " << c.out;
    }
}
