// The broker administration handle's host UUID: taken from the host UUID core, made there once
// when the host has none, and the same on every later call. Runs in a private root so that the
// host's UUID files are the test's own.
#include "client/brokeradmin/atadmin.h"

#include <string>

#include <gtest/gtest.h>

#include "uuid/api/src/uuid_test_root.h"

namespace {

TEST(AdminHandle, HostUuidIsMadeOnceAndThenKept)
{
    uuid_test::RootOptions opt;
    opt.mac = "02:00:5e:10:20:30";
    std::optional<std::string> r = uuid_test::run_in_private_root(opt, []() -> std::string {
        at_string_t first{nullptr, 0}, second{nullptr, 0};
        if (atadmin_get_uuidstr(nullptr, &first) != 0)
            return "no first UUID";
        if (atadmin_get_uuidstr(nullptr, &second) != 0)
            return "no second UUID";
        std::string a = first.str, b = second.str;
        at_strfini(&first);
        at_strfini(&second);
        if (a.size() != 38 || a.front() != '{' || a.back() != '}')
            return "not a UUID text: " + a;
        return a == b ? "" : "changed: " + a + " " + b;
    });
    if (!r.has_value())
        GTEST_SKIP() << "no private root";
    EXPECT_EQ(*r, "");
}

}  // namespace
