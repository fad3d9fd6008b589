// The host UUID tool against a stand-in host UUID core: the core answers the codes a test sets
// in HOSTUUID_STANDIN_INIT and HOSTUUID_STANDIN_OP and logs every call it gets on standard
// error, so the tool's calls, arguments and printing of each code can be checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "uuid/api/include/os_uuid.h"
#include "uuid/client/cli/hostuuid_test_run.h"

namespace {

// Read anew on each call. An unset variable counts as 0, which is success.
int answer(const char *var)
{
    const char *v = std::getenv(var);
    return v != nullptr ? std::atoi(v) : 0;
}

}  // namespace

extern "C" {

// Logs "init" and the count, then " name:type=value" for each attribute, so the location the tool
// passes shows up in the expected calls. The handle is set even when the answer is an error,
// because the tool terminates with it in that case too. 0x77 is just a recognisable value: it is
// compared, never dereferenced.
int uuid_initialize(const uuid_attr_t *attrs, int count, uuid_handle_t *handle)
{
    std::fprintf(stderr, "init %d", count);
    for (int i = 0; i < count; i++)
        std::fprintf(stderr, " %s:%d=%s", attrs[i].name, attrs[i].type,
                     attrs[i].value != nullptr ? attrs[i].value : "(null)");
    std::fprintf(stderr, "\n");
    *handle = reinterpret_cast<uuid_handle_t>(0x77);
    return answer("HOSTUUID_STANDIN_INIT");
}

// Logs "?" when the tool passes any handle other than the one uuid_initialize gave it, which makes
// the comparison of the calls fail.
int uuid_terminate(uuid_handle_t handle)
{
    std::fprintf(stderr, "terminate %s\n", handle == reinterpret_cast<uuid_handle_t>(0x77) ? "ok" : "?");
    return 0;
}

// Prints the block as text before releasing it. That works because every block handed out here is
// a strdup string, the record included, and it shows which block the tool freed.
int uuid_free(uuid_handle_t, void *block)
{
    std::fprintf(stderr, "free %s\n", static_cast<const char *>(block));
    std::free(block);
    return 0;
}

// The record is really the string "record", so that uuid_free can log it. The tool may only pass
// the pointer on; its fields would be meaningless.
int create_os_uuid(uuid_handle_t, os_uuid **uuid, int reset)
{
    std::fprintf(stderr, "create %d\n", reset);
    int rc = answer("HOSTUUID_STANDIN_OP");
    // The real core hands the existing UUID out with 4, so the tool must free it then too.
    if (rc == 0 || rc == UUID_ERR_EXISTS)
        *uuid = static_cast<os_uuid *>(static_cast<void *>(strdup("record")));
    return rc;
}

// The same word is logged as the call and handed out as the text, so one row can check both. On an
// error nothing is handed out, and the expected calls then have no "free" line.
static int text_out(const char *what, char **text, int *len)
{
    std::fprintf(stderr, "%s\n", what);
    int rc = answer("HOSTUUID_STANDIN_OP");
    if (rc == 0) {
        *text = strdup(what);
        *len = static_cast<int>(std::strlen(what));
    }
    return rc;
}

int get_os_uuid_str(uuid_handle_t, char **text, int *len)
{
    return text_out("stored", text, len);
}

int get_os_uuid_str_new(uuid_handle_t, char **text, int *len)
{
    return text_out("new", text, len);
}

}  // extern "C"

