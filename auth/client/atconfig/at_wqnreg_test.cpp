// The exported configuration functions: opening a store, keys by path with and without
// creation, typed values, enumeration to its end code, deletion, and the records failures leave.
#include "qlnsat_reg.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"

using atconfig_test::err_has;
using atconfig_test::slurp;
using at_test::TempDir;

namespace {

// Holds an open store for the length of a test. The destructor closes it even when a failed ASSERT
// leaves the test early, and the constructor cannot return a result, so the open's code is kept
// for rc(). Tests declare it after their TempDir: locals are destroyed in reverse order, so the
// store is closed before the directory object goes.
class Reg {
  public:
    explicit Reg(const std::string &path, int type = 2)
    {
        rc_ = _WQNRegOpen(path.c_str(), type, &reg_);
    }
    // After a failed open reg_ is null; closing null returns 0, as the first test checks, so no
    // test of rc_ is needed here.
    ~Reg() { _WQNRegClose(reg_); }
    qlnsat_reg_t get() const { return reg_; }
    int rc() const { return rc_; }

  private:
    qlnsat_reg_t reg_ = nullptr;
    int rc_ = -1;
};

TEST(WQNReg, OpeningAMissingOrBrokenFileFailsWithoutAHandle)
{
    TempDir dir;
    // Starts as a non-null dummy so that the null check after the failed open proves the function
    // wrote to the variable.
    qlnsat_reg_t reg = reinterpret_cast<qlnsat_reg_t>(1);
    EXPECT_EQ(2, _WQNRegOpen(dir.file("missing.conf").c_str(), 2, &reg));
    EXPECT_EQ(nullptr, reg);
    EXPECT_TRUE(err_has("Unable to initialize system key registry", 2));
    // The value line stands before any section header, so it belongs to no section. The short
    // number is not the problem: the enumeration test opens a file with dword:1 under [S]. A
    // broken file gives the same code 2 as a missing one.
    EXPECT_EQ(2, _WQNRegOpen(dir.write("bad.conf", "\"v\"=dword:1\n").c_str(), 2, &reg));
    EXPECT_EQ(nullptr, reg);
    // A null or empty path is an argument error and has its own code, distinct from the 2 of a
    // source that could not be opened.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegOpen(nullptr, 2, &reg));
    EXPECT_EQ(nullptr, reg);
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegOpen("", 2, &reg));
    EXPECT_EQ(nullptr, reg);
    EXPECT_EQ(0, _WQNRegClose(nullptr));
    // The error records outlive the test body, so they are emptied here to keep a later test from
    // matching them.
    at_err_clear();
}

TEST(WQNReg, ADirectoryCannotBeReadAndNothingIsCreatedBesideIt)
{
    TempDir dir;
    std::string d = dir.file("conf.d");
    ASSERT_TRUE(std::filesystem::create_directory(d));
    qlnsat_reg_t reg = reinterpret_cast<qlnsat_reg_t>(1);
    // Emptied first so that the record looked for below must come from this open.
    at_err_clear();
    EXPECT_EQ(2, _WQNRegOpen(d.c_str(), 2, &reg));
    EXPECT_EQ(nullptr, reg);
    EXPECT_TRUE(err_has("Configuration source is a directory", QLNSAT_ERR_READ));
    // The lock file is named after the source with ".lock" added; refusing a directory must not
    // leave one behind.
    EXPECT_FALSE(atconfig_test::exists(d + ".lock"));
    // The distance from the first entry to the end iterator is the number of entries, so 0 means
    // that nothing was made inside the directory either.
    EXPECT_EQ(0u, std::distance(std::filesystem::directory_iterator(d),
                                std::filesystem::directory_iterator()));
    at_err_clear();
}

