// The configuration file's text format: what the reader takes from each kind of line, what the
// writer writes back, which files fail to load, and what a set refuses because the format could
// not carry it back.
#include "client/atconfig/atconfig_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_test_support.h"

using atconfig_test::err_has;
using atconfig_test::slurp;
using atconfig_test::Store;
using atconfig_test::Str;
using at_test::TempDir;

namespace {

// Rewrites the file from the store's tree by creating and removing a value.
void force_commit(Store &st)
{
    // Setting and then removing a throwaway section leaves the tree as it was, so the file ends up
    // holding the writer's text for what was loaded. An ASSERT that fails in here leaves only this
    // helper, and the calling test carries on.
    ASSERT_EQ(0, st.set_int("zz_commit", "v", 1));
    Str p("zz_commit");
    ASSERT_EQ(0, atconfig_remove_section(st.get(), nullptr, p.get(), 1));
}

// Reading [A\B] first makes A as its parent, so the later [A] line finds a section that is already
// there. The writer walks the tree, not the old file, and therefore puts A with its values ahead
// of A\B.
TEST(AtconfigFile, TheExampleFileLoadsAndIsWrittenBackInTreeOrder)
{
    TempDir dir;
    std::string f = dir.write("QLNSatlocal.conf", "[A\\B]\n"
                                                  "\"x\"=dword:0000001f\n"
                                                  "[A]\n"
                                                  "\"y\"=\"say \"hi\"\"\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    int32_t x = 0;
    std::string y;
    EXPECT_EQ(0, st.get_int("A\\B", "x", &x));
    EXPECT_EQ(31, x);
    EXPECT_EQ(0, st.get_string("A", "y", &y));
    EXPECT_EQ("say \"hi\"", y);

    // Until something is committed the file still holds the text written above, and comparing it
    // would show nothing about the writer.
    force_commit(st);
    EXPECT_EQ("[A]\n"
              "\"y\"=\"say \"hi\"\"\n"
              "[A\\B]\n"
              "\"x\"=dword:0000001f\n",
              slurp(f));
}

// One small file and the single value looked up in it; section is a path and may hold several
// names.
struct ReadRow {
    const char *name;
    const char *file;
    const char *section;
    const char *value;
    int type;              // what the value should be read as
    // A std::string and not a C string, because binary rows contain NUL bytes; those rows pass an
    // explicit length so that the 00 at the end is not cut off.
    std::string expected;  // text or bytes; an integer in decimal
};

TEST(AtconfigFile, ReadsEachPayloadForm)
{
    // Digits after dword: are hexadecimal, so "10" is expected as 16. A number over 32 bits
    // becomes all ones instead of losing its high digits: 123456789 gives ffffffff, which is -1 as
    // a signed integer, and not 23456789. In the row with two backslashes, S is the first name and
    // everything from the second backslash on, \T\U, is a single name below it.
    const std::vector<ReadRow> rows = {
        {"dword", "[S]\n\"v\"=dword:0000001f\n", "S", "v", 1, "31"},
        {"dword upper case and 0x", "[S]\n\"v\"=dword:0X1F\n", "S", "v", 1, "31"},
        {"dword leading blanks", "[S]\n\"v\"=dword:  1f\n", "S", "v", 1, "31"},
        {"dword stops at a non-digit", "[S]\n\"v\"=dword:1fzz\n", "S", "v", 1, "31"},
        {"dword without digits", "[S]\n\"v\"=dword:\n", "S", "v", 1, "0"},
        {"dword all ones", "[S]\n\"v\"=dword:ffffffff\n", "S", "v", 1, "-1"},
        {"dword too large", "[S]\n\"v\"=dword:123456789\n", "S", "v", 1, "-1"},
        {"hex", "[S]\n\"v\"=hex:0a,ff,00\n", "S", "v", 2, std::string("\x0a\xff\x00", 3)},
        {"hex at the end of a file without a line feed", "[S]\n\"v\"=hex:0a,ff,00", "S", "v", 2,
         std::string("\x0a\xff\x00", 3)},
        {"hex with carriage return", "[S]\r\n\"v\"=hex:0a,ff,00\r\n", "S", "v", 2,
         std::string("\x0a\xff\x00", 3)},
        {"hex empty", "[S]\n\"v\"=hex:\n", "S", "v", 2, ""},
        {"string", "[S]\n\"v\"=\"some text\"\n", "S", "v", 0, "some text"},
        {"string empty", "[S]\n\"v\"=\"\"\n", "S", "v", 0, ""},
        {"string up to the last quote", "[S]\n\"v\"=\"a\"b\"c\"\n", "S", "v", 0, "a\"b\"c"},
        {"string keeps backslashes", "[S]\n\"v\"=\"C:\\dir\\n\"\n", "S", "v", 0, "C:\\dir\\n"},
        {"string with carriage return", "[S]\r\n\"v\"=\"t\"\r\n", "S", "v", 0, "t"},
        {"any character stands for =", "[S]\n\"v\":dword:2\n", "S", "v", 1, "2"},
        {"empty value name", "[S]\n\"\"=dword:3\n", "S", "", 1, "3"},
        {"text after ] ignored", "[S] trailing\n\"v\"=dword:4\n", "S", "v", 1, "4"},
        {"path up to the last ]", "[S]x]\n\"v\"=dword:5\n", "S]x", "v", 1, "5"},
        {"section twice is one section", "[S]\n\"v\"=dword:1\n[T]\n[S]\n\"v\"=dword:6\n", "S", "v",
         1, "6"},
        {"trailing backslash ignored", "[S\\T\\]\n\"v\"=dword:7\n", "S\\T", "v", 1, "7"},
        {"two backslashes keep the rest as one name", "[S\\\\T\\U]\n\"v\"=dword:8\n", "S\\\\T\\U",
         "v", 1, "8"},
        {"comments, blanks and unknown lines between",
         "# c\n\n[S]\n;x\n\t\"w\"=dword:1\n\"v\"=dword:9\n", "S", "v", 1, "9"},
        {"a line with no ] is skipped", "[S]\n[T\n\"v\"=dword:10\n", "S", "v", 1, "16"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory and store for each row keep sections of one file from satisfying the
        // lookup of the next.
        TempDir dir;
        Store st(dir.write("c.conf", row.file));
        ASSERT_EQ(0, st.init_rc());
        std::string got;
        int rc;
        if (row.type == 1) {
            // No row expects 12345, so a getter that reports success without storing anything
            // still fails the comparison.
            int32_t v = 12345;
            rc = st.get_int(row.section, row.value, &v);
            got = std::to_string(v);
        } else if (row.type == 2) {
            rc = st.get_binary(row.section, row.value, &got);
        } else {
            rc = st.get_string(row.section, row.value, &got);
        }
        // EXPECT lets the remaining rows run after a mismatch, whereas a file that does not load
        // ends the test at the ASSERT above.
        EXPECT_EQ(0, rc);
        EXPECT_EQ(row.expected, got);
    }
}

// A bad value line is dropped without failing the load, unlike the section errors tested further
// down. One character after the name's closing quote is taken as the separator and the payload
// must start right behind it: for "a" the blank is that separator, which leaves "=dword:1", a
// payload of no known form.
TEST(AtconfigFile, SkipsMalformedValueLinesAndDoesNotWriteThemBack)
{
    TempDir dir;
    std::string f = dir.write("c.conf",
                              "# comment\n"
                              "[S]\n"
                              "\"a\" =dword:1\n"  // blank before the "=": payload starts with "="
                              "\"b\"= dword:1\n"  // blank after it
                              " \"c\"=dword:1\n"  // blank before the line
                              "\"d\"=word:1\n"    // unknown keyword
                              "\"e\"=\"open\n"    // no closing quote
                              "\"f\n"             // no end of name
                              "\"g\"\n"           // nothing after the name
                              "\n"
                              "\"ok\"=dword:2\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    // Only the return code matters here, so v is left unset. The section S itself exists; what is
    // not found is the value.
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g"}) {
        int32_t v;
        EXPECT_EQ(QLNSAT_ERR_NOTFOUND, st.get_int("S", name, &v)) << name;
    }
    force_commit(st);
    // The writer has only the tree to work from, so the comment line and the skipped lines are
    // gone after the first commit. The number comes back padded to eight digits.
    EXPECT_EQ("[S]\n\"ok\"=dword:00000002\n", slurp(f));
}

TEST(AtconfigFile, WritesEachTypeInItsForm)
{
    TempDir dir;
    std::string f = dir.file("c.conf");
    // The file has to exist, even if empty: with a missing file the initialisation returns an
    // error instead of 0.
    dir.write("c.conf", "");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    ASSERT_EQ(0, st.set_string("Top", "s", "text with \"quotes\" and \\"));
    ASSERT_EQ(0, st.set_int("Top", "i", 42));
    ASSERT_EQ(0, st.set_int("Top", "neg", -1));
    // The explicit length keeps the leading NUL; built from a plain literal the string would be
    // empty.
    ASSERT_EQ(0, st.set_binary("Top\\Sub", "b", std::string("\x00\x01\xfe", 3)));
    ASSERT_EQ(0, st.set_string("Top\\Sub", "e", ""));
    ASSERT_EQ(0, st.set_int("Other", "i", 0));
    // No forced commit is needed, as each successful set has already written the file. Quotes and
    // backslashes go out unescaped, which still reads back correctly because the reader takes a
    // text up to the last quote on its line.
    EXPECT_EQ("[Top]\n"
              "\"s\"=\"text with \"quotes\" and \\\"\n"
              "\"i\"=dword:0000002a\n"
              "\"neg\"=dword:ffffffff\n"
              "[Top\\Sub]\n"
              "\"b\"=hex:00,01,fe\n"
              "\"e\"=\"\"\n"
              "[Other]\n"
              "\"i\"=dword:00000000\n",
              slurp(f));

    // A value set again keeps its place; a new type replaces the old one.
    ASSERT_EQ(0, st.set_string("Top", "i", "now text"));
    EXPECT_NE(std::string::npos, slurp(f).find("[Top]\n\"s\"=\"text with \"quotes\" and \\\"\n"
                                               "\"i\"=\"now text\"\n"));
}

// An empty binary value must keep its line, or the next load would lose the value or give it
// another type.
TEST(AtconfigFile, AnEmptyHexValueIsWrittenAsHexAlone)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"v\"=hex:\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    force_commit(st);
    EXPECT_EQ("[S]\n\"v\"=hex:\n", slurp(f));
}

TEST(AtconfigFile, LongLinesAreReadWhole)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    // Both lines are far longer than a usual fixed line buffer: 20000 characters of text here, and
    // 6000 bytes written as two digits each with commas between them, 17999 characters, for the
    // binary value.
    std::string text(20000, 't');
    std::string bytes;
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so NUL, line feed
    // and quote bytes are among those carried in hex form.
    for (int i = 0; i < 6000; i++)
        bytes.push_back(static_cast<char>(i * 7));
    {
        Store st(f);
        ASSERT_EQ(0, st.init_rc());
        ASSERT_EQ(0, st.set_string("S", "long", text));
        ASSERT_EQ(0, st.set_binary("S", "bytes", bytes));
        // Set last so that its line follows the long ones: it reads back as 5 only if the reader
        // finds the right start of the next line after them.
        ASSERT_EQ(0, st.set_int("S", "after", 5));
    }
    // The first store is gone by now, so what this one returns can only come from the file.
    Store again(f);
    ASSERT_EQ(0, again.init_rc());
    std::string got;
    int32_t after = 0;
    EXPECT_EQ(0, again.get_string("S", "long", &got));
    EXPECT_EQ(text, got);
    EXPECT_EQ(0, again.get_binary("S", "bytes", &got));
    EXPECT_EQ(bytes, got);
    EXPECT_EQ(0, again.get_int("S", "after", &after));
    EXPECT_EQ(5, after);
}

// record is the text expected in the error records, beside the return code that all rows share.
struct BadFileRow {
    const char *name;
    const char *file;
    const char *record;
};

TEST(AtconfigFile, FilesThatFailToLoad)
{
    // A value line needs a current section. In the second row [S] supplies one, but the empty path
    // of [] resolves to no section and takes it away again, so the value after it is refused just
    // as in the first row.
    const std::vector<BadFileRow> rows = {
        {"value before any section", "\"v\"=dword:1\n[S]\n", "Invalid section reference"},
        {"value after an empty path", "[S]\n[]\n\"v\"=dword:1\n", "Invalid section reference"},
        {"path starting with a backslash", "[\\A]\n", "Subsection search can't be started with /"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Old records are dropped first, so that a match below can only come from this load.
        at_err_clear();
        Store st(dir.write("c.conf", row.file));
        EXPECT_EQ(QLNSAT_ERR_INVALIDARG, st.init_rc());
        EXPECT_TRUE(err_has(row.record, QLNSAT_ERR_INVALIDARG)) << atconfig_test::err_texts();
        EXPECT_FALSE(atconfig_is_initialized(st.get()));
        at_err_clear();
    }
}

TEST(AtconfigFile, AReloadOfABrokenFileFails)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"v\"=dword:1\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    int32_t v;
    ASSERT_EQ(0, st.get_int("S", "v", &v));
    // Another writer leaves a file the reader refuses (a new file, as every writer makes one).
    dir.write("c.tmp", "\"v\"=dword:2\n[S]\n");
    // The store compares the file's identity as well as its modification time, so a renamed-in
    // file is noticed even if both were written within the same clock tick.
    std::filesystem::rename(dir.file("c.tmp"), f);  // replaces it, as a writer's rename does
    at_err_clear();
    // The lookup itself triggers the reload and passes on its error; it must not answer with the 1
    // read earlier.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, st.get_int("S", "v", &v));
    EXPECT_TRUE(err_has("Invalid section reference"));
    at_err_clear();
}

#ifndef _WIN32  // a link to a file that cannot be read (/proc/self/mem)
// A file whose read fails half-way: a link to the process's own memory, whose first page is
// never mapped.
void make_unreadable(TempDir &dir, const std::string &f)
{
    // symlink fails if its target name is taken, so the link is made under a spare name and
    // renamed over the configuration file. rename moves the link itself and does not follow it.
    std::string link = dir.file("unreadable.link");
    ASSERT_EQ(0, symlink("/proc/self/mem", link.c_str()));
    ASSERT_EQ(0, rename(link.c_str(), f.c_str()));
}

bool is_link(const std::string &path)
{
    struct stat st;
    // lstat looks at the link, where stat would follow it and report on the memory file.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// After a failed read the tree no longer matches the file, and writing it out could destroy
// settings the store never saw. Commits therefore stay blocked until a later load reads the file
// whole.
TEST(AtconfigFile, AReadErrorFailsTheLoadKeepsTheTreeAndNoCommitFollows)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"v\"=dword:00000001\n[T]\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    make_unreadable(dir, f);

    at_err_clear();
    EXPECT_EQ(QLNSAT_ERR_READ, st.set_int("S", "w", 2));
    EXPECT_TRUE(err_has("Unable to read config file", QLNSAT_ERR_READ)) << atconfig_test::err_texts();
    // A lookup that goes on after a failed reload still finds the tree read before; a removal,
    // which would commit it, is refused and the file stays as it is.
    Str t("T");
    at_err_clear();
    // This call returns 0 when the section exists.
    EXPECT_EQ(0, atconfig_is_section_key_exists(st.get(), nullptr, t.get())) << "the tree was kept";
    EXPECT_EQ(QLNSAT_ERR_READ, atconfig_remove_section(st.get(), nullptr, t.get(), 1));
    // A commit renames a new regular file into place, so the link still being there proves that
    // none happened.
    EXPECT_TRUE(is_link(f)) << "a commit replaced the file it could not read";

    // Readable again: the file is read whole and the store writes once more.
    dir.write("c.new", "[S]\n\"v\"=dword:00000005\n[T]\n");
    ASSERT_EQ(0, rename(dir.file("c.new").c_str(), f.c_str()));
    int32_t v = 0;
    EXPECT_EQ(0, st.get_int("S", "v", &v));
    // 5 and not 1 shows that the new file was loaded and the old tree updated from it.
    EXPECT_EQ(5, v);
    EXPECT_EQ(0, st.set_int("S", "w", 2));
    EXPECT_EQ("[S]\n\"v\"=dword:00000005\n\"w\"=dword:00000002\n[T]\n", slurp(f));
    at_err_clear();
}

// With no earlier tree to fall back on, a read error leaves the store uninitialised. It is
// reported differently from a missing file, which a bootstrap may go on to fill.
TEST(AtconfigFile, AFileThatCannotBeReadFailsInitialisation)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    make_unreadable(dir, f);
    at_err_clear();
    Store st(f);
    EXPECT_EQ(QLNSAT_ERR_READ, st.init_rc());
    EXPECT_FALSE(atconfig_is_initialized(st.get()));
    at_err_clear();
}
#endif

