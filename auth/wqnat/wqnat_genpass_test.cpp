// Generated principal passwords, in process with the real library (their memory is the
// library's): the pairing of a package's principal and authentication actions over package
// files, the generator, the base64 encoder and the user look-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlnsat_memory.h"
#include "wqnat_genpass.h"
#include "wqnat_pkg_test_support.h"
#include "wqnat_test_support.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"

namespace {

using wqnat_test::captured_stdout;
using wqnat_test::Wqnat;
namespace pt = wqnat_pkg_test;

// Padding is refused on purpose: the 16 characters that genPass keeps end before any '='.
bool isBase64(const std::string &text)
{
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return false;
    return true;
}

// The principal and authentication actions in list order, generated passwords shown as G1, G2
// in the order they first appear (a malformed one as BAD), and every generated password seen.
std::string describe(wqnatpkg &pkg, std::vector<std::string> *generated = nullptr)
{
    // Maps each password to its label, so two actions that share a password show the same G number
    // and differing ones show different numbers.
    std::map<std::string, std::string> names;
    std::string out;
    auto add = [&](wqnatpkg::pkg_action *a) {
        out += std::string(out.empty() ? "" : " ") + a->name + "(";
        for (unsigned i = 0; i < a->count; i++) {
            std::string v = a->options[i].value != nullptr ? a->options[i].value : "";
            // A password counts as generated when it is the last option and 16 characters long,
            // since addPassword appends it. A given one such as "Given1" is shown as it stands.
            if (std::strcmp(a->options[i].name, "--password") == 0 && v.size() == 16 && i + 1 == a->count) {
                if (names.count(v) == 0) {
                    names[v] = isBase64(v) ? "G" + std::to_string(names.size() + 1) : "BAD";
                    if (generated != nullptr)
                        generated->push_back(v);
                }
                v = names[v];
            }
            // The + 2 skips the leading "--" of the option name.
            out += std::string(i > 0 ? "," : "") + (a->options[i].name + 2) + "=" + v;
        }
        out += ")";
    };
    // The getters hand out one action per call until null. Principals are walked first, so G1
    // belongs to the first principal that got a password.
    for (wqnatpkg::pkg_action *a; (a = pkg.getAddPrplActions()) != nullptr;)
        add(a);
    for (wqnatpkg::pkg_action *a; (a = pkg.getAuthActions()) != nullptr;)
        add(a);
    return out;
}

class WqnatGeneratedPasswords : public pt::PackageTest {};

}  // namespace

