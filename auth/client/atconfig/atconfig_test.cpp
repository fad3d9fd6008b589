// The configuration store object and the file store's operations: refusal of stores that are
// not ready, the error stack convention, handles that follow their section, removal rules,
// enumeration, changes seen across stores, and the source lock spanning several operations.
#include "client/atconfig/atconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <atomic>
#include <thread>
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

// Drives the configuration store through its C interface on real files in temporary directories,
// and checks return codes, error records and often the exact bytes left in the file. Store opens
// and finalises a store, Str owns the counted strings passed in, and section handles are released
// while their store is still open. The error stack outlives a call, so tests clear it before
// looking for a record, or an older one could match. OpRow pairs an operation with a label, so one
// test can run the whole table against stores that are not ready. The lock and thread tests are
// compiled only where the platform or build supports them.
struct OpRow {
    const char *name;
    std::function<int(atconfig_t *)> call;
};

// Each row fills in the arguments other than the store, so that the store's state decides the
// result. A new operation that must refuse an unready store gets its coverage by being added here.
std::vector<OpRow> forwarding_ops()
{
    // These strings are static because the lambdas capture nothing and run after this function has
    // returned. As locals they would be freed before the first call.
    static Str n("v"), p("S"), t("x");
    return {
        {"refresh", [](atconfig_t *c) { return atconfig_refresh(c); }},
        {"get_rootsection",
         [](atconfig_t *c) {
             atconfig_section_t s = nullptr;
             return atconfig_get_rootsection(c, &s);
         }},
        {"get_section",
         [](atconfig_t *c) {
             atconfig_section_t s = nullptr;
             return atconfig_get_section(c, nullptr, p.get(), 1, &s);
         }},
        {"release_section",
         [](atconfig_t *c) {
             // The store's own address serves as a section handle that is merely not null. It is
             // no real section, so the row relies on the store being refused before the handle is
             // followed.
             atconfig_section_t s = c;
             return atconfig_release_section(c, &s);
         }},
        {"remove_section",
         [](atconfig_t *c) { return atconfig_remove_section(c, nullptr, p.get(), 1); }},
        {"remove_value",
         [](atconfig_t *c) {
             atconfig_section_t s = c;
             return atconfig_remove_value(c, &s, n.get());
         }},
        {"get_value",
         [](atconfig_t *c) {
             int32_t v;
             return atconfig_get_value(c, nullptr, n.get(), ATCONFIG_VALUE_INTEGER, &v, nullptr);
         }},
        {"set_value",
         [](atconfig_t *c) {
             return atconfig_set_value(c, nullptr, n.get(), ATCONFIG_VALUE_STRING, t.get(), 0);
         }},
        {"get_integer_value_rec",
         [](atconfig_t *c) {
             int32_t v;
             return atconfig_get_integer_value_rec(c, nullptr, p.get(), n.get(), &v);
         }},
        {"set_string_value_rec",
         [](atconfig_t *c) {
             return atconfig_set_string_value_rec(c, nullptr, p.get(), n.get(), t.get());
         }},
        {"is_section_key_exists",
         [](atconfig_t *c) { return atconfig_is_section_key_exists(c, nullptr, p.get()); }},
        {"traverse_sections",
         [](atconfig_t *c) {
             atconfig_section_t s = nullptr;
             return atconfig_traverse_sections(c, nullptr, p.get(), 0, &s);
         }},
        {"get_source_name",
         [](atconfig_t *c) {
             Str out;
             return atconfig_get_source_name(c, out.get());
         }},
        {"lock_config", [](atconfig_t *c) { return atconfig_lock_config(c); }},
        {"unlock_config", [](atconfig_t *c) { return atconfig_unlock_config(c); }},
        {"take_snapshot", [](atconfig_t *c) { return atconfig_take_snapshot(c); }},
        {"is_recursive_keyname",
         [](atconfig_t *c) { return atconfig_is_recursive_keyname(c, n.get()); }},
        {"enumerate_values",
         [](atconfig_t *c) {
             atconfig_section_t s = c;
             Str out;
             int type;
             return atconfig_enumerate_values(c, &s, 0, out.get(), &type);
         }},
        {"finalize", [](atconfig_t *c) { return atconfig_finalize(c); }},
    };
}