#ifndef _WIN32  // on Windows the registry answers these types (RegOpen)
TEST(WQNReg, AnyBackEndTypeOpensTheFileOnUnix)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[Security\\Authentication]\n\"InstallDir\"=\"/opt/x\"\n");
    // Type 0 matches none of the ATCONFIG_TYPE_ values, yet the open has to succeed and read the
    // file.
    Reg reg(f, 0);
    ASSERT_EQ(0, reg.rc());
    qlnsat_reg_key_t key = nullptr;
    ASSERT_EQ(0,
              _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, "Security\\Authentication", 0, &key));
    char *text = nullptr;
    ASSERT_EQ(0, _WQNRegGetStringValue(reg.get(), key, "InstallDir", &text));
    EXPECT_STREQ("/opt/x", text);
    // The text is a block handed to the caller, who gives it back with at_free.
    at_free(text);
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), key));
    EXPECT_TRUE(atconfig_test::exists(f + ".lock"));
}
#endif

TEST(WQNReg, OpeningAnAbsentKeyCreatesItOnlyWhenAsked)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Reg reg(f);
    ASSERT_EQ(0, reg.rc());
    qlnsat_reg_key_t key = reinterpret_cast<qlnsat_reg_key_t>(1);
    // With the create flag at 0 the absent path fails, the dummy key is overwritten with null, and
    // the file stays empty.
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, "A\\B", 0, &key));
    EXPECT_EQ(nullptr, key);
    EXPECT_TRUE(err_has("Failed traverse sections", QLNSAT_ERR_NOTFOUND));
    EXPECT_EQ("", slurp(f));

    ASSERT_EQ(0, _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, "A\\B", 1, &key));
    EXPECT_NE(nullptr, key);
    // Creating A\B also writes the missing parent A, ahead of its child. The file is read while
    // the store is still open, so the change must already be on disk.
    EXPECT_EQ("[A]\n[A\\B]\n", slurp(f));
    // A null name gives 1, a code apart from "not found", and again resets the key. The A\B handle
    // held in this variable is not closed by hand; the store's close gives it back.
    EXPECT_EQ(1, _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, nullptr, 0, &key));
    EXPECT_EQ(nullptr, key);

    qlnsat_reg_key_t sub = nullptr;
    ASSERT_EQ(0, _WQNRegCreateKey(reg.get(), QLNSAT_REG_ROOT_KEY, "A\\C", &sub));
    qlnsat_reg_key_t deeper = nullptr;
    // The name is taken relative to the key passed in: D below A\C becomes the section A\C\D.
    ASSERT_EQ(0, _WQNRegCreateKey(reg.get(), sub, "D", &deeper));
    EXPECT_EQ("[A]\n[A\\B]\n[A\\C]\n[A\\C\\D]\n", slurp(f));
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), deeper));
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), sub));
    // The root key is a constant that no call opened, and closing it is still accepted.
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), QLNSAT_REG_ROOT_KEY));
    at_err_clear();
}

