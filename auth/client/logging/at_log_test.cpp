// The library log: the header and line format, message composition (every conversion takes the
// argument of its type), levels, the callback mode, rotation through the ring of old files,
// the attributes from the environment and the configuration, and lines of concurrent threads.
#include "client/logging/at_log.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/logging/at_log_format.h"

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_error.h"
#include "client/common/at_test_support.h"

using at_test::TempDir;
using atconfig_test::Store;

namespace {

// Column line at the top of a new log. The tests compare it byte for byte, so a change to the
// log's header text has to be made here as well.
const char kHeader1[] =
    "Local TimeStamp     :eID ,oID,sequenceNum,PID,TID,context,who,severity: message";
// The second header line is exactly 79 dashes, as long as the column line above it.
const std::string kHeader2(79, '-');

// A final newline adds no empty element, because getline stops at end of file. An empty string at
// the end of the result therefore means the file really holds a blank line. A file that cannot be
// opened gives an empty vector, so callers check the size before indexing.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The thread's id as the log knows it (a line prints its low 32 bits): the system's thread id
// on Windows.
unsigned long this_tid()
{
#ifdef AT_SINGLE_THREADED
    // Without threads the log prints a constant id, and the expected pattern has to use the same
    // one.
    return 1;
#elif defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<unsigned long>(pthread_self());
#endif
}

// The line pattern with the sequence number, level and message given.
std::regex line_pattern(int seq, int level, const std::string &message)
{
    std::string escaped;
    // Messages such as "f.c(12)" hold characters with a meaning in a regular expression. Each gets
    // a backslash so that it matches only itself.
    for (char c : message) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    // Meant for regex_match, which must cover the whole line, so stray bytes before or after the
    // fields fail the test. The cast to unsigned keeps the low 32 bits of the thread id, the part
    // that a line prints.
    return std::regex("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}:50826,18," +
                      std::to_string(seq) + "," + std::to_string(getpid()) + "," +
                      std::to_string(static_cast<unsigned>(this_tid())) + ",debug,KQR2," + std::to_string(level) +
                      ": " + escaped);
}

// The attribute borrows both pointers, and the const_casts only satisfy the struct's non-const
// fields. The strings must outlive the call that receives the attribute, which holds for a c_str()
// of a local string.
qlnsat_log_attrib_t text_attr(const char *name, const char *value)
{
    qlnsat_log_attrib_t a{};
    a.name = const_cast<char *>(name);
    a.type = QLNSAT_LOG_ATTR_TEXT;
    a.value.text = const_cast<char *>(value);
    return a;
}

// The type is a parameter so that tests can also pass the long type, or an invalid one such as 9,
// and see how the log treats it.
qlnsat_log_attrib_t int_attr(const char *name, intptr_t value, int type = QLNSAT_LOG_ATTR_INT)
{
    qlnsat_log_attrib_t a{};
    a.name = const_cast<char *>(name);
    a.type = type;
    a.value.number = value;
    return a;
}

// Messages received by the callback.
std::vector<qlnsat_log_event_t> g_events;
// Text of each message, copied while the callback runs, so a test can read it later without
// relying on the event's own storage still being there.
std::vector<std::string> g_messages;
// What record_event returns to the log. A test sets it to a value such as 42 to see that
// kqrlog_msg hands the callback's result back to its caller.
int g_callback_result = 0;

int record_event(qlnsat_log_event_t *e)
{
    g_events.push_back(*e);
    g_messages.emplace_back(e->message);
    return g_callback_result;
}

// Gives each test a fresh log context, at level 0 and without a file or callback, and ends it
// afterwards. The recording globals outlive a test, so SetUp clears them too. A test that calls
// LOGFINI and LOGINIT itself must fetch ctx_ again before using it.
class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LOGINIT(), 0);
        ctx_ = at_log_get_context();
        ASSERT_NE(ctx_, nullptr);
        g_events.clear();
        g_messages.clear();
        g_callback_result = 0;
    }
    void TearDown() override { LOGFINI(); }

    // The vector is taken by value, so whatever set_log_attribs writes back into the attributes
    // lands in this copy and is lost. A test that wants to see the corrected value calls
    // set_log_attribs directly with its own array.
    int set(std::vector<qlnsat_log_attrib_t> attrs, qlnsat_log_callback_t cb = nullptr,
            atconfig_t *config = nullptr, int persist = 0)
    {
        return set_log_attribs(nullptr, config, attrs.data(), static_cast<int>(attrs.size()), cb,
                               persist);
    }
    // The name comes before the level because the list stops at its first error: if the file
    // cannot be opened, the level stays as it was. The ASSERT leaves only this helper on failure,
    // and the calling test goes on.
    void to_file(const std::string &path, int level = 4)
    {
        ASSERT_EQ(set({text_attr("LogFileName", path.c_str()), int_attr("LogLevel", level)}), 0);
    }
    // The function travels as a separate argument, and the SetCallBack attribute tells the log to
    // take it. Its number, 0 here, is not the callback.
    void to_callback(int level = 4)
    {
        ASSERT_EQ(set({int_attr("SetCallBack", 0), int_attr("LogLevel", level)}, record_event), 0);
    }

    at_log_context_t *ctx_ = nullptr;
    TempDir dir_;
};

