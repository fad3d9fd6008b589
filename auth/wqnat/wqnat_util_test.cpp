// The shared routines of the credential commands, in process: the line reader over a pipe that
// stands in for the terminal, the prompt callbacks, the digit and hash helpers, the name
// comparison, the reverse look-up against a resolver of the test's own, and the file routines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/utils/at_net_sandbox.h"
#include "wqnat_test_support.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

using wqnat_test::captured_stdout;

// Runs fn with standard input reading input from a pipe (closed after it unless keepOpen),
// and returns what it printed; rest receives what fn left unread.
std::string withInput(const std::string &input, const std::function<void()> &fn,
                      std::string *rest = nullptr)
{
    // The whole input goes into the pipe before fn runs and nobody is reading yet, so it must fit
    // the pipe's buffer or the write would block.
    int p[2];
    if (pipe(p) != 0)
        return "(no pipe)";
    if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return "(short write)";
    // With the only write end closed, a reader meets the end of input after the last byte instead
    // of waiting, which also ends the draining loop below.
    close(p[1]);
    // Keeps the real standard input so that it can be put back for the next test.
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    std::string out = captured_stdout(fn);
    if (rest != nullptr) {
        // The reader takes one byte at a time, so what it did not consume is still in the pipe and
        // can be compared.
        char buf[256];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            rest->append(buf, static_cast<size_t>(n));
    }
    dup2(saved, 0);
    close(saved);
    return out;
}

// The program name opens the tool's error line, which the prompt callback's test compares in full.
class WqnatUtil : public ::testing::Test {
protected:
    void SetUp() override { PROGRAM_NAME = "wqnat"; }
};

}  // namespace

TEST_F(WqnatUtil, LineReaderStopsAtTheNewlineTheLimitOrTheEndOfInput)
{
    struct Row {
        const char *name;
        std::string input;
        int rc;
        std::string stored, out, rest;
    };
    // With a size of 1024 the loop stops once 1023 characters are stored. After 1022 there is
    // still a turn to read the newline; after 1023 there is none, so the newline stays unread and
    // the line is refused.
    const std::string l1022(1022, 'a'), l1023(1023, 'b');
    const std::vector<Row> rows = {
        {"1022 characters fit", l1022 + "\nnext", 1022, l1022, "\n", "next"},
        {"1023 characters are too long", l1023 + "\nnext", -1, "", "\nError: Input long\n",
         "\nnext"},
        {"an empty line is an empty answer", "\nnext", 0, "", "\n", "next"},
        {"a closed input is no answer", "", -1, "", "\n", ""},
        {"the end of input ends a line", "abc", 3, "abc", "\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The filler holds no NUL, so the text matches only if the reader ended it itself.
        std::vector<char> buf(1024, 'Z');
        // A value the reader does not return, so a call that never ran cannot pass.
        int rc = -2;
        std::string rest;
        std::string out = withInput(r.input, [&] { rc = get_input(buf.data(), 1024); }, &rest);
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.rest, rest);
        // After a failure the buffer holds no answer, so the stored column is not compared.
        if (rc >= 0) {
            EXPECT_EQ(r.stored, std::string(buf.data()));
        }
    }
}

