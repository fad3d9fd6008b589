// Both builds of the library load with every symbol resolved and export only documented names:
// nothing internal may leak into a program's symbol space, and nothing documented that the
// library has built may be missing.
//
// Documented names are the API functions of auth/client/api/qlnsat_api.tbl and the further
// exports of auth/client/qlnsat.exports. Many API functions are written by later work, so
// "built" is read from the library itself: an API function is built when the library's full
// symbol table (nm without -D, which lists hidden and local functions too) defines it as code.
// A built API function must be in the dynamic symbol table (nm -D); a function compiled
// without QLNSAT_API is hidden and fails here. Every name of qlnsat.exports must be exported
// as soon as it is listed. That the loader interface reaches every one of the table's
// functions is checked against the stand-in library of the loader's tests, which defines all.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> extra_exports()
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

// The function names of the table's entries ("<number> <version> <kind> <signature>", the
// signature possibly continued on lines that start with blanks): the identifier before the
// entry's first "(".
std::set<std::string> api_functions()
{
    std::set<std::string> names;
    std::ifstream in(QLNSAT_API_TABLE);
    EXPECT_TRUE(in.good()) << QLNSAT_API_TABLE;
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string number, version, kind;
        if (!(fields >> number >> version >> kind) ||
            !std::isdigit(static_cast<unsigned char>(number[0])))
            continue;
        size_t paren = line.find('(');
        if (paren == std::string::npos)
            continue;
        size_t end = paren;
        while (end > 0 && line[end - 1] == ' ')
            end--;
        size_t begin = end;
        while (begin > 0 && ident(line[begin - 1]))
            begin--;
        if (begin < end)
            names.insert(line.substr(begin, end - begin));
    }
    return names;
}

// nm's lines "address type name" (without a version suffix) as name -> type letter; anything
// else nm prints (such as "no symbols") is not a symbol.
std::map<std::string, char> nm_symbols(const std::string &options, const std::string &library,
                                       int *status)
{
    std::map<std::string, char> symbols;
    std::string cmd = "nm " + options + " --defined-only '" + library + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return symbols;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::istringstream fields(buf);
        std::string address, type, name, extra;
        if (!(fields >> address >> type >> name) || (fields >> extra) || type.size() != 1)
            continue;
        symbols[name.substr(0, name.find('@'))] = type[0];
    }
    *status = pclose(p);
    return symbols;
}

struct Build {
    const char *name;
    const char *path;
};

// The dynamic symbol table of a build (nm -D), failing the test when nm fails.
std::map<std::string, char> exported_symbols(const Build &b)
{
    int status = 0;
    std::map<std::string, char> exported = nm_symbols("-D", b.path, &status);
    EXPECT_EQ(status, 0) << "nm -D failed on " << b.path;
    return exported;
}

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

TEST(QlnsatLibrary, TheTableHoldsTheWholeApi)
{
    // The numbering runs 0 to 177; both ends and the loader's fixed entries are pinned by the
    // loader's own tests, here only that the parse sees every entry.
    std::set<std::string> api = api_functions();
    EXPECT_EQ(api.size(), 178u);
    for (const char *n : {"qlnsAtInit", "qlnsAtTerminate", "qlnsAtInitEx", "qlnsAtGetFipsMode",
                          "_WQNRegOpen", "qlnsAtFree"})
        EXPECT_TRUE(api.count(n)) << n;
}

TEST(QlnsatLibrary, BothBuildsExportOnlyDocumentedNames)
{
    const std::set<std::string> api = api_functions();
    const std::set<std::string> extras = extra_exports();
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        std::map<std::string, char> exported = exported_symbols(b);
        for (const auto &[n, type] : exported)
            EXPECT_TRUE(api.count(n) || extras.count(n)) << "undocumented export: " << n;
    }
}

TEST(QlnsatLibrary, BothBuildsExportEveryListedExtraName)
{
    const std::set<std::string> extras = extra_exports();
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        std::map<std::string, char> exported = exported_symbols(b);
        for (const std::string &n : extras)
            EXPECT_TRUE(exported.count(n)) << "listed name not exported: " << n;
    }
}

TEST(QlnsatLibrary, BothBuildsExportEveryApiFunctionTheyDefine)
{
    const std::set<std::string> api = api_functions();
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        int status = 0;
        std::map<std::string, char> all = nm_symbols("", b.path, &status);
        ASSERT_EQ(status, 0) << "nm failed on " << b.path;
        ASSERT_FALSE(all.empty()) << b.path << " has no symbol table to tell what is built";
        std::map<std::string, char> exported = exported_symbols(b);
        for (const std::string &n : api) {
            auto it = all.find(n);
            if (it == all.end() || (it->second != 'T' && it->second != 't'))
                continue;  // not built yet
            auto ex = exported.find(n);
            EXPECT_TRUE(ex != exported.end() && ex->second == 'T')
                << n << " is defined in the library but not exported (declared without "
                        "QLNSAT_API?)";
        }
    }
}

// The library's calls to its own exported functions are bound when it is linked: no dynamic
// relocation refers to one of them, so a program that exports a function of the same name
// (the loader interface's forwarders, in a program linked with -rdynamic) cannot capture them.
TEST(QlnsatLibrary, BothBuildsBindTheirOwnExportsDirectly)
{
    for (const Build &b : kBuilds) {
        SCOPED_TRACE(b.name);
        std::map<std::string, char> exported = exported_symbols(b);
        std::string cmd = std::string("readelf -rW '") + b.path + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        int relocations = 0;
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            // "offset info type value name + addend"
            std::istringstream fields(buf);
            std::string offset, info, type, value, name;
            if (!(fields >> offset >> info >> type >> value >> name) ||
                type.rfind("R_", 0) != 0)
                continue;
            relocations++;
            name = name.substr(0, name.find('@'));
            EXPECT_FALSE(exported.count(name)) << type << " against the library's own " << name;
        }
        EXPECT_EQ(pclose(p), 0);
        EXPECT_GT(relocations, 0) << "readelf listed no relocations at all";
    }
}

}  // namespace
