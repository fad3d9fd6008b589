// Both builds of the library load with every symbol resolved and export exactly the documented
// names: nothing internal may leak into a program's symbol space, and nothing documented may be
// missing.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> documented_exports()
{
    std::set<std::string> names;
    std::ifstream in(QLNSAT_EXPORTS_LIST);
    EXPECT_TRUE(in.good()) << QLNSAT_EXPORTS_LIST;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        if (words >> name)
            names.insert(name);
    }
    return names;
}

// The names of `nm -D --defined-only` (lines "address type name"), without a version suffix;
// anything else nm prints (such as "no symbols") is not a symbol.
std::set<std::string> exported_names(const std::string &library, int *status)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + library + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return names;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::istringstream fields(buf);
        std::string address, type, name, extra;
        if (!(fields >> address >> type >> name) || (fields >> extra) || type.size() != 1)
            continue;
        names.insert(name.substr(0, name.find('@')));
    }
    *status = pclose(p);
    return names;
}

struct Build {
    const char *name;
    const char *path;
};

const Build kBuilds[] = {{"threaded", QLNSAT_T_SO}, {"single-threaded", QLNSAT_SO}};

TEST(QlnsatLibrary, BothBuildsLoadWithAllSymbolsResolved)
{
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        void *h = dlopen(b.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        dlclose(h);
    }
}

TEST(QlnsatLibrary, BothBuildsExportExactlyTheDocumentedNames)
{
    const std::set<std::string> documented = documented_exports();
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        int status = 0;
        std::set<std::string> exported = exported_names(b.path, &status);
        ASSERT_EQ(status, 0) << "nm -D failed on " << b.path;
        for (const std::string &n : exported)
            EXPECT_TRUE(documented.count(n)) << "undocumented export: " << n;
        for (const std::string &n : documented)
            EXPECT_TRUE(exported.count(n)) << "documented name not exported: " << n;
    }
}

}  // namespace