TEST_F(WqnatUtil, PromptCallbackShowsTheCutPromptAndHandsOverACopy)
{
    // Longer than the 1024 bytes the callback shows. The newline expected after the cut prompt
    // comes from get_input, which prints one because the typed one is not echoed.
    const std::string prompt(2000, 'q');
    char *answer = nullptr;
    int length = 0;
    int rc = -2;
    std::string out = withInput("yes\n", [&] {
        rc = auth_clbk(nullptr, prompt.data(), static_cast<int>(prompt.size()), &answer, &length);
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(prompt.substr(0, 1024) + "\n", out);
    ASSERT_NE(nullptr, answer);
    EXPECT_STREQ("yes", answer);
    EXPECT_EQ(3, length);
    free_clbk(nullptr, answer);

    // A non-null start value shows that the callback itself stores null for an empty answer; it is
    // never dereferenced.
    answer = reinterpret_cast<char *>(0x1);
    out = withInput("\n", [&] { rc = auth_clbk(nullptr, "Q: ", 3, &answer, &length); });
    EXPECT_EQ("Q: \n", out);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, answer);
    EXPECT_EQ(0, length);

    // On failure only the length is set, to -1; the answer pointer must still be the one put in
    // here. The 1100 characters pass the reader's limit of 1023.
    char sentinel = 0;
    answer = &sentinel;
    out = withInput(std::string(1100, 'x') + "\n",
                    [&] { rc = auth_clbk(nullptr, "Q: ", 3, &answer, &length); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, length);
    EXPECT_EQ(&sentinel, answer);
    EXPECT_EQ("Q: \nError: Input long\n", out);

    out = withInput("", [&] { rc = auth_clbk(nullptr, "Q: ", 3, &answer, &length); });
    EXPECT_EQ(-1, rc) << "a closed input is no answer";

    // The null out parameter is refused before the prompt is shown or input is read, so no pipe is
    // needed.
    out = captured_stdout([&] { rc = auth_clbk(nullptr, "Q: ", 3, nullptr, &length); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("\nwqnat authenticate ERROR Q-18-7005 NULL value\n", out);
}

// Results come from new[], unlike the callback's malloc'ed answers, and so are released with
// delete[].
TEST_F(WqnatUtil, PasswordReaderShowsThePromptAndReturnsACopyOrNull)
{
    char *pw = nullptr;
    std::string out = withInput("s3cret\n", [&] { pw = readPassword("Password: "); });
    EXPECT_EQ("Password: \n", out);
    ASSERT_NE(nullptr, pw);
    EXPECT_STREQ("s3cret", pw);
    delete[] pw;

    out = withInput("\n", [&] { pw = readPassword(""); });
    ASSERT_NE(nullptr, pw);
    EXPECT_STREQ("", pw) << "Enter alone is an empty password";
    delete[] pw;

    // The pointer still holds the released address from above, so a null here must come from this
    // call.
    withInput("", [&] { pw = readPassword(""); });
    EXPECT_EQ(nullptr, pw) << "nothing read";
    withInput(std::string(1023, 'p') + "\n", [&] { pw = readPassword(""); });
    EXPECT_EQ(nullptr, pw) << "too long";
}

TEST_F(WqnatUtil, DigitsHashesAndNames)
{
    const std::string digits = "0123456789abcdefABCDEF";
    // Lined up with the string above: 0 to 15 for the digits and lower case, then 10 to 15 again
    // for upper case. 'a' is 97 - 87 and 'A' is 65 - 55, both 10.
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); i++)
        EXPECT_EQ(values[i], hex2byte(digits[i])) << digits[i];

    unsigned char hash[20] = {};
    EXPECT_EQ(std::string(40, '0') + "\n", captured_stdout([&] { printRootHash(hash); }));
    // The first and last bytes pin the order and the count of 20; 0x0a also shows that a leading
    // zero is kept.
    hash[0] = 0x0a;
    hash[19] = 0xff;
    EXPECT_EQ("0a" + std::string(36, '0') + "ff\n", captured_stdout([&] { printRootHash(hash); }));

    struct IntRow {
        const char *text;
        bool want;
    };
    // Signs and blanks are refused but the empty text passes, so a caller that needs a number must
    // check for emptiness itself.
    for (const IntRow &r : std::vector<IntRow>{{"0042", true}, {"", true}, {"-1", false},
                                               {"1a", false}, {"1 2", false}, {"+1", false}})
        EXPECT_EQ(r.want, isInteger(r.text)) << '"' << r.text << '"';

    struct NameRow {
        const char *a, *b;
        bool want;
    };
    // A name without '@' is compared whole, so "a" equals "a@x" but is not taken as a prefix of
    // "ab@x". Case counts.
    for (const NameRow &r : std::vector<NameRow>{{"a@x", "a@y", true},
                                                 {"a", "a@x", true},
                                                 {"a", "ab@x", false},
                                                 {"A", "a", false},
                                                 {"h", "h2", false},
                                                 {"", "@x", true}})
        EXPECT_EQ(r.want, normalized_compare(r.a, r.b)) << r.a << " / " << r.b;
}

TEST_F(WqnatUtil, ReverseNameIsTheHostsWholeName)
{
    at_test::NetSandbox box;
    box.hosts = "10.20.30.40 web.example.test web\n127.0.0.1 localhost\n";
    // The lambda returns the text of the first failed check, or an empty string. Its return type
    // is deduced, so each return has to be a std::string.
    EXPECT_SANDBOX(box, [] {
        std::string name = "unchanged";
        if (IP2FQDN("10.20.30.40", name) != 0 || name != "web.example.test")
            return "named address gave " + name;
        // Reset so that the name from the first look-up cannot hide a write: on failure the
        // caller's string must stay as it was. The look-up demands a real name, so the numeric
        // address is not given back as one.
        name = "unchanged";
        if (IP2FQDN("10.20.30.41", name) != -1 || name != "unchanged")
            return std::string("address without a reverse name was named ") + name;
        if (IP2FQDN("nowhere.invalid", name) != -1)
            return std::string("unknown host resolved");
        if (IP2FQDN(nullptr, name) != -1)
            return std::string("null host");
        return std::string();
    });
}

TEST_F(WqnatUtil, FilesAreWrittenAndReadWhole)
{
    at_test::TempDir dir;
    // The length is given because the text holds a NUL after "bin"; without it the string would
    // end there, and the zero byte and 0xff would go untested.
    const std::string data("bin\0ary\xff\n", 9);
    const std::string path = dir.file("f");
    EXPECT_EQ("", captured_stdout([&] { EXPECT_EQ(0, writeToFile(path.c_str(), data.data(), data.size())); }));
    char *got = nullptr;
    size_t length = 0;
    EXPECT_EQ("", captured_stdout([&] { EXPECT_EQ(0, readFromFile(path.c_str(), &got, &length)); }));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(data, std::string(got, length));
    // The extra byte lies past the reported length, so a text can be used as a C string.
    EXPECT_EQ('\0', got[length]);
    std::free(got);

    // Writing truncates; an empty file reads as one NUL byte.
    EXPECT_EQ(0, writeToFile(path.c_str(), "", 0));
    got = nullptr;
    EXPECT_EQ(0, readFromFile(path.c_str(), &got, &length));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0u, length);
    EXPECT_EQ('\0', got[0]);
    std::free(got);

    // The directory "none" does not exist, so opening fails for writing as well as for reading; a
    // new name in an existing directory would simply be created.
    const std::string missing = dir.file("none/f");
    got = nullptr;
    EXPECT_EQ("Error Opening File:\t" + missing + "\n",
              captured_stdout([&] { EXPECT_EQ(-1, readFromFile(missing.c_str(), &got, &length)); }));
    // A failed read leaves the caller's pointer alone, so there is nothing to free.
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ("Error Opening File:\t" + missing + "\n",
              captured_stdout([&] { EXPECT_EQ(-1, writeToFile(missing.c_str(), "x", 1)); }));
    // A directory opens but has no size to read.
    EXPECT_EQ("Failed to read file : \t" + dir.path() + "\n",
              captured_stdout([&] { EXPECT_EQ(-1, readFromFile(dir.path().c_str(), &got, &length)); }));
}
