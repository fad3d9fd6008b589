// The host UUID library loads on its own with every symbol resolved, exports exactly the host
// UUID API (nothing of the operating-system layer or OpenSSL glue beneath it), and its exports
// are the working functions.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The first word of each line in the list file, with anything from '#' on dropped, so "uuid_free #
// note" gives "uuid_free" and a blank or comment line gives nothing. An unreadable file is
// recorded as a failure and yields an empty set.
std::set<std::string> listed_names()
{
    std::set<std::string> names;
    std::ifstream in(HOSTID_EXPORTS_LIST);
    EXPECT_TRUE(in.good()) << HOSTID_EXPORTS_LIST;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string name;
        if (words >> name)
            names.insert(name);
    }
    return names;
}

// Defined dynamic symbols, one name a line, without version suffixes.
std::set<std::string> dynamic_symbols(int *status)
{
    std::set<std::string> names;
    // HOSTID_SO must be a string literal, since the preprocessor joins it into the command; the
    // single quotes keep a path with spaces in one piece.
    FILE *p = popen("nm -D --defined-only --format=just-symbols '" HOSTID_SO "'", "r");
    if (p == nullptr) {
        *status = -1;
        return names;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        // Cutting at '@' as well as at the line end turns "name@@VERSION" into "name", the form
        // used in the list.
        std::string name(buf, std::strcspn(buf, "@\n"));
        if (!name.empty())
            names.insert(name);
    }
    *status = pclose(p);
    return names;
}

TEST(HostidLibrary, LoadsWithAllSymbolsResolved)
{
    // RTLD_NOW resolves undefined functions during the open, so a missing dependency fails here
    // and not at the first call.
    void *h = dlopen(HOSTID_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    dlclose(h);
}

TEST(HostidLibrary, ExportsExactlyTheHostUuidApi)
{
    const std::set<std::string> listed = listed_names();
    // Two empty sets would agree with each other, so an empty list has to stop the test.
    ASSERT_FALSE(listed.empty());
    int status = 0;
    const std::set<std::string> exported = dynamic_symbols(&status);
    ASSERT_EQ(status, 0) << "nm -D failed on " << HOSTID_SO;
    for (const std::string &n : exported)
        EXPECT_TRUE(listed.count(n)) << "unlisted export: " << n;
    for (const std::string &n : listed)
        EXPECT_TRUE(exported.count(n)) << "listed name not exported: " << n;
}

TEST(HostidLibrary, ExportedFunctionsWork)
{
    // Repeats the layout of os_uuid by hand (4+2+2+1+1+6 = 16 bytes); order and widths must stay
    // equal to the header's.
    struct Record {
        unsigned time_low;
        unsigned short time_mid, time_hi_and_version;
        unsigned char clock_seq_hi_and_reserved, clock_seq_low, node[6];
    };
    void *h = dlopen(HOSTID_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(const void *, int, void **)>(dlsym(h, "uuid_initialize"));
    auto to_string = reinterpret_cast<int (*)(void *, const Record *, char **, int *)>(
        dlsym(h, "os_uuid_to_string"));
    auto release = reinterpret_cast<int (*)(void *, void *)>(dlsym(h, "uuid_free"));
    auto terminate = reinterpret_cast<int (*)(void *)>(dlsym(h, "uuid_terminate"));
    ASSERT_TRUE(init && to_string && release && terminate);

    void *handle = nullptr;
    EXPECT_EQ(init(nullptr, 0, &handle), 0);
    const Record r{0x12345678, 0x9abc, 0x1def, 0x80, 0x01, {0, 0x11, 0x22, 0x33, 0x44, 0xff}};
    char *text = nullptr;
    int len = 0;
    ASSERT_EQ(to_string(handle, &r, &text, &len), 0);
    EXPECT_STREQ(text, "{12345678-9abc-1def-8001-0011223344ff}");
    EXPECT_EQ(len, 38);
    // The block goes back through the library's own function, and before dlclose, after which the
    // looked-up pointers may no longer be called.
    EXPECT_EQ(release(handle, text), 0);
    EXPECT_EQ(terminate(handle), 0);
    dlclose(h);
}

}  // namespace