// A message above the current level returns 0 like a written one but takes no sequence number:
// with level 3, the level 4 message is dropped and the next line carries number 1, not 2. Four
// lines are expected, two of header and two of messages.
TEST_F(Log, FileStartsWithTheHeaderAndLinesCarryTheFields)
{
    std::string path = dir_.file("qlnsat.log");
    to_file(path, 3);
    EXPECT_EQ(kqrlog_msg(3, "Initializing AT "), 0);
    EXPECT_EQ(kqrlog_msg(4, "not at this level"), 0);
    EXPECT_EQ(kqrlog_msg(1, "rc = %d", 5), 0);
    std::vector<std::string> lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kHeader1);
    EXPECT_EQ(lines[1], kHeader2);
    EXPECT_TRUE(std::regex_match(lines[2], line_pattern(0, 3, "Initializing AT "))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], line_pattern(1, 1, "rc = 5"))) << lines[3];
#ifndef _WIN32  // Windows files have no mode bits of their own to check
    // The log may hold sensitive text, so only the owner may read or write the file.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// The message's own newline is kept and the line's newline follows it, which leaves a blank fourth
// line. Formats with conversions behave differently: there a final newline is dropped.
TEST_F(Log, FormatWithoutConversionsKeepsItsNewlines)
{
    std::string path = dir_.file("f.log");
    to_file(path);
    kqrlog_msg(3, "Attempting gethostbyname\n");
    std::vector<std::string> lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[2], line_pattern(0, 3, "Attempting gethostbyname")));
    EXPECT_EQ(lines[3], "");
}

// Each row holds a closure rather than a format and values, because the types of variadic
// arguments are fixed where the call is written and a table of values could not carry them.
struct ComposeRow {
    const char *name;
    std::function<int()> log;  // logs one message at level 3
    const char *expected;
};