TEST(Atconfig, EveryOperationRefusesAStoreThatIsNotReady)
{
    TempDir dir;
    // This store lives outside the block because the loop needs it after it has been opened and
    // closed. It covers the second way of being unready, next to the zeroed store that was never
    // opened.
    atconfig_t finalized{};
    {
        Str src(dir.write("c.conf", "[S]\n")), lock(dir.file("c.conf.lock"));
        ASSERT_EQ(0, atconfig_initialize(&finalized, src.get(), lock.get(), ATCONFIG_TYPE_FILE));
        ASSERT_EQ(0, atconfig_finalize(&finalized));
    }
    for (const auto &op : forwarding_ops()) {
        SCOPED_TRACE(op.name);
        atconfig_t zero{};
        // Cleared for each row, so the record found below comes from this operation and not from
        // the row before it.
        at_err_clear();
        EXPECT_EQ(QLNSAT_ERR_CONFIGINVALID, op.call(&zero));
        // err_has compares whole texts, so the spelling here has to match the library's message
        // letter for letter.
        EXPECT_TRUE(err_has("Invalid configuraiton", QLNSAT_ERR_CONFIGINVALID));
        EXPECT_EQ(QLNSAT_ERR_CONFIGINVALID, op.call(&finalized));
    }
    at_err_clear();
}

TEST(Atconfig, EnumerationWithoutASectionIsRefusedFirst)
{
    atconfig_t zero{};
    Str out;
    int type;
    at_err_clear();
    // Two things are wrong in this call: the store is zeroed and the section is null. The code for
    // a bad argument, not the one for an invalid store, shows that the section is checked first.
    // This is why the enumerate_values row in the table passes a handle that is not null.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_enumerate_values(&zero, nullptr, 0, out.get(), &type));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_enumerate_sections(&zero, nullptr, 0, out.get()));
    EXPECT_TRUE(err_has("Invalid base section"));
    at_err_clear();
}

TEST(Atconfig, StoreWideOperationsThatDoNothing)
{
    TempDir dir;
    Store a(dir.write("a.conf", "")), b(dir.write("b.conf", ""));
    atconfig_t zero{};
    EXPECT_EQ(0, atconfig_commit_changes());
    EXPECT_EQ(0, atconfig_cleanup());
    // With two ready stores the merge still answers that it is not supported. The calls below show
    // that the stores are checked before that answer is given, with a separate message for the
    // source and for the new one.
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, atconfig_merge_configs(a.get(), b.get()));
    at_err_clear();
    EXPECT_EQ(QLNSAT_ERR_CONFIGINVALID, atconfig_merge_configs(&zero, b.get()));
    EXPECT_TRUE(err_has("Invalid source configuraiton"));
    EXPECT_EQ(QLNSAT_ERR_CONFIGINVALID, atconfig_merge_configs(a.get(), &zero));
    EXPECT_TRUE(err_has("Invalid new configuraiton"));
    EXPECT_EQ(0, atconfig_take_snapshot(a.get()));
    Str plain("A"), rooted("\\A");
    EXPECT_EQ(0, atconfig_is_recursive_keyname(a.get(), plain.get()));
    // The literal is a single backslash followed by A. The leading separator turns the answer from
    // 0 into 1.
    EXPECT_EQ(1, atconfig_is_recursive_keyname(a.get(), rooted.get()));
    at_err_clear();
}

