// Feeds arbitrary bytes to the package reader of wqnat as the content of a package: the content
// is scrambled and written as the package writer writes it, and must unscramble to exactly those
// bytes; the parser reads the package back and gives 0 or -1; a parsed package obeys the action
// file's rules, its actions become command lines of at most 42 entries, the actions written out
// again as an action file parse to the same actions, and the check of a package's options
// answers alike for the file and the same content in memory. None may crash, overflow or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qlnsat_api.h"
#include "qlnsat_init.h"
#include "qlnsat_memory.h"
#include "wqnat_util.h"
#include "wqnatpkg.h"

namespace {

void *handle = nullptr;
char dir[] = "/tmp/wqnat_package_fuzz_XXXXXX";
std::string file;

void cleanUp()
{
    if (handle != nullptr)
        qlnsAtTerminate(handle);
    handle = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isWhite(char c)
{
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

using Lists = std::vector<std::vector<wqnatpkg::pkg_action *>>;

// The five lists in the order they are carried out, each in its own order.
Lists drain(wqnatpkg &pkg)
{
    Lists lists(5);
    for (wqnatpkg::pkg_action *a; (a = pkg.getSetupTrustActions()) != nullptr;)
        lists[0].push_back(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getConfigBrokerAction()) != nullptr;)
        lists[1].push_back(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getCreatePDActions()) != nullptr;)
        lists[2].push_back(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getAddPrplActions()) != nullptr;)
        lists[3].push_back(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getAuthActions()) != nullptr;)
        lists[4].push_back(a);
    return lists;
}

std::string describe(const Lists &lists)
{
    std::string out;
    for (const auto &list : lists)
        for (const wqnatpkg::pkg_action *a : list) {
            out += std::string("[") + a->name + "]";
            for (unsigned i = 0; i < a->count; i++)
                out += std::string(a->options[i].name) + (a->options[i].value ? "=" : "") +
                       (a->options[i].value ? a->options[i].value : "") + "\x01";
            out += "\x02";
        }
    return out;
}

// The rules every parsed action obeys.
void checkRules(const Lists &lists)
{
    static const char *const names[5][2] = {{"setuptrust", nullptr}, {"configab", "configrb"},
                                            {"createpd", nullptr}, {"addprpl", nullptr},
                                            {"authenticate", nullptr}};
    check(lists[1].size() <= 1);
    for (size_t k = 0; k < 5; k++)
        for (const wqnatpkg::pkg_action *a : lists[k]) {
            check(std::strcmp(a->name, names[k][0]) == 0 ||
                  (names[k][1] != nullptr && std::strcmp(a->name, names[k][1]) == 0));
            check(a->count <= wqnatpkg::kMaxOptions);
            for (unsigned i = 0; i < a->count; i++) {
                const char *n = a->options[i].name;
                const char *v = a->options[i].value;
                size_t nl = std::strlen(n);
                check(nl > 2 && n[0] == '-' && n[1] == '-' && !isWhite(n[2]) && !isWhite(n[nl - 1]));
                check(std::strchr(n, '\n') == nullptr);
                check(v == nullptr ? std::strchr(n, '=') == nullptr : *v != '\0' && std::strchr(v, '\n') == nullptr);
            }
        }
}

// The actions as an action file: each kind's actions in file order (the reverse of the order
// they are carried out in), every value quoted, and last a kind whose last section has options.
std::string writeOut(const Lists &lists)
{
    std::vector<size_t> kinds;
    size_t lastKind = 5;
    for (size_t k = 0; k < 5; k++)
        if (!lists[k].empty() && lists[k].front()->count > 0)
            lastKind = k;
    for (size_t k = 0; k < 5; k++)
        if (k != lastKind)
            kinds.push_back(k);
    if (lastKind < 5)
        kinds.push_back(lastKind);
    std::string text;
    for (size_t k : kinds)
        for (auto it = lists[k].rbegin(); it != lists[k].rend(); ++it) {
            text += std::string("[") + (*it)->name + "]\n";
            for (unsigned i = 0; i < (*it)->count; i++) {
                text += (*it)->options[i].name + 2;
                if ((*it)->options[i].value != nullptr)
                    text += std::string("=\"") + (*it)->options[i].value + "\"";
                text += "\n";
            }
        }
    return text;
}

// Writes the content as a package and parses it back; the parse result.
int roundTrip(const std::string &content, wqnatpkg &reader)
{
    wqnatpkg writer(file.c_str(), OBTYPE_CONTEXT);
    writer.setData(content.data(), static_cast<unsigned>(content.size()));
    check(writer.obfuscate() == 0);
    int rc = reader.parse();
    check(rc == 0 || rc == -1);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader reports on standard output; the fuzzer's own output is on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    if (mkdtemp(dir) != nullptr) {
        std::atexit(cleanUp);
        file = std::string(dir) + "/package";
        setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
        setenv("KQR_DATA_DIR", dir, 1);
        setenv("KQR_LHC_DIR", dir, 1);
        if (qlnsAtInitEx(nullptr, &handle, nullptr, 0, 0, 0) != 0)
            handle = nullptr;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (handle == nullptr || size == 0 || size > 65536)
        return 0;
    const std::string content(reinterpret_cast<const char *>(data), size);

    // The stored form unscrambles to exactly the content.
    wqnatpkg reader(file.c_str(), OBTYPE_CONTEXT);
    int rc = roundTrip(content, reader);
    char *stored = nullptr;
    size_t storedLength = 0;
    check(readFromFile(file.c_str(), &stored, &storedLength) == 0);
    unsigned char *plain = nullptr;
    int plainLength = 0;
    check(qlnsAtUnObInCtx(reinterpret_cast<unsigned char *>(stored), static_cast<int>(storedLength),
                          &plain, &plainLength) == 0);
    check(static_cast<size_t>(plainLength) == size && std::memcmp(plain, data, size) == 0);
    qlnsAtFree(plain);
    std::free(stored);
    // The same content given in memory parses alike, and the check that execpkg makes gives the
    // same answer on both; what passes it holds no control byte but tab, return and line feed.
    wqnatpkg inMemory(file.c_str(), OBTYPE_PLAIN);
    check(inMemory.parseText(content.data(), content.size()) == rc);
    if (rc != 0)
        return 0;
    const int whole = reader.verify();
    check(whole == 0 || whole == -1);
    check(inMemory.verify() == whole);
    for (size_t i = 0; whole == 0 && i < size; i++)
        check(data[i] >= 0x20 ? data[i] != 0x7f : std::strchr("\t\r\n", data[i]) != nullptr && data[i] != 0);

    Lists lists = drain(reader);
    checkRules(lists);
    for (const auto &list : lists)
        for (wqnatpkg::pkg_action *a : list) {
            int r = reader.prepareCLIArgs(a);
            check(a->count == 0 ? r == -1 : reader.argCount() <= wqnatpkg::kMaxArgs);
        }

    // Written out again, the actions parse to themselves.
    const std::string again = writeOut(lists);
    if (again.empty())
        return 0;
    wqnatpkg second(file.c_str(), OBTYPE_CONTEXT);
    check(roundTrip(again, second) == 0);
    check(describe(drain(second)) == describe(lists));
    return 0;
}