TEST(WQNReg, ValuesOfEachTypeRoundTrip)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "");
    Reg reg(f);
    qlnsat_reg_key_t key = nullptr;
    ASSERT_EQ(0, _WQNRegCreateKey(reg.get(), QLNSAT_REG_ROOT_KEY, "S", &key));
    ASSERT_EQ(0, _WQNRegSetStringValue(reg.get(), key, "s", "text"));
    ASSERT_EQ(0, _WQNRegSetStringValue(reg.get(), key, "empty", ""));
    ASSERT_EQ(0, _WQNRegSetIntegerValue(reg.get(), key, "i", 31));
    const unsigned char bytes[] = {0x0a, 0xff, 0x00};
    ASSERT_EQ(0, _WQNRegSetBinaryValue(reg.get(), key, "b", bytes, 3));
    // Values appear in the order they were set. 31 is 0x1f, padded to eight hex digits; bytes are
    // two lowercase digits each, separated by commas.
    EXPECT_EQ("[S]\n\"s\"=\"text\"\n\"empty\"=\"\"\n\"i\"=dword:0000001f\n\"b\"=hex:0a,ff,00\n",
              slurp(f));

    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(0, _WQNRegGetStringValue(reg.get(), key, "empty", &text));
    EXPECT_EQ(nullptr, text) << "an empty text comes back as no text";
    ASSERT_EQ(0, _WQNRegGetStringValue(reg.get(), key, "s", &text));
    EXPECT_STREQ("text", text);
    at_free(text);
    int32_t i = 0;
    ASSERT_EQ(0, _WQNRegGetIntegerValue(reg.get(), key, "i", &i));
    EXPECT_EQ(31, i);
    unsigned char *data = nullptr;
    int len = 0;
    ASSERT_EQ(0, _WQNRegGetBinaryValue(reg.get(), key, "b", &data, &len));
    ASSERT_EQ(3, len);
    EXPECT_EQ(0, memcmp(bytes, data, 3));
    // One zero byte follows the data and is not counted: the length is 3, so index 3 is that extra
    // byte. The data itself ends in 0x00, so the length has to come from len and not from a search
    // for zero.
    EXPECT_EQ(0, data[3]);
    at_free(data);

    text = reinterpret_cast<char *>(1);
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, _WQNRegGetStringValue(reg.get(), key, "nope", &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_TRUE(err_has("Failed to get string value", QLNSAT_ERR_NOTFOUND));
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, _WQNRegGetBinaryValue(reg.get(), key, "nope", &data, &len));
    EXPECT_TRUE(err_has("Failed to get binary value", QLNSAT_ERR_NOTFOUND));

    // Refused input: a line break in a text, a quote in a name, zero bytes of data, and a value
    // directly in the root. The first two would break the quoted, one-line form in which the file
    // keeps a value.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegSetStringValue(reg.get(), key, "s", "two\nlines"));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegSetIntegerValue(reg.get(), key, "a\"b", 1));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegSetBinaryValue(reg.get(), key, "b", bytes, 0));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
              _WQNRegSetIntegerValue(reg.get(), QLNSAT_REG_ROOT_KEY, "in_root", 1));
    // A null name is reported as NOMEM, not INVALIDARG; callers that tell the codes apart depend
    // on this.
    EXPECT_EQ(QLNSAT_ERR_NOMEM, _WQNRegSetIntegerValue(reg.get(), key, nullptr, 1));
    // Same text as after the successful writes, so none of the refused calls changed the file.
    EXPECT_EQ("[S]\n\"s\"=\"text\"\n\"empty\"=\"\"\n\"i\"=dword:0000001f\n\"b\"=hex:0a,ff,00\n",
              slurp(f));
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), key));
    at_err_clear();
}

TEST(WQNReg, EnumerationEndsWithItsCode)
{
    TempDir dir;
    Reg reg(dir.write("c.conf", "[S]\n\"a\"=dword:1\n\"b\"=\"x\"\n[S\\T]\n[S\\U]\n"));
    qlnsat_reg_key_t key = nullptr;
    ASSERT_EQ(0, _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, "S", 0, &key));
    std::vector<std::string> values;
    std::vector<int> types;
    char *name = nullptr;
    int type = -1, rc, i = 0;
    // Index 0 starts the walk and higher ones continue it, so the calls must run in sequence. The
    // failing call that ends the loop sets name to null, so there is nothing to free after it.
    while ((rc = _WQNRegEnumerateValues(reg.get(), key, i++, &name, &type)) == 0) {
        values.push_back(name);
        types.push_back(type);
        at_free(name);
    }
    EXPECT_EQ(QLNSAT_ERR_ENDOFDATA, rc);
    EXPECT_EQ(nullptr, name);
    EXPECT_TRUE(err_has("Failed to enumerate values", QLNSAT_ERR_ENDOFDATA));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), values);
    EXPECT_EQ((std::vector<int>{QLNSAT_REG_INTEGER, QLNSAT_REG_STRING}), types);

    std::vector<std::string> sections;
    i = 0;
    while ((rc = _WQNRegEnumerateSections(reg.get(), key, i++, &name)) == 0) {
        sections.push_back(name);
        at_free(name);
    }
    EXPECT_EQ(QLNSAT_ERR_ENDOFDATA, rc);
    EXPECT_TRUE(err_has("Failed to enumerate sections", QLNSAT_ERR_ENDOFDATA));
    // Names come back as the last path part, T and not S\T.
    EXPECT_EQ((std::vector<std::string>{"T", "U"}), sections);

    // From the root key.
    ASSERT_EQ(0, _WQNRegEnumerateSections(reg.get(), QLNSAT_REG_ROOT_KEY, 0, &name));
    EXPECT_STREQ("S", name);
    at_free(name);
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), key));
    at_err_clear();
}