#ifndef _WIN32  // on Windows the registry answers these types (RegOpen)
TEST(Atconfig, AnyTypeOnUnixOpensAFileStore)
{
    for (int type : {int(ATCONFIG_TYPE_REGISTRY), int(ATCONFIG_TYPE_DATABASE), 0}) {
        SCOPED_TRACE(type);
        TempDir dir;
        atconfig_t c{};
        Str src(dir.write("c.conf", "[S]\n\"v\"=dword:7\n")), lock(dir.file("c.conf.lock"));
        ASSERT_EQ(0, atconfig_initialize(&c, src.get(), lock.get(), type));
        // The store records the type it really uses, not the one asked for, so code that reads
        // c.type sees a file store here whatever was passed in.
        EXPECT_EQ(ATCONFIG_TYPE_FILE, c.type);
        EXPECT_TRUE(atconfig_is_initialized(&c));
        Str name;
        EXPECT_EQ(0, atconfig_get_source_name(&c, name.get()));
        EXPECT_EQ(dir.file("c.conf"), name.text());
        EXPECT_EQ(0, atconfig_finalize(&c));
        // The first finalise leaves the store in the not ready state, so a second one is refused
        // with a code.
        EXPECT_EQ(QLNSAT_ERR_CONFIGINVALID, atconfig_finalize(&c));
    }
    atconfig_t c{};
    at_err_clear();
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_initialize(&c, nullptr, nullptr, ATCONFIG_TYPE_FILE));
    EXPECT_TRUE(err_has("Invalid config source information"));
    at_err_clear();
}
#endif

TEST(Atconfig, AMissingValueIsAnAnswerAndLeavesTheErrorStackEmpty)
{
    TempDir dir;
    Store st(dir.write("c.conf", "[S]\n\"s\"=\"text\"\n"));
    ASSERT_EQ(0, st.init_rc());
    atconfig_section_t sec = nullptr;
    Str path("S"), missing("nope"), s("s");
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, path.get(), 0, &sec));
    at_err_clear();
    // 99 is a marker that is not in the file. Finding it unchanged afterwards proves that a failed
    // read does not write to the output, so a caller can preset a default.
    int32_t v = 99;
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, atconfig_get_value(st.get(), &sec, missing.get(),
                                                      ATCONFIG_VALUE_INTEGER, &v, nullptr));
    EXPECT_EQ(0, at_err_count());
    EXPECT_EQ(99, v);

    // Other failures leave their records: an integer read of a text value.
    EXPECT_EQ(QLNSAT_ERR_REGTYPE,
              atconfig_get_value(st.get(), &sec, s.get(), ATCONFIG_VALUE_INTEGER, &v, nullptr));
    // The two texts must be two separate records, since err_has matches a record's whole text: one
    // gives the reason and the other names the function.
    EXPECT_TRUE(err_has("Invalid key type"));
    EXPECT_TRUE(err_has("atconfig_get_value"));
    at_err_clear();
    EXPECT_EQ(0, atconfig_release_section(st.get(), &sec));
    EXPECT_EQ(nullptr, sec);
}

TEST(Atconfig, AnUnknownValueTypeChangesNothing)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"v\"=dword:00000001\n");
    Store st(f);
    ASSERT_EQ(0, st.init_rc());
    atconfig_section_t sec = nullptr;
    Str path("S"), name("v");
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, path.get(), 0, &sec));
    int32_t v = 0;
    at_err_clear();
    // 3 is none of the value types the store knows. The write is refused before anything is
    // committed, which the byte comparison of the file below confirms.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_set_value(st.get(), &sec, name.get(), 3, ATCONFIG_DWORD(5), 0));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_get_value(st.get(), &sec, name.get(), 3, &v, nullptr));
    EXPECT_TRUE(err_has("invalid key type"));
    at_err_clear();
    EXPECT_EQ("[S]\n\"v\"=dword:00000001\n", slurp(f));
    atconfig_release_section(st.get(), &sec);
}