struct RefusedRow {
    const char *name;
    const char *path;
    const char *value_name;
    const char *text;
};

TEST(AtconfigFile, RefusesWhatWouldInjectLinesAndChangesNothing)
{
    // Written unchecked, the first text would come out as three lines: "v"="x", then [Injected],
    // then "evil"="1", with the writer's own closing quote completing the last. The quote in the
    // value name would give "v"="x"="x", which reads back as a value v with the text x"="x.
    const std::vector<RefusedRow> rows = {
        {"line feed in a text", "S", "v", "x\"\n[Injected]\n\"evil\"=\"1"},
        {"carriage return in a text", "S", "v", "x\r[Injected]"},
        {"line feed in a value name", "S", "v\n[Injected]", "x"},
        {"double quote in a value name", "S", "v\"=\"x", "x"},
        {"line feed in a section path", "S\n[Injected]", "v", "x"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The value already in the file makes a partial or emptied rewrite visible in the
        // comparison below.
        std::string f = dir.write("c.conf", "[S]\n\"keep\"=dword:00000001\n");
        Store st(f);
        ASSERT_EQ(0, st.init_rc());
        EXPECT_EQ(QLNSAT_ERR_INVALIDARG, st.set_string(row.path, row.value_name, row.text));
        EXPECT_EQ("[S]\n\"keep\"=dword:00000001\n", slurp(f));
        at_err_clear();
    }

    // Sections made without a value are checked the same way.
    TempDir dir;
    Store st(dir.write("c.conf", ""));
    Str name("A\nB");
    atconfig_section_t sec = nullptr;
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_get_section(st.get(), nullptr, name.get(), 1, &sec));
    // The caller gets no handle on failure, so there is none to give back.
    EXPECT_EQ(nullptr, sec);
    at_err_clear();
}