TEST_F(WqnatGeneratedPasswords, PrincipalsAndTheirAuthenticationsArePaired)
{
    // With prplname and domain these 18 options bring the authentication to 20, which leaves no
    // room for a password.
    std::string many;
    for (int i = 0; i < 18; i++)
        many += "o" + std::to_string(i) + "=v\n";
    struct Row {
        const char *name;
        std::string content;
        int rc;
        std::string actions;
    };
    // The expected texts follow the list order, which is the reverse of the order in the file for
    // sections of one kind: in the row with two pairs carol comes before bob and gets G1.
    const std::vector<Row> rows = {
        {"a qx domain of the same name pairs",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=qx:sales\n", 0,
         "addprpl(prplname=bob,domain=sales,password=G1) authenticate(prplname=bob,domain=qx:sales,password=G1)"},
        {"a domain without type pairs",
         "[addprpl]\ndomain=sales\nprplname=bob\n[authenticate]\ndomain=sales\nprplname=bob\n", 0,
         "addprpl(domain=sales,prplname=bob,password=G1) authenticate(domain=sales,prplname=bob,password=G1)"},
        {"another domain type does not pair",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=unixpwd:sales\n", 0,
         "addprpl(prplname=bob,domain=sales) authenticate(prplname=bob,domain=unixpwd:sales)"},
        {"a principal with its password is passed over",
         "[addprpl]\nprplname=bob\npassword=Given1\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=sales\n", 0,
         "addprpl(prplname=bob,password=Given1,domain=sales) authenticate(prplname=bob,domain=sales)"},
        {"an authentication with its password after the names is not paired",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=sales\npassword=p\n", 0,
         "addprpl(prplname=bob,domain=sales) authenticate(prplname=bob,domain=sales,password=p)"},
        {"an authentication with its password before the names is not paired",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\npassword=p\nprplname=bob\ndomain=sales\n", 0,
         "addprpl(prplname=bob,domain=sales) authenticate(password=p,prplname=bob,domain=sales)"},
        {"principal and domain from two authentications do not add up",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=hr\n"
         "[authenticate]\nprplname=carol\ndomain=sales\n", 0,
         "addprpl(prplname=bob,domain=sales) authenticate(prplname=carol,domain=sales) "
         "authenticate(prplname=bob,domain=hr)"},
        {"the last value of a principal's options counts",
         "[addprpl]\nprplname=x\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=sales\n", 0,
         "addprpl(prplname=x,prplname=bob,domain=sales,password=G1) "
         "authenticate(prplname=bob,domain=sales,password=G1)"},
        {"two principals for one authentication: only the first in list order",
         "[addprpl]\nprplname=bob\ndomain=sales\ncomment=a\n[addprpl]\nprplname=bob\ndomain=qx:sales\n"
         "[addprpl]\nprplname=bob\ndomain=sales\ncomment=b\n[authenticate]\nprplname=bob\ndomain=sales\n", 0,
         "addprpl(prplname=bob,domain=sales,comment=b,password=G1) addprpl(prplname=bob,domain=qx:sales) "
         "addprpl(prplname=bob,domain=sales,comment=a) authenticate(prplname=bob,domain=sales,password=G1)"},
        {"two pairs get two passwords",
         "[addprpl]\nprplname=bob\ndomain=sales\n[addprpl]\nprplname=carol\ndomain=sales\n"
         "[authenticate]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=carol\ndomain=sales\n", 0,
         "addprpl(prplname=carol,domain=sales,password=G1) addprpl(prplname=bob,domain=sales,password=G2) "
         "authenticate(prplname=carol,domain=sales,password=G1) authenticate(prplname=bob,domain=sales,password=G2)"},
        {"an authentication of twenty options stops the pairing",
         "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=sales\n" + many, -1,
         "addprpl(prplname=bob,domain=sales) authenticate(prplname=bob,domain=sales," +
             [&] {
                 // Builds the same 18 options again, in the form that describe prints.
                 std::string t;
                 for (int i = 0; i < 18; i++)
                     t += std::string(i > 0 ? "," : "") + "o" + std::to_string(i) + "=v";
                 return t;
             }() + ")"},
        {"no authentication at all", "[addprpl]\nprplname=bob\ndomain=sales\n", 0,
         "addprpl(prplname=bob,domain=sales)"},
    };
    // The generator needs the loaded library, so the rows run inside withLibrary. Failures are
    // gathered as text and compared once outside, where an empty string means that every row
    // passed.
    std::string result = withLibrary([&] {
        std::string failures;
        for (const Row &r : rows) {
            const std::string path = dir_ + "/pairs";
            // One object writes the row's content as a package file and a second one reads it
            // back, so the pairing works on actions that come from parsing.
            wqnatpkg writer(path.c_str(), OBTYPE_CONTEXT);
            writer.setData(r.content.data(), static_cast<unsigned>(r.content.size()));
            wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
            // No row expects -2, so a package that could not be written or parsed shows up as a
            // failure.
            int rc = -2;
            // The output is captured because the pairing must print nothing, least of all a
            // password.
            std::string out = captured_stdout([&] {
                if (writer.obfuscate() == 0 && pkg.parse() == 0)
                    rc = pkg.checkAndGenPass();
            });
            // The actions are described after a refusal as well, to show that neither of the two
            // got a password.
            std::string actions = describe(pkg);
            if (rc != r.rc || actions != r.actions || !out.empty())
                failures += std::string(r.name) + ": " + std::to_string(rc) + " [" + actions + "] " + out + "\n";
        }
        return failures;
    });
    EXPECT_EQ("", result);
}

// Parses one unchanged file 20 times and expects a different password each time, then draws 200
// more from the generator directly.
TEST_F(WqnatGeneratedPasswords, EveryPackageGetsPasswordsOfItsOwn)
{
    std::string result = withLibrary([&] {
        const std::string content = "[addprpl]\nprplname=bob\ndomain=sales\n[authenticate]\nprplname=bob\ndomain=sales\n";
        const std::string path = dir_ + "/own";
        wqnatpkg writer(path.c_str(), OBTYPE_CONTEXT);
        writer.setData(content.data(), static_cast<unsigned>(content.size()));
        if (writer.obfuscate() != 0)
            return std::string("not written");
        std::set<std::string> seen;
        for (int i = 0; i < 20; i++) {
            wqnatpkg pkg(path.c_str(), OBTYPE_CONTEXT);
            std::vector<std::string> generated;
            // The order of the conditions matters: describe fills the list whose size is checked
            // next. Exactly one entry means that both actions carry the same password.
            if (pkg.parse() != 0 || pkg.checkAndGenPass() != 0 || describe(pkg, &generated).find("G1") == std::string::npos ||
                generated.size() != 1)
                return std::string("no pair");
            seen.insert(generated[0]);
        }
        // A set drops duplicates, so fewer than 20 entries mean that two packages shared a
        // password.
        if (seen.size() != 20)
            return "20 packages got " + std::to_string(seen.size()) + " passwords";
        // The generator alone.
        for (int i = 0; i < 200; i++) {
            char *text = nullptr;
            int length = 0;
            // Checks both the reported length and the terminator, since the encoder's text is
            // longer and genPass cuts it.
            if (genPass(&text, &length) != 0 || length != 16 || std::strlen(text) != 16 || !isBase64(text))
                return "a generated password of " + std::to_string(length) + " characters";
            seen.insert(text);
            qlnsAtFree(text);
        }
        // The set still holds the 20 package passwords, so 20 + 200 distinct ones are expected.
        if (seen.size() != 220)
            return std::string("a password came twice");
        char *text = nullptr;
        int length = 0;
        // The text pointer must still be null, which shows that the refused call with an absent
        // length handed nothing out.
        if (genPass(nullptr, &length) != -1 || genPass(&text, nullptr) != -1 || text != nullptr)
            return std::string("an absent out parameter was accepted");
        return std::string();
    });
    EXPECT_EQ("", result);
}