TEST(Atconfig, TypedReadsAndWritesThroughASectionHandle)
{
    TempDir dir;
    Store st(dir.write("c.conf", ""));
    atconfig_section_t sec = nullptr;
    Str path("A\\B"), s("s"), i("i"), b("b"), text("hello");
    // The 1 asks for missing sections to be made. On this empty file it makes both A and A\B,
    // which is why A can be opened further down with 0.
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, path.get(), 1, &sec));
    // The zero in the middle shows that the given length decides how much is stored and returned.
    // Handling that stopped at a zero byte would keep only the first of the three.
    const unsigned char bytes[] = {1, 0, 2};
    ASSERT_EQ(0, atconfig_set_value(st.get(), &sec, s.get(), ATCONFIG_VALUE_STRING, text.get(), 0));
    ASSERT_EQ(0, atconfig_set_value(st.get(), &sec, i.get(), ATCONFIG_VALUE_INTEGER,
                                    ATCONFIG_DWORD(-7), 0));
    ASSERT_EQ(0, atconfig_set_value(st.get(), &sec, b.get(), ATCONFIG_VALUE_BINARY, bytes, 3));
    Str got;
    int32_t n = 0;
    unsigned char *data = nullptr;
    int len = 0;
    EXPECT_EQ(
        0, atconfig_get_value(st.get(), &sec, s.get(), ATCONFIG_VALUE_STRING, got.get(), nullptr));
    EXPECT_EQ("hello", got.text());
    EXPECT_EQ(0, atconfig_get_value(st.get(), &sec, i.get(), ATCONFIG_VALUE_INTEGER, &n, nullptr));
    EXPECT_EQ(-7, n);
    EXPECT_EQ(0, atconfig_get_value(st.get(), &sec, b.get(), ATCONFIG_VALUE_BINARY, &data, &len));
    ASSERT_EQ(3, len);
    EXPECT_EQ(0, memcmp(bytes, data, 3));
    // Index 3 lies one past the reported length of 3. Reading it is allowed only because the store
    // adds that byte, which is not counted in len.
    EXPECT_EQ(0, data[3]) << "binary results carry a zero byte after the data";
    // The buffer of a binary read belongs to the caller and has to be freed with at_free.
    at_free(data);
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_set_value(st.get(), &sec, b.get(), ATCONFIG_VALUE_BINARY, bytes, 0));
    at_err_clear();

    Str ab("A\\B"), bname("B"), top("A");
    // Zero means that the section exists, the reverse of a truth value. Names are resolved from
    // the base given: B is not found from the root, but it is found when the base is A.
    EXPECT_EQ(0, atconfig_is_section_key_exists(st.get(), nullptr, ab.get()));
    EXPECT_NE(0, atconfig_is_section_key_exists(st.get(), nullptr, bname.get()));
    atconfig_section_t a = nullptr;
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, top.get(), 0, &a));
    EXPECT_EQ(0, atconfig_is_section_key_exists(st.get(), &a, bname.get()));
    atconfig_release_section(st.get(), &a);
    atconfig_release_section(st.get(), &sec);
}

TEST(Atconfig, PathRulesOfSectionLookups)
{
    TempDir dir;
    Store st(dir.write("c.conf", "[A]\n[A\\B]\n"));
    atconfig_section_t sec = nullptr;
    Str rooted("\\A"), empty(""), missing("A\\C\\D"), trailing("A\\B\\");
    at_err_clear();
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              atconfig_get_section(st.get(), nullptr, rooted.get(), 0, &sec));
    EXPECT_TRUE(err_has("Subsection search can't be started with /"));
    // An empty path is refused even with the create flag set, so it cannot make a section without
    // a name.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_get_section(st.get(), nullptr, empty.get(), 1, &sec));
    EXPECT_TRUE(err_has("Section not found"));
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND,
              atconfig_traverse_sections(st.get(), nullptr, missing.get(), 0, &sec));
    EXPECT_EQ(nullptr, sec);
    EXPECT_EQ(0, atconfig_traverse_sections(st.get(), nullptr, trailing.get(), 0, &sec));
    EXPECT_NE(nullptr, sec);
    atconfig_release_section(st.get(), &sec);
    at_err_clear();
}

TEST(Atconfig, RemovalOfSections)
{
    TempDir dir;
    std::string f =
        dir.write("c.conf", "[A]\n[A\\B]\n\"v\"=dword:00000001\n[C]\n\"w\"=dword:00000002\n");
    Store st(f);
    Str a("A"), c("C"), x("X"), ab("A\\B");
    at_err_clear();
    // The last argument permits removing subsections too. With 0, A is refused because it holds
    // A\B, and the file must stay byte for byte the same.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_remove_section(st.get(), nullptr, a.get(), 0));
    EXPECT_TRUE(err_has("Section has subsections, can't be removed"));
    EXPECT_EQ("[A]\n[A\\B]\n\"v\"=dword:00000001\n[C]\n\"w\"=dword:00000002\n", slurp(f));
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, atconfig_remove_section(st.get(), nullptr, x.get(), 1));
    // One name, not a path.
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, atconfig_remove_section(st.get(), nullptr, ab.get(), 1));
    at_err_clear();
    // C holds a value but no subsection, so 0 is enough: values do not block a removal.
    EXPECT_EQ(0, atconfig_remove_section(st.get(), nullptr, c.get(), 0));
    EXPECT_EQ("[A]\n[A\\B]\n\"v\"=dword:00000001\n", slurp(f));
    EXPECT_EQ(0, atconfig_remove_section(st.get(), nullptr, a.get(), 1));
    EXPECT_EQ("", slurp(f));
}