// Values are written under their section's header line and the root has none. A root value would
// land before the first header, where the reader rejects it and with it the whole file.
TEST(AtconfigFile, ValuesInTheRootAreRefusedBecauseTheyCannotBeWritten)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    Str n("v");
    // The null section stands for the root.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_set_value(st.get(), nullptr, n.get(), ATCONFIG_VALUE_INTEGER,
                                 ATCONFIG_DWORD(1), 0));
    EXPECT_TRUE(err_has("Values cannot be kept in the root section"));
    at_err_clear();
    EXPECT_EQ("[S]\n", slurp(f));
}

TEST(AtconfigFile, AMissingFileIsCreatedOwnerOnlyByTheFirstSet)
{
    TempDir dir;
    std::string f = dir.file("QLNSatlocal.conf");
    // With the umask cleared, the owner-only mode checked at the end must come from the store
    // itself and not from the environment of the test run.
    mode_t old_umask = umask(0);
    {
        Store st(f);
        // A missing file is an error, yet the store stays in the initialising state so that
        // defaults can still be written into it.
        EXPECT_EQ(QLNSAT_ERR_CONFIGLOAD, st.init_rc());
        EXPECT_EQ(ATCONFIG_STATE_INITIALIZING, st.get()->state);
        int32_t v;
        Str n("v");
        // The public getter refuses to work before the store is ready, and asking does not create
        // the file.
        EXPECT_EQ(
            QLNSAT_ERR_CONFIGINVALID,
            atconfig_get_value(st.get(), nullptr, n.get(), ATCONFIG_VALUE_INTEGER, &v, nullptr));
        EXPECT_FALSE(atconfig_test::exists(f));

        // The bootstrap writes its defaults through the slots and then marks the store ready.
        atconfig_t *c = st.get();
        Str path("Security\\Authentication\\Client"), name("ConnectTimeout");
        // The slots are called directly because they work in the initialising state, where the
        // public functions do not.
        ASSERT_EQ(0, c->methods.set_integer_value_rec(c, nullptr, path.get(), name.get(), 30));
        int32_t got = 0;
        ASSERT_EQ(0, c->methods.get_integer_value_rec(c, nullptr, path.get(), name.get(), &got));
        EXPECT_EQ(30, got);
        c->state = ATCONFIG_STATE_READY;
        EXPECT_EQ(0, st.get_int("Security\\Authentication\\Client", "ConnectTimeout", &got));
    }
    umask(old_umask);
#ifndef _WIN32  // Windows files have no mode bits of their own to check
    struct stat sb;
    ASSERT_EQ(0, stat(f.c_str(), &sb));
    EXPECT_EQ(0600u, sb.st_mode & 07777);
#endif
    // Sections made only as parents get header lines of their own although they hold no values; 30
    // is written as 0000001e.
    EXPECT_EQ("[Security]\n[Security\\Authentication]\n[Security\\Authentication\\Client]\n"
              "\"ConnectTimeout\"=dword:0000001e\n",
              slurp(f));
    at_err_clear();
}

TEST(AtconfigFile, DumpsTheTreeInPreOrder)
{
    TempDir dir;
    Store st(dir.write("c.conf", "[A]\n[A\\B]\n[C]\n"));
    ASSERT_EQ(0, st.init_rc());
    testing::internal::CaptureStdout();
    atcf_dump_tree(static_cast<atconfig_file_section_t *>(st.get()->root));
    // With no handles open, each section has just the tree's own reference, hence 1 throughout.
    // A\B comes before C because a section's children are printed before its next sibling.
    EXPECT_EQ("[\\] : 1\n[A] : 1\n[A\\B] : 1\n[C] : 1\n", testing::internal::GetCapturedStdout());
}

}  // namespace