TEST_F(WqnatGeneratedPasswords, TheEncoderAndTheUserLookUp)
{
    std::string result = withLibrary([&] {
        std::string failures;
        // The first two bytes are chosen to reach the last two characters of the alphabet: 0xfb
        // 0xff splits into the six-bit values 62 and 63, '+' and '/'.
        const unsigned char sixteen[16] = {0xfb, 0xff, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        char *text = nullptr;
        int length = 0;
        // The length of 25 counts the terminator after 24 characters. The sixteenth byte stands
        // alone in its group, hence the two padding characters.
        if (b64_encode(sixteen, 16, &text, &length) != 0 || length != 25 ||
            std::string(text) != "+/8AAQIDBAUGBwgJCgsMDQ==")
            failures += "16 bytes: " + std::string(text != nullptr ? text : "") + " " + std::to_string(length) + "\n";
        qlnsAtFree(text);
        text = nullptr;
        // Two bytes fill one group with a single padding character: four characters and the
        // terminator make 5.
        if (b64_encode(sixteen, 2, &text, &length) != 0 || std::string(text) != "+/8=" || length != 5)
            failures += "2 bytes\n";
        qlnsAtFree(text);
        // A null source, a length of zero and an absent text pointer are each refused with the
        // invalid-argument code.
        if (b64_encode(nullptr, 3, &text, &length) != 0x6002 || b64_encode(sixteen, 0, &text, &length) != 0x6002 ||
            b64_encode(sixteen, 3, nullptr, &length) != 0x6002)
            failures += "absent arguments were accepted\n";

        at_osusr_t *user = nullptr;
        // Expects the usual entry of user 0: name root, group 0 and home /root.
        if (at_get_os_userinfo(0, &user) != 0 || std::string(user->name) != "root" || user->uid != 0 ||
            user->gid != 0 || std::string(user->home) != "/root")
            failures += "no record of root\n";
        qlnsAtFree(user);
        user = nullptr;
        if (at_get_os_userinfo(at_test::kNobody, &user) != 0 || std::string(user->name) != "nobody")
            failures += "no record of nobody\n";
        qlnsAtFree(user);
        // Starts from a pointer that is not null, so the check below proves that the look-up
        // clears it even when it finds nobody.
        user = reinterpret_cast<at_osusr_t *>(&failures);
        // The number is meant to have no entry in the password database; -1 tells this case from a
        // failed look-up with an error number.
        if (at_get_os_userinfo(4000000000u, &user) != -1 || user != nullptr)
            failures += "a user without entry was found\n";

        char name[8];
        // The effective user has to be root while this runs; the mixing check below relies on the
        // same name.
        if (utils_get_effective_user_name(name, sizeof name) != 0 || std::string(name) != "root")
            failures += "the effective user is not root\n";
        // Four bytes hold "root" but not its terminator, so the name is refused and the buffer
        // left cleared. A size of 0 and a null buffer are refused before anything is written.
        if (utils_get_effective_user_name(name, 4) != -1 || name[0] != '\0' ||
            utils_get_effective_user_name(name, 0) != -1 || utils_get_effective_user_name(nullptr, 8) != -1)
            failures += "a name that does not fit was given\n";

        // The mixing: the process id byte by byte, the name's characters together, the time.
        unsigned char buffer[6] = {0, 0, 0, 0, 0xff, 0x0f};
        // The clock may tick during the call, so the low byte of the time is taken before and
        // after, and either may explain the result.
        const unsigned char before = static_cast<unsigned char>(std::time(nullptr));
        get_text(buffer, 6);
        const unsigned char after = static_cast<unsigned char>(std::time(nullptr));
        const unsigned p = static_cast<unsigned>(getpid());
        const unsigned char nameMix = 'r' ^ 'o' ^ 'o' ^ 't';
        bool same = false;
        // One time value has to fit all six bytes; a mixture of the two would be an error.
        for (unsigned char t : {before, after}) {
            bool all = true;
            const unsigned char start[6] = {0, 0, 0, 0, 0xff, 0x0f};
            // Six bytes reach past the four of the process id, so bytes 4 and 5 show that its use
            // starts over. Their starting values 0xff and 0x0f show that the bytes are mixed in
            // place, not overwritten.
            for (int i = 0; i < 6; i++)
                all = all && buffer[i] == (start[i] ^ static_cast<unsigned char>(p >> (8 * (i % 4))) ^ nameMix ^ t);
            same = same || all;
        }
        if (!same)
            failures += "the mixing is not the process, the user and the time\n";
        unsigned char untouched[2] = {7, 9};
        // A length of zero succeeds and must leave the bytes as they were.
        if (get_text(untouched, 0) != 0 || untouched[0] != 7 || untouched[1] != 9)
            failures += "no bytes were mixed all the same\n";
        return failures;
    });
    EXPECT_EQ("", result);
}
