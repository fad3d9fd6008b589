// The per-thread error stack: failures pushed by nested calls come out in one report, innermost
// first, in the log's frame format, followed by OpenSSL's own queue; the report empties both.
#include "client/common/at_error.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_log_capture.h"

namespace {

// A failure three levels down, passed on by each caller with its own record, as the library's
// modules do.
int innermost()
{
    // The macro returns the reason it records, so pushing and failing are one statement.
    // AT_ERR_SOURCE is not defined here, so the record carries this file's own name, which the
    // first test looks for.
    return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOTFOUND, "lock file missing");
}

int middle()
{
    // The code is passed on unchanged; the extra record adds just this caller's library number and
    // name.
    int rc = innermost();
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_CONFIG, 0, rc, "atconfig_refresh");
    return rc;
}

int exported_call()
{
    // Without this, records left by an earlier call on the thread would appear as the first frames
    // of this call's report.
    at_err_clear();
    int rc = middle();
    if (rc != 0) {
        AT_ERR_PUT(AT_LIB_API, 210, rc, "qlnsAtSomething");
        utils_report_sslerr1(1);
        at_err_clear();
    }
    return rc;
}

// The captured messages in log order, without their levels. Each logging call is one element, so
// tests can address lines by their distance from a frame's heading.
std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const auto &l : at_test::log_lines())
        out.push_back(l.text);
    return out;
}

int count_of(const std::vector<std::string> &v, const std::string &s)
{
    int n = 0;
    for (const auto &t : v)
        n += t == s;
    return n;
}

// Position of the first exact match, or -1, which the tests use to show that a line is absent.
int index_of(const std::vector<std::string> &v, const std::string &s)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == s)
            return static_cast<int>(i);
    return -1;
}

// The error stack belongs to the thread and outlives a single test, so it is emptied on both sides
// of each one. The log is cleared after the stack, so each test starts with no captured lines.
class AtError : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_err_clear();
        at_test::clear_log();
    }
    void TearDown() override { at_err_clear(); }
};

TEST_F(AtError, NestedFailuresAreReportedOnceInnermostFirst)
{
    EXPECT_EQ(exported_call(), QLNSAT_ERR_NOTFOUND);

    std::vector<std::string> t = texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "\tERROR STACK REPORT BEGIN\n");
    EXPECT_EQ(t.back(), "\tERROR STACK REPORT END\n");
    EXPECT_EQ(count_of(t, "\tERROR STACK REPORT BEGIN\n"), 1);
    EXPECT_EQ(count_of(t, "\tERROR STACK REPORT END\n"), 1);

    int f0 = index_of(t, "\n\tFrame :0\n");
    int f1 = index_of(t, "\n\tFrame :1\n");
    int f2 = index_of(t, "\n\tFrame :2\n");
    ASSERT_GE(f0, 0);
    ASSERT_GT(f1, f0);
    ASSERT_GT(f2, f1);
    // Three pushes give frames 0 to 2; a fourth would mean a stray record or an entry in OpenSSL's
    // queue.
    EXPECT_EQ(index_of(t, "\n\tFrame :3\n"), -1);
    EXPECT_EQ(t[f0 + 1], "\tError Code - ModuleID: 12\n ");
    EXPECT_EQ(t[f0 + 2], "\tError Code - FuncID: 0\n ");
    EXPECT_EQ(t[f0 + 3], "\tError Code - Reason: 24598\n ");
    EXPECT_EQ(t[f0 + 4], "\tError Code - FATAL: 0\n ");
    EXPECT_EQ(t[f0 + 6], "\tFile: at_error_test.cpp\n ");
    EXPECT_EQ(t[f0 + 8], "\tError data: lock file missing\n");
    EXPECT_EQ(t[f1 + 1], "\tError Code - ModuleID: 3\n ");
    EXPECT_EQ(t[f1 + 8], "\tError data: atconfig_refresh\n");
    EXPECT_EQ(t[f2 + 1], "\tError Code - ModuleID: 11\n ");
    EXPECT_EQ(t[f2 + 2], "\tError Code - FuncID: 210\n ");
    EXPECT_EQ(t[f2 + 8], "\tError data: qlnsAtSomething\n");
    for (const auto &l : at_test::log_lines())
        EXPECT_EQ(l.level, 1) << l.text;

    // The report emptied the stack: a second report writes nothing.
    EXPECT_EQ(at_err_count(), 0);
    at_test::clear_log();
    EXPECT_EQ(utils_report_sslerr1(1), 0);
    EXPECT_TRUE(at_test::log_lines().empty());
}

// The check for two empty queues comes before the BEGIN line, so not even the enclosing lines are
// logged, with either flag.
TEST_F(AtError, ReportOfAnEmptyStackWritesNothing)
{
    EXPECT_EQ(utils_report_sslerr1(1), 0);
    EXPECT_EQ(utils_report_sslerr(), 0);
    EXPECT_TRUE(at_test::log_lines().empty());
}

// Packing keeps 0x8002 & 0xFFF = 2, and the report puts the family bits back, giving 0x6002 =
// 24578. The stored record still holds 0x8002.
TEST_F(AtError, ReasonKeepsOnlyItsLowTwelveBitsInTheReport)
{
    // The caller gets the full code back; the report shows it folded into the 0x6000 family.
    EXPECT_EQ(AT_ERR_PUT(AT_LIB_API, 0, QLNSAT_ERR_PROFILEUSER, "failed to get userid"), 0x8002);
    EXPECT_EQ(at_err_get(0)->reason, 0x8002);
    utils_report_sslerr1(1);
    std::vector<std::string> t = texts();
    EXPECT_EQ(count_of(t, "\tError Code - Reason: 24578\n "), 1);  // 0x6002
}