TEST(WQNReg, DeletingKeysAndValues)
{
    TempDir dir;
    std::string f = dir.write("c.conf", "[S]\n\"a\"=dword:00000001\n[S\\T]\n[S\\T\\U]\n");
    Reg reg(f);
    qlnsat_reg_key_t key = nullptr;
    ASSERT_EQ(0, _WQNRegOpenKey(reg.get(), QLNSAT_REG_ROOT_KEY, "S", 0, &key));
    // T still holds U, so deleting it without the recursive flag is refused.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegDeleteKey(reg.get(), key, "T", 0));
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, _WQNRegDeleteValue(reg.get(), key, "nope"));
    ASSERT_EQ(0, _WQNRegDeleteValue(reg.get(), key, "a"));
    EXPECT_EQ("[S]\n[S\\T]\n[S\\T\\U]\n", slurp(f));
    // With the flag set, T and the section S\T\U below it go together.
    ASSERT_EQ(0, _WQNRegDeleteKey(reg.get(), key, "T", 1));
    EXPECT_EQ("[S]\n", slurp(f));
    // S has no subsections left, so flag 0 is enough, even though a key to S is still open.
    ASSERT_EQ(0, _WQNRegDeleteKey(reg.get(), QLNSAT_REG_ROOT_KEY, "S", 0));
    EXPECT_EQ("", slurp(f));
    // The key of the removed section now fails.
    int32_t v;
    EXPECT_EQ(QLNSAT_ERR_NOTFOUND, _WQNRegGetIntegerValue(reg.get(), key, "a", &v));
    // A key whose section is gone still has to be closed, and that succeeds.
    EXPECT_EQ(0, _WQNRegCloseKey(reg.get(), key));
    at_err_clear();
}

TEST(WQNReg, ClosingTheStoreGivesBackKeysLeftOpen)
{
    // The sanitizer build checks that nothing of the keys is left.
    TempDir dir;
    qlnsat_reg_t reg = nullptr;
    ASSERT_EQ(0, _WQNRegOpen(dir.write("c.conf", "[A]\n[B]\n").c_str(), 2, &reg));
    qlnsat_reg_key_t a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(0, _WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, "A", 0, &a));
    ASSERT_EQ(0, _WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, "B", 0, &b));
    // C is created below A, so the store is closed with a parent and its child both open, while B
    // has already been given back and must not be released again.
    ASSERT_EQ(0, _WQNRegOpenKey(reg, a, "C", 1, &c));
    ASSERT_EQ(0, _WQNRegCloseKey(reg, b));
    EXPECT_EQ(0, _WQNRegClose(reg));
}

TEST(WQNReg, AFailedCloseOfAKeyIsReportedToTheLog)
{
    // Emptied first so that the name found below was logged by this call.
    at_test::clear_log();
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, _WQNRegCloseKey(nullptr, nullptr));
    EXPECT_EQ(0, at_err_count()) << "the report empties the stack";
    EXPECT_NE(std::string::npos, at_test::log_text().find("_WQNRegCloseKey"));
}

}  // namespace
