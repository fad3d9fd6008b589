// UUID texts: formatting, the lenient parser and the well-formed check used for hypervisor
// values.
#include "uuid/api/src/uuid_text.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// buf has the one byte beyond OS_UUID_TEXT_LEN that uuid_text_format needs for its NUL; the return
// copies the text before buf goes away.
std::string format(const os_uuid &u)
{
    char buf[OS_UUID_TEXT_LEN + 1];
    uuid_text_format(&u, buf);
    return buf;
}

// Parses from a heap block of exactly the text's length, so that a read past the end shows
// under the address sanitizer.
os_uuid parse(const std::string &text)
{
    std::vector<char> exact(text.begin(), text.end());
    os_uuid u;
    // Filled with a non-zero pattern, so that a field the parser leaves unwritten formats as a5
    // digits and not as the zeros some rows expect.
    std::memset(&u, 0xA5, sizeof u);
    uuid_text_parse(exact.data(), exact.size(), &u);
    return u;
}

TEST(UuidText, FormatsEveryFieldInLowerCase)
{
    // Bytes such as 0x0A and 0x0E lose a digit if the zero padding is dropped, and as the bytes
    // differ from one another, a swapped field shows too.
    const os_uuid u{0x0A1B2C3D, 0x4E5F, 0x1A2B, 0x8C, 0x9D, {0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0xFF}};
    EXPECT_EQ(format(u), "{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}");
}

struct ParseRow {
    const char *name;
    std::string text;
    std::string formatted;  // what the parsed record formats to
};

TEST(UuidText, ParsesEachDigitPositionAndNothingElse)
{
    // In the third row only the bad digit turns to 0: "3g" at the end of the first group becomes
    // "30", and the final "zz" becomes "00".
    const ParseRow rows[] = {
        {"lower case comes back unchanged", "{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}",
         "{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}"},
        {"upper case comes back in lower case", "{0A1B2C3D-4E5F-1A2B-8C9D-0E1F2A3B4CFF}",
         "{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}"},
        {"a character that is no digit counts as 0", "{0a1b2c3g-4e5f-1a2b-8c9d-0e1f2a3b4czz}",
         "{0a1b2c30-4e5f-1a2b-8c9d-0e1f2a3b4c00}"},
        {"braces and dashes are not verified", "X0a1b2c3d+4e5f+1a2b+8c9d+0e1f2a3b4cffX",
         "{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}"},
        {"positions beyond a short text count as 0", "{12", "{12000000-0000-0000-0000-000000000000}"},
        {"an empty text is all zeros", "", "{00000000-0000-0000-0000-000000000000}"},
    };
    for (const ParseRow &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(format(parse(r.text)), r.formatted);
    }
}

TEST(UuidText, BareUuidCheckAcceptsOnlyTheExactForm)
{
    // The rejected rows each break one rule: braces, one character too few, one too many, a digit
    // where the dash at 8 belongs, a last character that is no digit, and no text at all.
    struct Row {
        const char *text;
        bool bare;
    } rows[] = {
        {"0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff", true},
        {"0A1B2C3D-4E5F-1A2B-8C9D-0E1F2A3B4CFF", true},
        {"{0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff}", false},
        {"0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cf", false},
        {"0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cff0", false},
        {"0a1b2c3d04e5f-1a2b-8c9d-0e1f2a3b4cff", false},
        {"0a1b2c3d-4e5f-1a2b-8c9d-0e1f2a3b4cfg", false},
        {"", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // The check returns an int, so it is compared with 0 to get the bool the row holds.
        EXPECT_EQ(uuid_text_is_bare_uuid(r.text, std::strlen(r.text)) != 0, r.bare);
    }
}

}  // namespace
