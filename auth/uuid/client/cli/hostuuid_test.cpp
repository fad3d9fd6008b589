// The host UUID tool against the real host UUID core. Every test runs in a child whose root is
// an empty file system of its own, so the host UUID files the tool creates are the child's; each
// run of the tool is a fresh process of that child.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "uuid/api/src/uuid_test_root.h"
#include "uuid/client/cli/hostuuid_test_run.h"

using hostuuid_test::run;
using hostuuid_test::usage;
using uuid_test::Checks;
using uuid_test::RootOptions;

namespace {

const std::string kSuccess = "Operation completed successfully.\n";
// The newline is part of the pattern, and the letters are lower case only, as uuid_text_format
// writes them.
const std::regex kUuidLine(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}\n)");

// regex_match needs the whole string to fit, so a second line or any text around the UUID fails.
bool is_uuid_line(const std::string &s)
{
    return std::regex_match(s, kUuidLine);
}

TEST(Hostuuid, AWrongCommandLinePrintsTheUsageErrorAndTheUsage)
{
    // The body runs in a child process, where a failed gtest expectation would not reach the
    // parent. Hence the checks are gathered in c and handed back as the result.
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        const std::string error = "Error 21: Invalid usage\n";
        // The command is compared with its case and is only looked for in the first argument:
        // "Create" and "LIST" are unknown, and in the last row "--reset" stands where the command
        // belongs.
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{}, {"bogus"}, {"Create"}, {"LIST"}, {""},
                                                   {"--reset", "create"}}) {
            std::string name = "args";
            for (const std::string &a : args)
                name += " '" + a + "'";
            hostuuid_test::Result r = run(args);
            c.eq(r.status, 21, name + ": status");
            c.eq(r.out, error + usage(), name + ": output");
        }
        // Looked at once after all the runs, since the file would stay if any of them had made it.
        c.expect(!uuid_test::exists("/etc/.hostuuid"), "a wrong command line created a UUID");
        return c.failures();
    });
}

TEST(Hostuuid, HelpPrintsTheUsageAlone)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        for (const char *h : {"-h", "help", "--help"}) {
            // The extra "create" must be ignored: help returns before the remaining arguments are
            // read.
            hostuuid_test::Result r = run({h, "create"});
            c.eq(r.status, 0, std::string(h) + ": status");
            c.eq(r.out, usage(), std::string(h) + ": output");
        }
        return c.failures();
    });
}

TEST(Hostuuid, CreateTwiceRefusesTheSecondWithCode4)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        hostuuid_test::Result first = run({"create"});
        c.eq(first.status, 0, "first create: status");
        c.eq(first.out, kSuccess, "first create: output");
        // Taken between the two creates, as the value that the refused one must leave alone.
        hostuuid_test::Result listed = run({"list"});
        hostuuid_test::Result second = run({"create"});
        c.eq(second.status, 4, "second create: status");
        c.eq(second.out, "Error  4: UUID already exists\n", "second create: output");
        // Compares whole outputs, so a failing list would show here as well, unless both runs
        // failed alike.
        c.eq(run({"list"}).out, listed.out, "the second create changed the UUID");
        return c.failures();
    });
}

TEST(Hostuuid, CreateWithResetReplacesTheUuid)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        c.eq(run({"create"}).status, 0, "create");
        // The UUID is read before and after the reset. Both outputs must be UUID lines, otherwise
        // an error message would count as a change.
        hostuuid_test::Result before = run({"list"});
        c.eq(before.status, 0, "list: status");
        c.expect(is_uuid_line(before.out), "list printed '" + before.out + "'");
        hostuuid_test::Result reset = run({"create", "--reset"});
        c.eq(reset.status, 0, "create --reset: status");
        c.eq(reset.out, kSuccess, "create --reset: output");
        hostuuid_test::Result after = run({"list"});
        c.expect(is_uuid_line(after.out), "list after the reset printed '" + after.out + "'");
        c.expect(after.out != before.out, "the reset kept the UUID");
        // An option of the other command is ignored.
        hostuuid_test::Result reset_list = run({"list", "--reset"});
        // The exit status and the unchanged output together show that "--reset" had no effect on
        // list.
        c.eq(reset_list.status, 0, "list --reset: status");
        c.eq(reset_list.out, after.out, "list --reset");
        return c.failures();
    });
}

TEST(Hostuuid, CreateWithLocAsTheLastArgumentCreates)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // With nothing after "--loc" the location stays null, and the tool goes on as if the
        // option were absent.
        hostuuid_test::Result r = run({"create", "--loc"});
        c.eq(r.status, 0, "create --loc: status");
        c.eq(r.out, kSuccess, "create --loc: output");
        // Lists with a location that create was never given: the stored UUID must be found all the
        // same.
        c.expect(is_uuid_line(run({"list", "--loc", "/nowhere"}).out), "no UUID was stored");
        return c.failures();
    });
}

TEST(Hostuuid, ListNewPrintsAUuidThatIsNotStored)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        c.eq(run({"create"}).status, 0, "create");
        // Runs while a UUID is already stored, so that the plain list below has something to show,
        // and that must differ from the new one.
        hostuuid_test::Result fresh = run({"list", "--new"});
        c.eq(fresh.status, 0, "list --new: status");
        c.expect(is_uuid_line(fresh.out), "list --new printed '" + fresh.out + "'");
        hostuuid_test::Result stored = run({"list"});
        c.expect(is_uuid_line(stored.out), "list printed '" + stored.out + "'");
        c.expect(stored.out != fresh.out, "list shows the UUID of list --new");
        return c.failures();
    });
}

TEST(Hostuuid, ListWithoutAUuidExitsWithTheCoresCode)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // The root starts empty and nothing was created, so there is no UUID to show. The exact
        // code is left to the core; it only has to be one of 1 to 25, which PrintError has a text
        // for.
        hostuuid_test::Result r = run({"list"});
        c.expect(r.status > 0 && r.status < 26, "status " + std::to_string(r.status));
        // rfind at position 0 tests how the output starts. The first newline being the last
        // character means exactly one line.
        c.expect(r.out.rfind("Error ", 0) == 0 && r.out.find('\n') == r.out.size() - 1,
                 "output '" + r.out + "'");
        return c.failures();
    });
}

}  // namespace