// Many rows put a second conversion after the one under test, so an argument of the wrong size or
// count shows up as a wrong second value. In "(%P|%t) ... %s(%d)" the unknown conversions take
// nothing, so %s still gets "f.c". "%*d|%s" takes 5 as the width, 42 as the number and then "w".
// "%ul" ends at the u, so 7 prints as "7l".
TEST_F(Log, ConversionsTakeTheArgumentsOfTheirTypes)
{
    // Target of the %n row. The conversion must take its pointer, or the following %s would read
    // it as text, yet write nothing through it, so the value is still 77 at the end.
    int untouched = 77;
    const ComposeRow rows[] = {
        {"unknown prefix and final newline vanish",
         [] {
             return kqrlog_msg(3, "(%P|%t) Unable to lock pthread mutex in %s(%d). rc = %d, errno : %d\n",
                               "f.c", 12, 5, 11);
         },
         "Unable to lock pthread mutex in f.c(12). rc = 5, errno : 11"},
        {"brackets around known conversions stay",
         [] { return kqrlog_msg(3, "handle : broker type is (%x|%d) \n", 10, 10); },
         "handle : broker type is (a|10) "},
        {"width and flags are printed and take their argument",
         [] { return kqrlog_msg(3, "%08x then %s", 0x1f, "text"); }, "0000001f then text"},
#ifdef _WIN32  // long has 32 bits there, and the C runtime prints a pointer in 16 digits
        {"long before a text", [] { return kqrlog_msg(3, "%ld and %s", 2147483647L, "x"); },
         "2147483647 and x"},
        {"pointer before a text", [] { return kqrlog_msg(3, "%p %s", (void *)0x10, "ok"); },
         "0000000000000010 ok"},
#else
        {"long before a text", [] { return kqrlog_msg(3, "%ld and %s", 1234567890123L, "x"); },
         "1234567890123 and x"},
        {"pointer before a text", [] { return kqrlog_msg(3, "%p %s", (void *)0x10, "ok"); },
         "0x10 ok"},
#endif
        {"star width", [] { return kqrlog_msg(3, "%*d|%s", 5, 42, "w"); }, "   42|w"},
        {"star precision", [] { return kqrlog_msg(3, "%.*s|%d", 2, "abcdef", 9); }, "ab|9"},
        {"precision", [] { return kqrlog_msg(3, "%.3s", "abcdef"); }, "abc"},
        {"null text", [] { return kqrlog_msg(3, "[%s] %d", (const char *)nullptr, 4); },
         "[<null>] 4"},
        {"empty text", [] { return kqrlog_msg(3, "[%s]", ""); }, "[<null>]"},
        {"characters", [] { return kqrlog_msg(3, "%c%c", 'o', 'k'); }, "ok"},
        {"unsigned", [] { return kqrlog_msg(3, "%u", 4000000000u); }, "4000000000"},
        {"unsigned then a letter l", [] { return kqrlog_msg(3, "%ul", 7u); }, "7l"},
        {"size", [] { return kqrlog_msg(3, "%zu of %lld", (size_t)9, 10LL); }, "9 of 10"},
        {"double", [] { return kqrlog_msg(3, "%5.1f", 3.14159); }, "  3.1"},
        {"percent sign", [] { return kqrlog_msg(3, "100%% sure %d", 1); }, "100% sure 1"},
        {"lone percent at the end", [] { return kqrlog_msg(3, "trailing %"); }, "trailing "},
        {"plain integers at their limits",
         [] { return kqrlog_msg(3, "%d %i %u %d", INT_MIN, INT_MAX, UINT_MAX, 0); },
         "-2147483648 2147483647 4294967295 0"},
        {"plain text beside a sized one",
         [] { return kqrlog_msg(3, "%s/%5s/%-3d|", "a", "b", -7); }, "a/    b/-7 |"},
        {"store conversion stores nothing",
         [&] { return kqrlog_msg(3, "%n%s", &untouched, "safe"); }, "safe"},
    };
    // Through the callback the composed text arrives alone, without time, sequence number or
    // header, and can be compared exactly.
    to_callback();
    for (const ComposeRow &r : rows) {
        SCOPED_TRACE(r.name);
        g_messages.clear();
        EXPECT_EQ(r.log(), 0);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], r.expected);
    }
    EXPECT_EQ(untouched, 77);
}

std::string repeat(const char *piece, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += piece;
    return s;
}

int log_ints(const std::string &format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = qlnsAtLogList(at_log_get_context(), 3, format.c_str(), ap);
    va_end(ap);
    return rc;
}

// Conversions are counted whether or not they take an argument, so twenty %P are refused just as
// twenty %d are. A refused message leaves no trace in the file: of the four calls only the one
// with nineteen conversions adds a line.
TEST_F(Log, TwentiethConversionRefusesTheMessage)
{
    std::string path = dir_.file("f.log");
    to_file(path);
    EXPECT_EQ(log_ints(repeat("%d ", 19), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19),
              0);
    EXPECT_EQ(log_ints(repeat("%d ", 20), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20),
              0x6002);
    EXPECT_EQ(log_ints(repeat("%P", 20)), 0x6002);
    EXPECT_EQ(kqrlog_msg(3, "%2$s %1$s", "a", "b"), 0x6002);  // positional arguments
    std::vector<std::string> lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);  // header and the one accepted line
    EXPECT_NE(lines[2].find(": 1 2 3"), std::string::npos);
}

TEST_F(Log, AMessageIsCutAtItsBoundAndNoFieldIsPaddedPastIt)
{
    const std::string mark = AT_LOG_CUT_MARK;
    // Three times the bound, so the argument alone overflows the message, whatever text surrounds
    // it.
    const std::string long_text(3 * AT_LOG_MAX_MESSAGE, 'a');
    const std::string long_format = std::string(2 * AT_LOG_MAX_MESSAGE, 'f');
    struct Row {
        const char *name;
        std::function<int()> log;
        std::string head; // what the message starts with
    };
    // Each row passes the bound by another route: padding, zeros from a precision, argument text
    // or the format's own text. A negative star width means left alignment, so the digit comes
    // first and the blanks after it.
    const Row rows[] = {
        {"huge width", [] { return kqrlog_msg(3, "%2000000000d", 5); }, std::string(100, ' ')},
        {"huge star width", [] { return kqrlog_msg(3, "x%*d", 2000000000, 5); }, "x    "},
        {"huge negative star width", [] { return kqrlog_msg(3, "%-*d|", -2000000000, 5); },
         "5    "},
        {"huge precision", [] { return kqrlog_msg(3, "%.2000000000d", 5); }, "0000"},
        {"long argument", [&] { return kqrlog_msg(3, "<%s>", long_text.c_str()); }, "<aaaa"},
        {"long format", [&] { return kqrlog_msg(3, long_format.c_str()); }, "ffff"},
        {"long format with a conversion",
         [&] { return kqrlog_msg(3, (long_format + "%d").c_str(), 1); }, "ffff"},
    };
    to_callback();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_messages.clear();
        EXPECT_EQ(r.log(), 0);
        ASSERT_EQ(g_messages.size(), 1u);
        const std::string &m = g_messages[0];
        // The mark counts toward the bound. It is 16 bytes long, so 65520 bytes of the message
        // itself remain in front of it.
        EXPECT_EQ(m.size(), static_cast<size_t>(AT_LOG_MAX_MESSAGE));
        EXPECT_EQ(m.compare(0, r.head.size(), r.head), 0) << m.substr(0, 40);
        EXPECT_EQ(m.compare(m.size() - mark.size(), mark.size(), mark), 0);
    }
    // One that fits is whole and carries no mark.
    g_messages.clear();
    // A wide field below the bound must not be clipped: 60000 columns for the one digit 5 give
    // 59999 blanks and the digit.
    EXPECT_EQ(kqrlog_msg(3, "%60000d", 5), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], std::string(59999, ' ') + "5");
}