TEST(Atconfig, AHandleToARemovedSectionFailsAndFollowsItsRecreation)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[A]\n[A\\B]\n\"v\"=dword:00000001\n");
    Store st(f);
    atconfig_section_t held = nullptr, other = nullptr;
    Str ab("A\\B"), a("A"), b("B"), v("v");
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, ab.get(), 0, &held));
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, a.get(), 0, &other));
    // B is removed through its parent's handle, so held is not part of the call and still refers
    // to the section that is gone.
    ASSERT_EQ(0, atconfig_remove_section(st.get(), &other, b.get(), 1));

    int32_t n = 0;
    at_err_clear();
    // Writing through the stale handle fails and does not quietly bring the section back.
    EXPECT_EQ(
        QLNSAT_ERR_NOTFOUND,
        atconfig_set_value(st.get(), &held, v.get(), ATCONFIG_VALUE_INTEGER, ATCONFIG_DWORD(2), 0));
    at_err_clear();

    ASSERT_EQ(0, st.set_int("A\\B", "v", 3));
    // Operations take the address of a handle because they may replace it. This copy keeps the old
    // pointer for the comparison only; a copied handle is not updated when the original moves.
    void *before = held;
    EXPECT_EQ(0, atconfig_get_value(st.get(), &held, v.get(), ATCONFIG_VALUE_INTEGER, &n, nullptr));
    EXPECT_EQ(3, n);
    EXPECT_NE(before, held) << "the handle moves to the section made again";
    atconfig_release_section(st.get(), &held);
    atconfig_release_section(st.get(), &other);
}

TEST(Atconfig, EnumerationGoesInOrderToItsEndCode)
{
    TempDir dir;
    Store st(
        dir.write("c.conf", "[S]\n\"b\"=dword:1\n\"a\"=\"x\"\n\"c\"=hex:01\n[S\\Y]\n[S\\X]\n"));
    atconfig_section_t sec = nullptr;
    Str path("S");
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, path.get(), 0, &sec));
    std::vector<std::string> names;
    std::vector<int> types;
    Str name;
    int type = -1, rc, i = 0;
    // The index has to rise by one from 0. With three values, calls 0 to 2 succeed and call 3
    // returns the end code, which is kept in rc to tell a normal end from a failure.
    while ((rc = atconfig_enumerate_values(st.get(), &sec, i++, name.get(), &type)) == 0) {
        names.push_back(name.text());
        types.push_back(type);
    }
    EXPECT_EQ(QLNSAT_ERR_ENDOFDATA, rc);
    // The order is that of the file, not alphabetical. In the types below, the dword gives 1, the
    // text 0 and the hex value 2.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), names);
    EXPECT_EQ((std::vector<int>{1, 0, 2}), types);
    names.clear();
    i = 0;
    while ((rc = atconfig_enumerate_sections(st.get(), &sec, i++, name.get())) == 0)
        names.push_back(name.text());
    EXPECT_EQ(QLNSAT_ERR_ENDOFDATA, rc);
    EXPECT_EQ((std::vector<std::string>{"Y", "X"}), names);
    // Index 0 starts over.
    EXPECT_EQ(0, atconfig_enumerate_sections(st.get(), &sec, 0, name.get()));
    EXPECT_EQ("Y", name.text());
    at_err_clear();
    atconfig_release_section(st.get(), &sec);
}

