// Counted strings: comparisons, searches and word sets as the library's callers use them.
#include "client/common/at_string.h"

#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"

namespace {

// A counted string that owns its text for the length of a test.
struct Str {
    // Starts out empty, so the destructor has a defined record to finish even when at_strinit gets
    // a null text.
    at_string_t s{nullptr, 0};
    explicit Str(const char *text = nullptr) { at_strinit(&s, text); }
    ~Str() { at_strfini(&s); }
    // Copying is ruled out because two wrappers would hold the same text pointer and both
    // destructors would free it.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    // Lets a test write &a wherever the library wants an at_string_t pointer; & therefore does not
    // give the address of the wrapper itself.
    at_string_t *operator&() { return &s; }
    // Built from len rather than from the terminating NUL, so a wrong length shows up as a wrong
    // text. The marker keeps a null text distinct from an empty one.
    std::string text() const { return s.str ? std::string(s.str, s.len) : std::string("<nulltext>"); }
};

const char *kNullText = nullptr;

struct CmpRow {
    const char *name;
    const char *a;
    const char *b;
    int cmp;
    int cmpi;
};

TEST(AtString, ComparisonsByLengthThenText)
{
    // "b" against "aa" gives -1 although 'b' sorts after 'a', because length decides first. "abb"
    // against "ABC" has equal lengths: by bytes 'a' (97) exceeds 'A' (65), giving 1, while in
    // lower case 'b' precedes 'c', giving -1. For "ab" against "b", at_strcmp sees the longer a
    // and gives 1, but at_strcmpi compares one character, 'a' with 'b', and gives -1.
    const CmpRow rows[] = {
        {"equal", "abc", "abc", 0, 0},
        {"case differs", "ABC", "abc", -1, 0},
        {"longer a", "abcd", "ABC", 1, 1},
        {"longer b", "b", "aa", -1, -1},
        {"longer a differing", "zz", "a", 1, 1},
        {"same length greater", "abd", "ABC", 1, 1},
        {"same length less", "abb", "ABC", 1, -1},
        {"both empty texts", "", "", 0, 0},
        {"prefix of longer a", "ab", "b", 1, -1},
    };
    for (const CmpRow &r : rows) {
        SCOPED_TRACE(r.name);
        Str a(r.a), b(r.b);
        EXPECT_EQ(at_strcmp(&a, &b), r.cmp);
        EXPECT_EQ(at_strcmpi(&a, &b), r.cmpi);
    }
}

TEST(AtString, EmptyStringsWithoutTextDoNotCompareEqual)
{
    Str a(kNullText), b(kNullText);
    // Both lengths are 0, so the comparison gets as far as the texts, and there a null text is an
    // error rather than a match.
    EXPECT_EQ(at_strcmp(&a, &b), 0x6002);
    EXPECT_EQ(at_strcmp(nullptr, &b), 0x6002);
    EXPECT_EQ(at_strcmpi(&a, nullptr), 0x6002);
    EXPECT_EQ(at_strncmp(&a, &b, 1), 0x6002);
    EXPECT_EQ(at_strncmpi(&a, &b, 1), 0x6002);
}

TEST(AtString, CaseInsensitiveCompareStopsAtACommonEnd)
{
    // The limit of 100 lies far past both texts; the comparison has to end at the NUL they share.
    EXPECT_EQ(at_strncasecmp("abc", "ABC", 100), 0);
    EXPECT_EQ(at_strncasecmp("abc", "ABD", 2), 0);
    EXPECT_EQ(at_strncasecmp("abc", "ABD", 3), -1);
    // At index 2 a NUL meets 'c', which is a difference and not a common end, so the shorter text
    // is less.
    EXPECT_EQ(at_strncasecmp("ab", "abc", 5), -1);
    EXPECT_EQ(at_strncasecmp(nullptr, "x", 1), 0);
    EXPECT_EQ(at_strncasecmp("x", nullptr, 1), 1);
    Str a("Hello world"), b("HELLO there");
    EXPECT_EQ(at_strncmpi(&a, &b, 5), 0);
    EXPECT_EQ(at_strncmp(&a, &b, 1), 0);
    // At index 1 'e' (101) meets 'E' (69); with n of 1 just the equal 'H' was seen.
    EXPECT_EQ(at_strncmp(&a, &b, 2), 1);
}

TEST(AtString, CopyConcatenateAndAssign)
{
    Str t("longer text"), src("abc");
    char *buffer = t.s.str;
    ASSERT_EQ(at_strcpy(&t, &src), 0);
    EXPECT_EQ(t.text(), "abc");
    EXPECT_EQ(t.s.str, buffer);  // long enough: reused
    Str big("a much longer source text");
    ASSERT_EQ(at_strcpy(&t, &big), 0);
    EXPECT_EQ(t.text(), "a much longer source text");

    Str empty("");
    ASSERT_EQ(at_strcpy(&t, &empty), 0);
    EXPECT_EQ(t.s.str, nullptr);
    EXPECT_EQ(t.s.len, 0);

    Str c("ab");
    Str d("cd");
    ASSERT_EQ(at_strcat(&c, &d), 0);
    ASSERT_EQ(at_strcats(&c, "ef"), 0);
    ASSERT_EQ(at_strcats(&c, nullptr), 0);
    ASSERT_EQ(at_strcat(&c, &c), 0);  // appending itself reads before freeing
    EXPECT_EQ(c.text(), "abcdefabcdef");

    Str e(kNullText);
    ASSERT_EQ(at_strcats(&e, "x"), 0);
    EXPECT_EQ(e.text(), "x");

    // The argument is the second "abcdef" of the twelve characters. It is not the string's own
    // text pointer, so it has to be copied before the old buffer goes.
    ASSERT_EQ(at_strassign(&c, c.s.str + 6), 0);  // a text inside its own buffer
    EXPECT_EQ(c.text(), "abcdef");
    char *own = c.s.str;
    // Passing the exact text pointer is the no-op case, so the buffer must stay where it is.
    ASSERT_EQ(at_strassign(&c, own), 0);
    EXPECT_EQ(c.s.str, own);
    ASSERT_EQ(at_strassign(&c, nullptr), 0);
    EXPECT_EQ(c.s.str, nullptr);
    EXPECT_EQ(at_strassign(nullptr, "x"), 0x6002);
}

TEST(AtString, InitCopiesAtMostNCharacters)
{
    Str s;
    ASSERT_EQ(at_strninit(&s, "abcdef", 3), 0);
    EXPECT_EQ(s.text(), "abc");
    // Initialising does not release an earlier text, so the string is finished before it is used
    // again.
    at_strfini(&s);
    ASSERT_EQ(at_strninit(&s, "ab", 10), 0);
    EXPECT_EQ(s.text(), "ab");
    at_strfini(&s);
    ASSERT_EQ(at_strninit(&s, "ab", 0), 0);
    EXPECT_EQ(s.s.str, nullptr);
    EXPECT_EQ(at_strinit(nullptr, "x"), 0x6002);
}

TEST(AtString, SubstringTakesTheRestForMinusOneOrAnOverlongCount)
{
    // A position must name an existing character: 7 fails for the seven characters of "abcdefg". A
    // count of 0 is valid and gives an empty text that is not null, unlike at_strninit with n of
    // 0.
    struct Row {
        const char *name;
        int pos, count;
        int rc;
        const char *out;
    } rows[] = {
        {"middle", 2, 3, 0, "cde"},
        {"count -1", 2, -1, 0, "cdefg"},
        {"past the end", 4, 100, 0, "efg"},
        {"zero count", 1, 0, 0, ""},
        {"position at length", 7, 1, 0x6002, nullptr},
        {"negative position", -1, 1, 0x6002, nullptr},
        {"count below -1", 0, -2, 0x6002, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Str src("abcdefg"), out;
        EXPECT_EQ(at_strsubstr(&src, &out, r.pos, r.count), r.rc);
        if (r.out != nullptr) {
            EXPECT_EQ(out.text(), r.out);
        }
    }
    Str none, out;
    EXPECT_EQ(at_strsubstr(&none, &out, 0, 1), 0x6002);
}

TEST(AtString, TruncateKeepsTheBuffer)
{
    Str s("abcdef");
    char *buf = s.s.str;
    EXPECT_EQ(at_strtrunc(&s, 3), 0);
    EXPECT_EQ(s.text(), "abc");
    EXPECT_EQ(s.s.str, buf);
    // A len above the current length changes nothing; it does not bring back the characters cut
    // off before.
    EXPECT_EQ(at_strtrunc(&s, 10), 0);
    EXPECT_EQ(s.text(), "abc");
    EXPECT_EQ(at_strtrunc(&s, -1), 0x6002);
}

TEST(AtString, CharacterAndPartSearches)
{
    Str s("a.b.c");
    // 99 is no possible result here, so a search that fails to set pos is noticed.
    int pos = 99;
    EXPECT_EQ(at_strfind(&s, '.', &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(at_strnfind(&s, '.', 2, &pos), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(at_strnfind(&s, '.', 9, &pos), 0);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(at_strnfind(&s, '.', -1, &pos), 0x6002);
    EXPECT_EQ(at_strnfind(&s, '.', 0, nullptr), 0x6002);
    EXPECT_EQ(at_strrfind(&s, '.', 4, &pos), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(at_strrfind(&s, '.', 2, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(at_strrfind(&s, 'z', 4, &pos), 0);
    EXPECT_EQ(pos, -1);
    // The length is 5, so index 5 is already outside for the backward search, whereas at_strnfind
    // accepts a start of 9 and reports -1.
    EXPECT_EQ(at_strrfind(&s, '.', 5, &pos), 0x6002);

    Str hay("abcabcab"), part("ab"), missing("xy");
    EXPECT_EQ(at_strfindstr(&hay, &part, 1, &pos), 0);
    EXPECT_EQ(pos, 3);
    // The start is a lower bound here too: "ab" lies at 0, 3 and 6, and the last one counts. From
    // 7 a single character is left, too few for a match.
    EXPECT_EQ(at_strrfindstr(&hay, &part, 0, &pos), 0);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(at_strrfindstr(&hay, &part, 7, &pos), 0);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(at_strfindstr(&hay, &missing, 0, &pos), 0);
    EXPECT_EQ(pos, -1);
}

TEST(AtString, FindWordMatchesWholeWordsOnly)
{
    // A start inside a word counts as a word's beginning, so "ab" is found at 1 in "xab ab" when
    // the search starts there. A start equal to the length finds nothing, and one beyond it is an
    // error.
    struct Row {
        const char *name;
        const char *text, *word;
        int start;
        int rc, pos;
    } rows[] = {
        {"inside a longer word first", "aab ab", "ab", 0, 0, 4},
        {"first word", "ab cd", "ab", 0, 0, 0},
        {"last word", "cd ab", "ab", 0, 0, 3},
        {"followed by letters", "abc abd", "ab", 0, 0, -1},
        {"tab separated", "x\tab", "ab", 0, 0, 2},
        {"begins at start", "xab ab", "ab", 1, 0, 1},
        {"start beyond the length", "ab", "ab", 3, 0x6002, -1},
        {"start at the length", "ab", "ab", 2, 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Str text(r.text), word(r.word);
        int pos = 99;
        EXPECT_EQ(at_strfindword(&text, &word, r.start, &pos), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(pos, r.pos);
        }
    }
}

TEST(AtString, SetSubtractKeepsTheWordsOfAThatBLacks)
{
    // Removing words rebuilds the text with single blanks, but an empty or null b takes the
    // copying path, which keeps a double blank as it is.
    struct Row {
        const char *name;
        const char *a, *b;
        const char *out;  // nullptr: empty string without text
    } rows[] = {
        {"double blank collapses", "x y  z", "y", "x z"},
        {"equal sets", "a b c", "a b c", nullptr},
        {"all removed in another order", "a b", "b a", nullptr},
        {"empty b copies a verbatim", "x  y", "", "x  y"},
        {"null b copies a", "x y", kNullText, "x y"},
        {"empty a", "", "x", nullptr},
        {"null a", kNullText, "x", nullptr},
        {"nothing in common", "p q", "r", "p q"},
        {"case matters", "A b", "a", "A b"},
        {"repeated word removed everywhere", "a x a y", "a", "x y"},
        {"partial words are not words", "abc ab", "ab", "abc"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // out holds a text beforehand, so a result that is not replaced or emptied would show.
        Str a(r.a), b(r.b), out("old");
        EXPECT_EQ(at_strset_substract(&a, &b, &out), 0);
        if (r.out == nullptr) {
            EXPECT_EQ(out.s.len, 0);
            EXPECT_EQ(out.s.str, nullptr);
        } else {
            EXPECT_EQ(out.text(), r.out);
        }
    }
}

TEST(AtString, AccessorsTolerateNull)
{
    EXPECT_EQ(at_strlen(nullptr), 0);
    EXPECT_EQ(at_str(nullptr), nullptr);
    EXPECT_EQ(at_strfini(nullptr), 0);
    EXPECT_EQ(at_verify_string(nullptr), 0x6002);
    Str none;
    EXPECT_EQ(at_verify_string(&none), 0x6002);
    Str s("ab");
    EXPECT_EQ(at_verify_string(&s), 0);
    EXPECT_EQ(at_strlen(&s), 2);
    EXPECT_STREQ(at_conststr(&s), "ab");
}

}  // namespace