// The file is named first and the callback set afterwards, which shows that the callback takes
// over from a file already open.
TEST_F(Log, CallbackReceivesEveryMessageInsteadOfTheFile)
{
    std::string path = dir_.file("f.log");
    to_file(path);
    ASSERT_EQ(set({int_attr("SetCallBack", 0)}, record_event), 0);
    g_callback_result = 42;
    const char *format = "user %s\n";
    EXPECT_EQ(kqrlog_msg(2, format, "jdoe"), 42);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_messages[0], "user jdoe");
    // The event's length is that of the format, not of the message: "user %s\n" has 8 characters,
    // while the composed "user jdoe" has 9.
    EXPECT_EQ(g_events[0].length, static_cast<int>(std::strlen(format)));
    EXPECT_EQ(g_events[0].level, 2);
    EXPECT_EQ(g_events[0].thread, this_tid());
    EXPECT_TRUE(std::regex_match(g_events[0].time, std::regex("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}")));
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Opening the file leaves it empty. The header is written together with the first line that
    // goes to the file, and here none has.
    EXPECT_EQ(st.st_size, 0);  // neither header nor line
    EXPECT_EQ(ctx_->sequence, 0u);

    // SetCallBack with a null function ends callback mode. The file set earlier is still in use,
    // so the next message brings its two header lines and one line of text, three in all.
    ASSERT_EQ(set({int_attr("SetCallBack", 0)}, nullptr), 0);  // removed
    EXPECT_EQ(kqrlog_msg(2, "back to the file"), 0);
    EXPECT_EQ(lines_of(path).size(), 3u);
}

TEST_F(Log, LevelsFilterAndAreKeptInRange)
{
    to_callback(2);
    kqrlog_msg(1, "one");
    kqrlog_msg(2, "two");
    kqrlog_msg(3, "three");
    EXPECT_EQ(g_messages, (std::vector<std::string>{"one", "two"}));

    // Kept in a named vector and passed directly, because set() would hide the value written back.
    // 7 is above the highest level and becomes 4, both in the attribute and in the context.
    std::vector<qlnsat_log_attrib_t> attrs = {int_attr("LogLevel", 7, QLNSAT_LOG_ATTR_LONG)};
    ASSERT_EQ(set_log_attribs(nullptr, nullptr, attrs.data(), 1, nullptr, 0), 0);
    EXPECT_EQ(attrs[0].value.number, 4);  // written back
    EXPECT_EQ(ctx_->level, 4);
    EXPECT_TRUE(at_log_init_completed(nullptr));

    // Too high a level is lowered to 4, but a negative one is an error, and so is a level given as
    // text, even if the text is a number.
    EXPECT_EQ(set({int_attr("LogLevel", -1)}), 0x6002);
    EXPECT_EQ(set({text_attr("LogLevel", "3")}), 0x6002);
    // The list stops at the first error; what came before it stays applied.
    EXPECT_EQ(set({int_attr("LogLevel", 1), int_attr("MaxLogFiles", 3, 9), int_attr("LogLevel", 2)}),
              0x6002);
    EXPECT_EQ(ctx_->level, 1);

    // Level 0 switches logging off: at_log_init_completed then reports false, and even a level 1
    // message does not reach the callback, which is still set.
    ASSERT_EQ(set({int_attr("LogLevel", 0)}), 0);
    EXPECT_FALSE(at_log_init_completed(nullptr));
    g_messages.clear();
    kqrlog_msg(1, "off");
    EXPECT_TRUE(g_messages.empty());
}