TEST(Atconfig, RemovingTheValueAnEnumerationStandsOnLetsItGoOn)
{
    TempDir dir;
    Store st(dir.write("c.conf", "[S]\n\"a\"=dword:1\n\"b\"=dword:2\n\"c\"=dword:3\n"));
    atconfig_section_t sec = nullptr;
    Str path("S"), name, b("b");
    int type;
    ASSERT_EQ(0, atconfig_get_section(st.get(), nullptr, path.get(), 0, &sec));
    ASSERT_EQ(0, atconfig_enumerate_values(st.get(), &sec, 0, name.get(), &type));
    EXPECT_EQ("a", name.text());
    // b is the value the enumeration would give next. Once it is gone the list is a, c, so index 1
    // must give c and index 2 is already past the end.
    ASSERT_EQ(0, atconfig_remove_value(st.get(), &sec, b.get()));
    ASSERT_EQ(0, atconfig_enumerate_values(st.get(), &sec, 1, name.get(), &type));
    EXPECT_EQ("c", name.text());
    EXPECT_EQ(QLNSAT_ERR_ENDOFDATA,
              atconfig_enumerate_values(st.get(), &sec, 2, name.get(), &type));
    at_err_clear();
    atconfig_release_section(st.get(), &sec);
}

TEST(Atconfig, TwoStoresOnOneFileSeeEachOthersChangesWithinOneSecond)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Store a(f), b(f);
    std::string got;
    // The rounds follow each other quickly, so many commits fall within one second. A store that
    // compared only unadjusted whole-second file times would miss some of them and return the
    // value of an earlier round.
    for (int i = 0; i < 20; i++) {
        std::string v = std::to_string(i);
        ASSERT_EQ(0, a.set_string("S", "from_a", v));
        ASSERT_EQ(0, b.get_string("S", "from_a", &got));
        ASSERT_EQ(v, got) << "round " << i;
        ASSERT_EQ(0, b.set_string("S", "from_b", v));
        ASSERT_EQ(0, a.get_string("S", "from_b", &got));
        ASSERT_EQ(v, got) << "round " << i;
    }
    // A removal by one is a removal for the other.
    Str s("S"), from_a("from_a");
    atconfig_section_t sec = nullptr;
    ASSERT_EQ(0, atconfig_get_section(b.get(), nullptr, s.get(), 0, &sec));
    ASSERT_EQ(0, atconfig_remove_value(b.get(), &sec, from_a.get()));
    atconfig_release_section(b.get(), &sec);
    // Store a has read this section before, so the answer shows that it drops what it remembered
    // once the file has changed.
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, a.get_string("S", "from_a", &got));
    at_err_clear();
}

TEST(Atconfig, CommitsInOneSecondMoveTheModificationTimeForward)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Store st(f);
    struct stat before, after;
    ASSERT_EQ(0, st.set_int("S", "v", 0));
    ASSERT_EQ(0, stat(f.c_str(), &before));
    ASSERT_EQ(0, st.set_int("S", "v", 1));
    ASSERT_EQ(0, stat(f.c_str(), &after));
    // st_mtime counts whole seconds, and the two commits run back to back. The strict comparison
    // therefore needs the second commit to push the time on: if the first left 100, the second
    // must leave at least 101.
    EXPECT_GT(after.st_mtime, before.st_mtime);
#ifndef _WIN32  // Windows' stat has whole seconds only
    EXPECT_EQ(0, after.st_mtim.tv_nsec);
#endif
}

TEST(Atconfig, ACommitAfterTheFileWasDeletedWritesItAgain)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"v\"=dword:00000001\n");
    Store st(f);
    int32_t v;
    ASSERT_EQ(0, st.get_int("S", "v", &v));
    ASSERT_EQ(0, unlink(f.c_str()));
    // This read is answered from the tree in memory. The commit that follows writes that whole
    // tree, so v reappears in the new file beside w.
    ASSERT_EQ(0, st.get_int("S", "v", &v)) << "a missing file keeps the tree";
    ASSERT_EQ(0, st.set_int("S", "w", 2));
    // Read after the commit, however long it took; a file's time comes from the kernel's coarse
    // clock, which may stand a second ahead of time()'s reading.
    const time_t written = time(nullptr);
    EXPECT_EQ("[S]\n\"v\"=dword:00000001\n\"w\"=dword:00000002\n", slurp(f));
    struct stat sb;
    ASSERT_EQ(0, stat(f.c_str(), &sb));
    EXPECT_LE(sb.st_mtime, written + 1) << "a recreated file's time is not forced forward";
}