namespace {

using hostuuid_test::Result;
using hostuuid_test::run;

// One run of the tool: the command line, the two answers of the core, and what must come out.
struct Case {
    std::vector<std::string> args;
    int init;         // what uuid_initialize answers
    int op;           // what the operation answers
    int status;       // expected exit status
    std::string out;  // expected standard output
    // Expected standard error: the calls in their exact order, or empty when the core must not be
    // reached.
    std::string calls;
};

TEST(HostuuidStandin, CallsTheCoreOnceAndExitsWithItsCode)
{
    // The rows with 26 and 40 lie outside the printable codes: no output, but the code is still
    // the exit status. In the rows where uuid_initialize fails, no operation follows, yet
    // "terminate ok" does.
    const Case cases[] = {
        {{"create"}, 0, 0, 0, "Operation completed successfully.\n",
         "init 0\ncreate 0\nfree record\nterminate ok\n"},
        {{"create", "--reset"}, 0, 0, 0, "Operation completed successfully.\n",
         "init 0\ncreate 1\nfree record\nterminate ok\n"},
        {{"create"}, 0, 4, 4, "Error  4: UUID already exists\n",
         "init 0\ncreate 0\nfree record\nterminate ok\n"},
        {{"create", "--new", "--loc", "/opt/x"}, 0, 0, 0, "Operation completed successfully.\n",
         "init 1 _location_lib:0=/opt/x\ncreate 0\nfree record\nterminate ok\n"},
        {{"create", "--loc", "/l", "--reset"}, 0, 0, 0, "Operation completed successfully.\n",
         "init 1 _location_lib:0=/l\ncreate 1\nfree record\nterminate ok\n"},
        {{"create", "--loc"}, 0, 0, 0, "Operation completed successfully.\n",
         "init 0\ncreate 0\nfree record\nterminate ok\n"},
        {{"create"}, 0, 26, 26, "", "init 0\ncreate 0\nterminate ok\n"},
        {{"create"}, 0, 40, 40, "", "init 0\ncreate 0\nterminate ok\n"},
        {{"list"}, 0, 0, 0, "stored\n", "init 0\nstored\nfree stored\nterminate ok\n"},
        {{"list", "--reset"}, 0, 0, 0, "stored\n", "init 0\nstored\nfree stored\nterminate ok\n"},
        {{"list", "--new"}, 0, 0, 0, "new\n", "init 0\nnew\nfree new\nterminate ok\n"},
        // The value after --loc is an option in its own turn as well.
        {{"list", "--loc", "--new"}, 0, 0, 0, "new\n",
         "init 1 _location_lib:0=--new\nnew\nfree new\nterminate ok\n"},
        {{"list", "--new"}, 0, 9, 9, "Error  9: Error reading file\n", "init 0\nnew\nterminate ok\n"},
        {{"list"}, 0, 26, 26, "", "init 0\nstored\nterminate ok\n"},
        {{"list"}, 7, 0, 7, "Error  7: Error creating/opening file\n", "init 0\nterminate ok\n"},
        {{"create", "--loc", "/l"}, 26, 0, 26, "", "init 1 _location_lib:0=/l\nterminate ok\n"},
        {{"-h"}, 0, 0, 0, hostuuid_test::usage(), ""},
        {{"remove"}, 0, 0, 21, "Error 21: Invalid usage\n" + hostuuid_test::usage(), ""},
    };
    for (const Case &k : cases) {
        std::string name = "hostuuid";
        for (const std::string &a : k.args)
            name += " " + a;
        SCOPED_TRACE(name + " (core answers " + std::to_string(k.init) + ", " +
                     std::to_string(k.op) + ")");
        // Set before run() forks, so that the child inherits them. The last argument 1 overwrites
        // what the previous row left.
        setenv("HOSTUUID_STANDIN_INIT", std::to_string(k.init).c_str(), 1);
        setenv("HOSTUUID_STANDIN_OP", std::to_string(k.op).c_str(), 1);
        Result r = run(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        // The log is on standard error and the tool prints on standard output; run() keeps the two
        // apart, so each can be compared exactly.
        EXPECT_EQ(r.err, k.calls);
    }
}

TEST(HostuuidStandin, PrintsEachCodeWithItsText)
{
    // The environment outlives a single test, so the answer to uuid_initialize is set here and not
    // taken over from another test.
    setenv("HOSTUUID_STANDIN_INIT", "0", 1);
    std::vector<std::string> lines;
    // 25 is the last code PrintError has a line for; 26 is UUID_ERR_LAST.
    for (int code = 1; code <= 25; code++) {
        setenv("HOSTUUID_STANDIN_OP", std::to_string(code).c_str(), 1);
        Result r = run({"list"});
        char want[128];
        // Built from the same table the tool prints from, so this checks the layout and the choice
        // of entry but not the wording; the literal texts below do that.
        std::snprintf(want, sizeof want, "Error %2d: %s\n", code, hostuuid_err_msgs[code]);
        EXPECT_EQ(r.out, want) << "code " << code;
        EXPECT_EQ(r.status, code);
        // lines[i] is the output for code i + 1: lines[5] belongs to code 6.
        lines.push_back(r.out);
    }
    // The texts themselves, where they are easiest to get wrong.
    EXPECT_EQ(lines[0], "Error  1: Generic failure\n");
    EXPECT_EQ(lines[5], "Error  6: Error creating directiory\n");
    EXPECT_EQ(lines[9], "Error 10: Error reading environment variable SystemRoot\n");
    EXPECT_EQ(lines[15], "Error 16: Symbol not found\n");
    EXPECT_EQ(lines[19], "Error 20: Symbol not found\n");
    EXPECT_EQ(lines[21], "Error 22: No space left\n");
    EXPECT_EQ(lines[24], "Error 25: Error reading xen UUID\n");
    EXPECT_STREQ(hostuuid_err_msgs[0], "Success");
    // The table has an entry at UUID_ERR_LAST itself, though PrintError stops one short of it.
    EXPECT_STREQ(hostuuid_err_msgs[UUID_ERR_LAST], "This must always be last error");
}

}  // namespace
