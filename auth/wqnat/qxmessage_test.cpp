// The catalog file's line rules, on fixture files read with the module's own scan.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"
#include "qxmessage.h"

namespace {

// The text the scan finds for key in a file holding content; "(null)" for none.
std::string scan(const std::string &content, uint32_t key)
{
    // The scan needs the converter that this call opens. Every row calls it again, which does no
    // harm because the first call counts.
    MsgInitialize(nullptr, nullptr, nullptr);
    at_test::TempDir dir;
    std::string path = dir.write("atclimsg.txt", content);
    FILE *fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr)
        return "no file";
    // The scan leaves the file open, so it is closed here. The text is a separate allocation that
    // outlives the file and is released with free below.
    wchar_t *text = MsgScanCatalog(fp, key);
    std::fclose(fp);
    if (text == nullptr)
        return "(null)";
    std::string narrow;
    // The cast keeps one byte of each wide character, so this comparison suits ASCII texts only.
    for (const wchar_t *p = text; *p != L'\0'; p++)
        narrow += static_cast<char>(*p);
    std::free(text);
    return narrow;
}

}  // namespace

TEST(WqnatCatalogFile, LineRulesDecideWhichTextAKeyGets)
{
    // The order of lines matters for the repeated keys: "first" must precede "second", and the
    // empty text must precede "later". The line of 3000 bytes has no equals sign, so none of the
    // pieces it is read in can be taken for a pair.
    const std::string fixture = "# a comment line\n"
                                "  0XC0000001  = x = y  \n"
                                "#0xc0000002=z\n"
                                "c0000003=w\n"
                                "0xc0000005=first\n"
                                "0xc0000005=second\n"
                                "0xc0000004=\n"
                                "0xc0000004=later\n"
                                "\t\r\n"
                                "no equals sign here\n"
                                "zz0000006=not a key\n"
                                "1c0000007=too long a key\n" +
                                std::string(3000, 'x') + "\n" +
                                "0xc0000008=after a long line\r\n"
                                "0x=zero\n"
                                "0xc0000009 junk = text after junk\n";
    // Two rows guard the number reading. 0x1c0000007 needs 33 bits, and cutting it to 32 would
    // wrongly match 0xc0000007; skipping the letters of "zz0000006" would wrongly match 6.
    struct Row {
        const char *name;
        uint32_t key;
        const char *text;
    } rows[] = {
        {"blank space, capital 0X and inner =", 0xc0000001, "x = y"},
        {"a comment is no key", 0xc0000002, "(null)"},
        {"a key without 0x", 0xc0000003, "w"},
        {"the first of two lines", 0xc0000005, "first"},
        {"an empty text ends the search as none", 0xc0000004, "(null)"},
        {"no hexadecimal number", 0x6, "(null)"},
        {"a key over 32 bits matches nothing", 0xc0000007, "(null)"},
        {"after a line of 3000 bytes", 0xc0000008, "after a long line"},
        {"0x without digits is the key 0", 0x0, "zero"},
        {"reading stops at the first non-digit", 0xc0000009, "text after junk"},
        {"a key not in the file", 0xc00000ff, "(null)"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.text, scan(fixture, row.key)) << row.name;
}

TEST(WqnatCatalogFile, LongLinesAreTakenInPiecesAndFilesWithoutPairsGiveNothing)
{
    // The key's line of 1500 bytes: its first piece of 1022 bytes is the text.
    std::string key = "0xc0000001=";
    // The key part has 11 characters, so 1489 letters follow it and 1022 - 11 = 1011 of them are
    // expected back.
    std::string text = key + std::string(1500 - key.size(), 'a');
    EXPECT_EQ(std::string(1022 - key.size(), 'a'), scan(text + "\n", 0xc0000001));
    // A piece that happens to start like a key line counts as a line of its own.
    std::string filler(1022, 'b');
    // Exactly 1022 fill bytes use up the first piece, so the second begins at "0xc0000002=".
    EXPECT_EQ("piece", scan(filler + "0xc0000002=piece\n", 0xc0000002));
    EXPECT_EQ("(null)", scan("just text\nmore text\n", 0xc0000001));
    EXPECT_EQ("(null)", scan("", 0xc0000001));
    // The byte 0xff cannot occur in UTF-8, so the conversion fails and the result is null, not the
    // readable rest.
    EXPECT_EQ("(null)", scan("0xc0000001=\xff\xfe invalid UTF-8\n", 0xc0000001));
}

TEST(WqnatCatalogFile, TrimRemovesBlankSpaceAtBothEnds)
{
    // Trim changes its argument in place, so the inputs are arrays and not string literals.
    char a[] = " \t\v\f\r\nx y\n\r ";
    EXPECT_STREQ("x y", Trim(a));
    char b[] = "   ";
    EXPECT_STREQ("", Trim(b));
    char c[] = "";
    EXPECT_STREQ("", Trim(c));
}