TEST_F(AtError, UnsplitReportShowsThePackedCode)
{
    AT_ERR_PUT(AT_LIB_UTILS, 5, QLNSAT_ERR_LOCKBUSY, "Lock already locked");
    utils_report_sslerr();
    std::vector<std::string> t = texts();
    // 201326592 + 20480 + 770 = 201347842. The reason contributes its low 12 bits alone, so its
    // family bits are missing from the number.
    const int packed = (12 << 24) | (5 << 12) | 0x302;
    EXPECT_EQ(count_of(t, "\tError Code : " + std::to_string(packed) + "\n "), 1);
    EXPECT_EQ(index_of(t, "\tError Code - ModuleID: 12\n "), -1);
}

// The report prints the masked bit itself rather than 0 or 1, hence 64.
TEST_F(AtError, FatalBitIsShownAsSixtyFour)
{
    AT_ERR_PUT(AT_LIB_API, 0, QLNSAT_ERR_NOTSUPERUSER, "not root");  // 0x6041 has bit 0x40
    utils_report_sslerr1(1);
    EXPECT_EQ(count_of(texts(), "\tError Code - FATAL: 64\n "), 1);
}

TEST_F(AtError, OpenSslQueueEntriesFollowTheLibraryRecordsAndAreEmptied)
{
    AT_ERR_PUT(AT_LIB_CREDMGR, 503, QLNSAT_ERR_FILEOPEN, "Unable to open file");
    // The failed open leaves its detail in OpenSSL's queue. One failure may queue several entries,
    // so the frame count below is given as a minimum.
    BIO *b = BIO_new_file("/nonexistent-dir/none.pem", "r");
    ASSERT_EQ(b, nullptr);
    ASSERT_NE(ERR_peek_error(), 0UL);

    int frames = utils_report_sslerr1(1);
    EXPECT_GE(frames, 2);
    std::vector<std::string> t = texts();
    int own = index_of(t, "\tError data: Unable to open file\n");
    int ssl = -1;
    // Searches by prefix, because the library number that ends the line is OpenSSL's own, and
    // keeps the first hit.
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].rfind("\tError Code - OpenSSL Library:", 0) == 0 && ssl < 0)
            ssl = static_cast<int>(i);
    ASSERT_GE(own, 0);
    EXPECT_GT(ssl, own);
    EXPECT_EQ(ERR_peek_error(), 0UL);
    EXPECT_EQ(at_err_count(), 0);
}

TEST_F(AtError, ClearEmptiesTheStackAndOpenSslQueue)
{
    AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    // Puts an entry straight into OpenSSL's queue, so that both queues have something to lose.
    ERR_raise(ERR_LIB_SYS, 2);
    at_err_clear();
    EXPECT_EQ(at_err_count(), 0);
    EXPECT_EQ(ERR_peek_error(), 0UL);
    // A return of 0 requires both queues to be empty, so this confirms the two checks above.
    EXPECT_EQ(utils_report_sslerr1(1), 0);
    EXPECT_TRUE(at_test::log_lines().empty());
}

TEST_F(AtError, RecordsBelongToTheirThread)
{
    AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "main thread");
    // Starting at -1 shows that the thread really stored its zeros. They are read after the join,
    // so there is no race.
    int other_count = -1;
    int other_frames = -1;
    std::thread t([&] {
        other_count = at_err_count();
        other_frames = utils_report_sslerr1(1);
    });
    t.join();
    EXPECT_EQ(other_count, 0);
    EXPECT_EQ(other_frames, 0);
    // The other thread's report ended by clearing its own stack, which must leave this record in
    // place.
    EXPECT_EQ(at_err_count(), 1);
}

// The function number doubles as the push number. Of 20 pushes, 0 to 3 are overwritten, so index 0
// holds 4, index 15 holds 19, and index 16 is out of range.
TEST_F(AtError, FullStackDropsTheOldestRecords)
{
    for (int i = 0; i < AT_ERR_STACK_MAX + 4; ++i)
        at_err_put(AT_LIB_UTILS, i, QLNSAT_ERR_INVALIDARG, "f", i, "t");
    ASSERT_EQ(at_err_count(), AT_ERR_STACK_MAX);
    EXPECT_EQ(at_err_get(0)->func, 4);
    EXPECT_EQ(at_err_get(AT_ERR_STACK_MAX - 1)->func, AT_ERR_STACK_MAX + 3);
    EXPECT_EQ(at_err_get(AT_ERR_STACK_MAX), nullptr);
}

TEST_F(AtError, LongTextsAreCutAndMissingOnesLeftOut)
{
    std::string longtext(1000, 'x');
    at_err_put(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, nullptr, 7, longtext.c_str());
    at_err_put(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "src", 8, nullptr);
    // 255 characters remain because the last of the 256 bytes is the terminator. This has to be
    // read before the report, which empties the stack.
    EXPECT_EQ(std::string(at_err_get(0)->text), std::string(AT_ERR_TEXT_MAX - 1, 'x'));
    utils_report_sslerr1(1);
    std::vector<std::string> t = texts();
    EXPECT_EQ(count_of(t, "\tFile: src\n "), 1);
    int data_lines = 0;
    for (const auto &s : t)
        data_lines += s.rfind("\tError data:", 0) == 0;
    EXPECT_EQ(data_lines, 1);  // the record without text has none, nor a File line
    int file_lines = 0;
    for (const auto &s : t)
        file_lines += s.rfind("\tFile:", 0) == 0;
    EXPECT_EQ(file_lines, 1);
}

}  // namespace