// A refused value leaves the default of 5 old files in place. 1 is the smallest ring accepted.
TEST_F(Log, MaxLogFilesBelowOneIsRefused)
{
    for (intptr_t n : {0, -1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(set({int_attr("MaxLogFiles", n)}), 0x6002);
        EXPECT_EQ(ctx_->max_files, 5);
    }
    EXPECT_EQ(set({int_attr("MaxLogFiles", 1)}), 0);
    EXPECT_EQ(ctx_->max_files, 1);
}

// With no context, kqrlog_msg returns its not-supported code instead of writing anywhere.
TEST_F(Log, WithoutAContextNothingIsLogged)
{
    LOGFINI();
    EXPECT_EQ(kqrlog_msg(1, "nobody listens"), 0x6001);
    EXPECT_EQ(qlnsAtLogMessage(nullptr, 1, "nobody listens"), 0x6001);
    EXPECT_FALSE(at_log_init_completed(nullptr));
    // The context has to exist again before the test ends, since TearDown calls LOGFINI. The new
    // one starts at level 0, so the message below is filtered and returns 0, which is not an
    // error.
    ASSERT_EQ(LOGINIT(), 0);
    EXPECT_EQ(kqrlog_msg(1, "level 0 filters"), 0);
}

TEST_F(Log, WithoutAFileNameLinesGoToStandardOutput)
{
    std::string out = dir_.file("stdout");
    // Text already buffered must leave before the descriptor is redirected, or it would end up in
    // the captured file and spoil the line count.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE *f = std::fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), STDOUT_FILENO);
    ASSERT_EQ(set({int_attr("LogLevel", 4)}), 0);
    kqrlog_msg(4, "to the terminal %d", 1);
    // The flush has to come before the descriptor is restored. Otherwise the log's lines could
    // still sit in the buffer and go to the real standard output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(f);
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader1);
    EXPECT_TRUE(std::regex_match(lines[2], line_pattern(0, 4, "to the terminal 1")));
}

// The failed open is reported at once with 0x6016, yet the name is kept while the stream stays
// null. The level has to be set in a second call, because at level 0 the message would be filtered
// and return 0 instead of showing the 0x6002 of a line that cannot be written.
TEST_F(Log, FileThatCannotBeOpenedKeepsTheNameAndLaterLinesFail)
{
    std::string path = dir_.file("missing/dir/f.log");
    EXPECT_EQ(set({text_attr("LogFileName", path.c_str()), int_attr("LogLevel", 3)}), 0x6016);
    EXPECT_STREQ(ctx_->file_name.str, path.c_str());
    EXPECT_EQ(ctx_->stream, nullptr);
    EXPECT_EQ(ctx_->level, 0);  // the list stopped before the level
    ASSERT_EQ(set({int_attr("LogLevel", 3)}), 0);
    EXPECT_EQ(kqrlog_msg(3, "lost"), 0x6002);
}

// The message of each line in a file (after the fields), header lines left out.
std::vector<std::string> messages_in(const std::string &path)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(path)) {
        // The search for ": " starts at the marker, so the first hit is the colon after the level:
        // "...,KQR2,3: line-1 x" gives "line-1 x". The header lines do not contain the marker and
        // are skipped.
        size_t p = l.find(",KQR2,");
        if (p != std::string::npos)
            out.push_back(l.substr(l.find(": ", p) + 2));
    }
    return out;
}

TEST_F(Log, RotationWalksTheRingOfOldFilesAndComesBackToTheFirst)
{
    std::string path = dir_.file("f.log");
    to_file(path);
    // Each line is longer than half the limit: every line after the first starts a new file.
    ASSERT_EQ(set({int_attr("MaxLogFileSize", 400)}), 0);
    // The two header lines take about 160 bytes and a message line more than 350, so together they
    // already pass 400. That is why even the first line causes a rotation and the header is moved
    // away alone.
    const std::string pad(300, 'x');
    for (int i = 1; i <= 7; i++)
        ASSERT_EQ(kqrlog_msg(3, "line-%d %s", i, pad.c_str()), 0);
    // Rotations: the header alone went to .1, then lines 1 to 4 to .2 to .5, line 5 back to .1
    // and line 6 to .2; line 7 is in the file.
    std::map<std::string, std::string> expected = {
        {".1", "line-5 "}, {".2", "line-6 "}, {".3", "line-2 "}, {".4", "line-3 "}, {".5", "line-4 "}, {"", "line-7 "}};
    for (const auto &[suffix, message] : expected) {
        SCOPED_TRACE("f.log" + suffix);
        std::vector<std::string> m = messages_in(path + suffix);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0], message + pad);
    }
    // The ring has the default five places, numbered from 1, so neither a sixth file nor a .0 may
    // appear.
    EXPECT_FALSE(atconfig_test::exists(path + ".6"));
    EXPECT_FALSE(atconfig_test::exists(path + ".0"));
}