#ifndef _WIN32  // a child process examines the Unix record lock
// Whether another process finds the lock file locked.
bool locked_elsewhere(const std::string &lock)
{
    // A record lock belongs to a process, and F_GETLK does not report the caller's own locks, so
    // the question has to come from a child. Closing a descriptor of the lock file in the holding
    // process would also drop its lock.
    return at_test::run_in_child([&] {
               int fd = open(lock.c_str(), O_RDWR);
               struct flock l {};
               l.l_type = F_WRLCK;
               l.l_whence = SEEK_SET;
               // F_GETLK sets l_type to F_UNLCK when nothing stands in the way, and otherwise
               // describes the blocking lock. The zero l_len makes the query cover the file to its
               // end. A failed open also yields 0, which reads as not locked.
               return fd >= 0 && fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK ? 1 : 0;
           }) == 1;
}

TEST(Atconfig, TheSourceLockSpansTheOperationsInsideIt)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Store st(f);
    ASSERT_EQ(0, atconfig_lock_config(st.get()));
    EXPECT_TRUE(locked_elsewhere(f + ".lock"));
    ASSERT_EQ(0, st.set_int("S", "v", 1));
    int32_t v;
    ASSERT_EQ(0, st.get_int("S", "v", &v));
    EXPECT_TRUE(locked_elsewhere(f + ".lock")) << "an operation inside must not end the hold";
    ASSERT_EQ(0, atconfig_unlock_config(st.get()));
    EXPECT_FALSE(locked_elsewhere(f + ".lock"));
    at_err_clear();
    // One unlock ended the hold, so the operations inside left no extra hold behind. A further
    // unlock is refused because this store no longer owns the lock.
    EXPECT_EQ(QLNSAT_ERR_LOCKNOTOWNER, atconfig_unlock_config(st.get()));
    at_err_clear();
}
#endif

#ifndef AT_SINGLE_THREADED
// The stores of one process queue on a lock of their lock file's own, so a store of another file
// is not held up by the first one's hold (on Windows, whose stat has no inode, every lock file
// looked like one).
TEST(Atconfig, AHoldOnOneFileDoesNotHoldUpAStoreOfAnother)
{
    TempDir dir;
    std::string fa = dir.write("a.conf", ""), fb = dir.write("b.conf", "");
    Store a(fa), b(fb);
    ASSERT_EQ(0, atconfig_lock_config(a.get()));
    std::atomic<bool> done{false};
    std::thread other([&] {
        EXPECT_EQ(0, b.set_int("S", "v", 1));
        // The error stack belongs to the calling thread, so the clear at the end of the test would
        // not reach this one.
        at_err_clear();
        done = true;
    });
    // An EXPECT and not an ASSERT, so that a failure still goes on to the unlock and the join.
    // Returning early would destroy a thread that has not been joined, which ends the process.
    EXPECT_TRUE(at_test::eventually([&] { return done.load(); }))
        << "the other file's store waited for this hold";
    ASSERT_EQ(0, atconfig_unlock_config(a.get()));
    other.join();
    at_err_clear();
}

TEST(Atconfig, ThreadsSharingAStoreLoseNoValue)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Store st(f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run. st can be
        // taken by reference, since the threads are joined before it goes out of scope.
        threads.emplace_back([&st, t] {
            for (int i = 0; i < 50; i++)
                EXPECT_EQ(0, st.set_int("T" + std::to_string(t), "v" + std::to_string(i), i));
        });
    }
    for (auto &t : threads)
        t.join();
    // A newly opened store reads the file, so the 200 values (4 threads with 50 each) are checked
    // as committed and not as st holds them in memory.
    Store check(f);
    for (int t = 0; t < 4; t++) {
        for (int i = 0; i < 50; i++) {
            // The threads write 0 to 49, so -1 cannot be mistaken for a stored value, whereas a
            // start of 0 would look like a correct v0.
            int32_t v = -1;
            ASSERT_EQ(0, check.get_int("T" + std::to_string(t), "v" + std::to_string(i), &v));
            EXPECT_EQ(i, v);
        }
    }
}
#endif

}  // namespace