TEST_F(Log, FirstRotationContinuesAfterTheNewestNumberedFile)
{
    struct Row {
        const char *name;
        std::vector<int> numbered;  // old files, oldest first
        std::vector<int> same_time; // old files given one modification time, the newest
        int expected;
    } rows[] = {
        {"no old files", {}, {}, 1},
        {"newest is .3", {5, 1, 3}, {}, 4},
        {"newest is .5: the ring wraps", {2, 5}, {}, 1},
        {"a .0 counts", {4, 0}, {}, 1},
        {"tie: the lower number is the newer", {1}, {4, 2}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        std::string path = d.file("f.log");
        long t = 1000000;
        for (int n : r.numbered) {
            std::string p = d.write("f.log." + std::to_string(n), "old\n");
            at_test::set_mtime(p, t);
            // Whole steps of 100 keep the order clear. After the loop t is later than the time of
            // each numbered file, so the same_time files below are the newest.
            t += 100;
        }
        for (int n : r.same_time) {
            std::string p = d.write("f.log." + std::to_string(n), "old\n");
            at_test::set_mtime(p, t);
        }
        // The live file starts at about 500 bytes, so with a limit of 600 the 200-character
        // message below forces a rotation at once. The z's identify the old content wherever it
        // ends up.
        d.write("f.log", std::string(500, 'z') + "\n");
        // A new context for each row makes the log look for the newest old file again, instead of
        // going on from the number it reached in the row before.
        LOGFINI();
        ASSERT_EQ(LOGINIT(), 0);
        ctx_ = at_log_get_context();
        to_file(path);
        ASSERT_EQ(set({int_attr("MaxLogFileSize", 600)}), 0);
        ASSERT_EQ(kqrlog_msg(3, "%s", std::string(200, 'y').c_str()), 0);
        std::string rotated = path + "." + std::to_string(r.expected);
        EXPECT_EQ(atconfig_test::slurp(rotated).substr(0, 3), "zzz");
    }
}

// Values that are zero, negative or not a number leave the defaults of 5 files and 1048576 bytes
// untouched and record no error, so a bad entry in the configuration cannot stop the logging.
TEST_F(Log, LimitsComeFromTheConfigurationWhenPositive)
{
    struct Row {
        const char *name;
        const char *files;
        const char *size;
        int max_files;
        uint32_t max_size;
    } rows[] = {
        {"both numbers", "3", "2048", 3, 2048},
        {"zero and text are ignored", "0", "abc", 5, 1048576},
        {"negative is ignored", "-2", "-1", 5, 1048576},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        Store st(d.write("QLNSatlocal.conf", ""));
        ASSERT_EQ(st.init_rc(), 0);
        ASSERT_EQ(st.set_string(AT_LOG_SECTION, "MaxLogFiles", r.files), 0);
        ASSERT_EQ(st.set_string(AT_LOG_SECTION, "MaxLogFileSize", r.size), 0);
        // Limits stay in the context once set. Without a new one, the 3 and 2048 of the first row
        // would still be there in the rows that expect defaults.
        LOGFINI();
        ASSERT_EQ(LOGINIT(), 0);
        at_log_context_t *ctx = nullptr;
        at_err_clear();
        ASSERT_EQ(load_log_attribs(nullptr, st.get(), &ctx), 0);
        EXPECT_EQ(at_err_count(), 0);
        EXPECT_EQ(ctx->max_files, r.max_files);
        EXPECT_EQ(ctx->max_size, r.max_size);
    }
    // A configuration without the section changes nothing and records nothing.
    TempDir d;
    Store st(d.write("QLNSatlocal.conf", ""));
    at_log_context_t *ctx = nullptr;
    at_err_clear();
    ASSERT_EQ(load_log_attribs(nullptr, st.get(), &ctx), 0);
    EXPECT_EQ(at_err_count(), 0);
    LOGFINI();
    // ctx still holds the pointer from the call above, so the null checked next shows that a
    // failing call resets it.
    EXPECT_EQ(load_log_attribs(nullptr, st.get(), &ctx), 0x6003);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(LOGINIT(), 0);
}

TEST_F(Log, PersistedAttributesAreWrittenToTheLoggingSection)
{
    TempDir d;
    Store st(d.write("QLNSatlocal.conf", ""));
    ASSERT_EQ(st.init_rc(), 0);
    std::string path = d.file("f.log");
    // The level is given as 9 on purpose: what reaches the configuration is the corrected 4, not
    // the number the caller passed.
    ASSERT_EQ(set({text_attr("LogFileName", path.c_str()), int_attr("MaxLogFileSize", 4096),
                   int_attr("MaxLogFiles", 7), int_attr("LogLevel", 9)},
                  nullptr, st.get(), 1),
              0);
    std::string text;
    int32_t level = 0;
    EXPECT_EQ(st.get_string(AT_LOG_SECTION, "LogFileName", &text), 0);
    EXPECT_EQ(text, path);
    EXPECT_EQ(st.get_string(AT_LOG_SECTION, "MaxLogFileSize", &text), 0);
    EXPECT_EQ(text, "4096");
    EXPECT_EQ(st.get_string(AT_LOG_SECTION, "MaxLogFiles", &text), 0);
    EXPECT_EQ(text, "7");
    EXPECT_EQ(st.get_int(AT_LOG_SECTION, "LogLevel", &level), 0);
    EXPECT_EQ(level, 4);

    // One value at a time, and the broker section is never created.
    int32_t dl = 3, got = 0;
    EXPECT_EQ(get_set_log_attrib(st.get(), AT_LOG_ATTRIB_GET, AT_LOG_SECTION_LOGGING,
                                 AT_LOG_KIND_INTEGER, "LogLevel", nullptr, &got), 0);
    EXPECT_EQ(got, 4);
    at_err_clear();
    EXPECT_EQ(get_set_log_attrib(st.get(), AT_LOG_ATTRIB_GET, AT_LOG_SECTION_BROKER,
                                 AT_LOG_KIND_INTEGER, "DebugLevel", nullptr, &got), 0x6016);
    // Writing to a broker section that does not exist fails and must not add it, which the lookup
    // after it confirms with the same 0x6016 as before.
    EXPECT_NE(get_set_log_attrib(st.get(), AT_LOG_ATTRIB_SET, AT_LOG_SECTION_BROKER,
                                 AT_LOG_KIND_INTEGER, "DebugLevel", &dl, nullptr), 0);
    EXPECT_EQ(st.get_int(AT_LOG_BROKER_SECTION, "DebugLevel", &got), 0x6016);
    // A null configuration or an unknown section number, such as 3 below, returns plain 1 rather
    // than one of the 0x60xx codes.
    EXPECT_EQ(get_set_log_attrib(nullptr, AT_LOG_ATTRIB_GET, AT_LOG_SECTION_LOGGING,
                                 AT_LOG_KIND_INTEGER, "LogLevel", nullptr, &got), 1);
    EXPECT_EQ(get_set_log_attrib(st.get(), AT_LOG_ATTRIB_GET, 3, AT_LOG_KIND_INTEGER, "LogLevel",
                                 nullptr, &got), 1);
}

// Sets (or unsets, for null) an environment variable for a scope.
class Env {
public:
    // The old value is copied into old_ before the variable is changed, because the pointer from
    // getenv may no longer be valid afterwards. The name is kept only as a pointer, so it must
    // outlive the object; string literals do.
    Env(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        at_test::set_env(name, value);
    }
    ~Env()
    {
        // A variable that was unset before is unset again, not left as an empty string.
        at_test::set_env(name_, had_ ? old_.c_str() : nullptr);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

TEST_F(Log, EnvironmentSetsLevelAndFileAndTheConfigurationFillsIn)
{
    TempDir d;
    Store st(d.write("QLNSatlocal.conf", ""));
    ASSERT_EQ(st.set_int(AT_LOG_SECTION, "LogLevel", 2), 0);
    ASSERT_EQ(st.set_string(AT_LOG_SECTION, "LogFileName", d.file("conf.log")), 0);
    std::string env_file = d.file("env.log");
    // Level and file name share one variable, separated by a colon: "4:" followed by the path.
    std::string kqr_with_file = "4:" + env_file;
    struct Row {
        const char *name;
        const char *kqr_log;
        const char *debug_log;
        int level;        // after the environment step
        const char *file; // after the environment step (null: none)
        int final_level;  // after the configuration step
    } rows[] = {
        {"level alone", "3", nullptr, 3, nullptr, 3},
        {"level and file", kqr_with_file.c_str(), nullptr, 4, env_file.c_str(), 4},
        {"not a number reads as 0: the configuration decides", "abc", nullptr, 0, nullptr, 2},
        {"level 0 does not switch the configuration off", "0", nullptr, 0, nullptr, 2},
        {"the second variable when the first is unset", nullptr, "1", 1, nullptr, 1},
        {"neither", nullptr, nullptr, 0, nullptr, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LOGFINI();
        ASSERT_EQ(LOGINIT(), 0);
        at_log_context_t *ctx = at_log_get_context();
        // Both variables are set in each row, to null where unused, so a value from the
        // surrounding environment cannot leak in. They are restored at the end of the iteration.
        Env a("KQR_LOG", r.kqr_log), b("AtClientDebugLog", r.debug_log);
        // The two steps run in this order: first the environment, without a configuration, then
        // the configuration. The second fills in only what the first left open: "3" stays 3, while
        // "abc" reads as 0 and lets the configured 2 through.
        ASSERT_EQ(ConfigureClientLogging(nullptr, nullptr, 1), 0);
        EXPECT_EQ(ctx->level, r.level);
        if (r.file) {
            EXPECT_STREQ(ctx->file_name.str, r.file);
        } else {
            EXPECT_EQ(ctx->file_name.len, 0);
        }
        ASSERT_EQ(ConfigureClientLogging(nullptr, st.get(), 0), 0);
        EXPECT_EQ(ctx->level, r.final_level);
        // With the level still 0 after the environment step, the file name also comes from the
        // configuration.
        if (r.level == 0) {
            EXPECT_STREQ(ctx->file_name.str, d.file("conf.log").c_str());
        }
    }
}

#ifndef AT_SINGLE_THREADED
TEST_F(Log, ConcurrentThreadsWriteWholeLinesAndLoseNoneAcrossRotations)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::string path = dir_.file("mt.log");
    to_file(path);
    // Small files and a ring large enough that nothing is overwritten.
    ASSERT_EQ(set({int_attr("MaxLogFileSize", 16384), int_attr("MaxLogFiles", 60)}), 0);
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Threads spin here until all have been created, so that their calls overlap from the
            // first line on.
            while (!go.load())
                ;
            for (int i = 0; i < kLines; i++)
                if (kqrlog_msg(3, "thread %d line %d %s", t, i, "payload-payload-payload") != 0)
                    failures++;
        });
    }
    go = true;
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);

    // Captures the sequence number, the thread and its line number. The thread id is left open,
    // since the lines come from eight different threads.
    const std::regex line("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}:50826,18,([0-9]+)," +
                          std::to_string(getpid()) +
                          ",[0-9]+,debug,KQR2,3: thread ([0-9]) line ([0-9]+) payload-payload-payload");
    std::set<std::pair<int, int>> seen;
    std::set<long> sequences;
    int headers = 0, files = 0;
    for (int n = 0; n <= 60; n++) {
        std::string p = n == 0 ? path : path + "." + std::to_string(n);
        if (!atconfig_test::exists(p))
            continue;
        files++;
        for (const std::string &l : lines_of(p)) {
            if (l == kHeader1) {
                headers++;
                continue;
            }
            if (l == kHeader2)
                continue;
            std::smatch m;
            // Two lines mixed together, or one split by a rotation, cannot match the whole
            // pattern, so this is the check that each line is written in one piece.
            ASSERT_TRUE(std::regex_match(l, m, line)) << "broken line in " << p << ": " << l;
            sequences.insert(std::stol(m[1]));
            // A second copy of the same thread and line pair makes the insert fail, which catches
            // lines written twice.
            EXPECT_TRUE(seen.insert({std::stoi(m[2]), std::stoi(m[3])}).second) << l;
        }
    }
    // Files begun by a rotation carry no header of their own; only the very first one does.
    EXPECT_EQ(headers, 1);
    EXPECT_GT(files, 10);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kLines));
    // 4000 distinct numbers, none negative, with 3999 as the largest, can only be 0 to 3999
    // without a gap.
    EXPECT_EQ(*sequences.rbegin(), kThreads * kLines - 1);
}
#endif

// Any address can stand as the handle here: the fallback at_client_get_config ignores it and
// returns null, so the limits in force stay. Calls with and without a handle reach the same
// callback, in the order made.
TEST_F(Log, MessagesThroughAHandleUseTheSameLog)
{
    to_callback();
    int dummy = 0;
    EXPECT_EQ(qlnsAtLogMessage(&dummy, 3, "via handle %d", 1), 0);
    EXPECT_EQ(qlnsAtLogMessage(nullptr, 3, "without %s", "handle"), 0);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"via handle 1", "without handle"}));
}

}  // namespace
