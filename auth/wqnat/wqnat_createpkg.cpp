// "createpkg": an administrator builds a scrambled identity deployment package for a target
// host, from an action file of his own or as the standard one (trust the root broker at level
// high, then authenticate as one principal). A value that would change the lines of the
// standard action file (a line end or another control character, a blank or a double quote at
// either end) is refused. A password typed on the command line is taken with a warning and
// blanked in the argument vector; it is never printed.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "wqnat_pdr.h"
#include "wqnat_pkgcmds.h"
#include "wqnat_secret.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"
#include "wqnclicommon.h"

namespace {

const char kCommand[] = "createpkg";
const char kSynopsis[] =
    "createpkg {-i <input file> | -p <principal name> -d <domain type:domain name> [-s <password>] "
    "-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -r <root hash in hex>} -o <package file> "
    "[-x <hostname or ip>]";
const char kParameters[] =
    "\nParameters\n"
    "-i,--in Input File\n"
    "-p,--prplname Principal Name\n"
    "-d,--domain DomainType:DomainName\n"
    "-s,--password Password\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
    "-r,--hash Root Hash in hex\n"
    "-o,--out Package output File\n"
    "-x,--host_ctx Obfuscate with host context\n";

// Throws for a value that would not stand as one value of one line of the action file.
void checkValue(const std::string &value, const std::string &option)
{
    bool bad = !value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                  value.front() == '"' || value.back() == '"');
    for (unsigned char c : value)
        bad = bad || std::iscntrl(c) != 0;
    if (bad)
        throw WqnCliException("invalid value with " + option + "\n");
}

// takeOption, with the value checked under the form that gave it.
void takeChecked(const char *longName, const char *shortName, bool mandatory, std::string &value)
{
    const char *form = commandMap.count(longName) != 0 ? longName : shortName;
    takeOption(longName, shortName, mandatory, value);
    checkValue(value, form);
}

bool isHex(const std::string &text)
{
    for (unsigned char c : text)
        if (std::isxdigit(c) == 0)
            return false;
    return true;
}

// What the command has gathered; the secrets are wiped when it goes.
struct Request {
    std::string input, principal, domain, password, broker, hash, output, host, userInfo;
    std::string passwordOption;  // the option that gave the password, or "-u"
    ~Request()
    {
        wipeSecret(password);
        wipeSecret(userInfo);
    }
};

// Without an input file: the principal, its domain and password, the broker and the root hash.
// 0, or the message number of a failure reported here.
int takeIdentity(Request &r)
{
    if (consumeSecretOption("-u", r.userInfo) == 1)
        consumeSecretOption("--userinfo", r.userInfo);
    if (!r.userInfo.empty()) {
        try {
            parseUserInfo(r.userInfo, r.password, 1);
        } catch (const WqnCliException &) {
            r.password.clear();  // no password part: asked for below
        }
        parseUserInfo(r.userInfo, r.principal, 0);
        parseUserInfo(r.userInfo, r.domain, 2);
        for (const std::string *field : {&r.principal, &r.password, &r.domain})
            checkValue(*field, "-u");
        if (!r.password.empty())
            r.passwordOption = "-u";
    } else {
        takeChecked("--prplname", "-p", true, r.principal);
        takeChecked("--domain", "-d", true, r.domain);
    }
    takeChecked("--broker", "-b", true, r.broker);
    takeChecked("--hash", "-r", true, r.hash);
    if (r.hash.size() != 40 || !isHex(r.hash)) {
        PrintI18NSimpleStringUMIMessage(0xc00000bb, 7128, kCommand, "Invalid Root Hash", 1);
        return 7128;
    }
    if (r.password.empty()) {
        std::string given;
        const char *form = "-s";
        if (consumeSecretOption("-s", given) == 1) {
            form = "--password";
            if (consumeSecretOption("--password", given) == 1)
                form = nullptr;
        }
        if (form != nullptr) {
            r.password.swap(given);
            r.passwordOption = form;
            checkValue(r.password, form);
        } else {
            char *typed = readPassword("Enter Password ");
            if (typed != nullptr) {
                r.password = typed;
                explicit_bzero(typed, std::strlen(typed));
                delete[] typed;
            }
            // The typed answer stands for "-s" and goes into the same line.
            checkValue(r.password, "-s");
        }
    }
    if (checkPassStrength(r.password) != 0)
        return 7076;
    return 0;
}

// The standard action file: trust the root broker at level high, then authenticate.
std::string standardContent(const Request &r)
{
    return "[setuptrust]\nbroker=" + r.broker + "\nhash=" + r.hash +
           "\nsecuritylevel=high\n[authenticate]\nprplname=" + r.principal + "\ndomain=" + r.domain +
           "\npassword=" + r.password + "\nbroker=" + r.broker;
}

}  // namespace

int fncreatepkg(int argc, const char **argv)
{
    if (!local_issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, kCommand,
                                        "Only  administrators could run this command", 1);
        return 7140;
    }
    const std::string usageLine = create_usage_string(kSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, create_usage_string(std::string(kSynopsis) + kParameters), 3);
        return 0;
    }
    Request r;
    try {
        if (consumeOptionalCommandOption("-i", r.input) == 1)
            consumeOptionalCommandOption("--in", r.input);
        if (r.input.empty()) {
            int rc = takeIdentity(r);
            if (!r.passwordOption.empty()) {
                warnPasswordOnCommandLine();
                static const char *const passwordOptions[] = {"-s", "--password", nullptr};
                static const char *const userOptions[] = {"-u", "--userinfo", nullptr};
                if (r.passwordOption == "-u")
                    blankArgument(argc, argv, userOptions, r.userInfo, r.password,
                                  r.principal.size() + 1);
                else
                    blankArgument(argc, argv, passwordOptions, r.password);
            }
            wipeSecret(r.userInfo);
            if (rc != 0)
                return rc;
        }
        if (consumeOptionalCommandOption("--out", r.output) == 1)
            consumeCommandOption("-o", r.output);
        if (consumeOptionalCommandOption("-x", r.host) == 1)
            consumeOptionalCommandOption("--host_ctx", r.host);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kCommand, e.getMessage(), 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7001;
    }
    const OBTYPE mode = r.host.empty() ? OBTYPE_FIXED : OBTYPE_HOST;
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7002;
    }

    std::string content;
    if (!r.input.empty()) {
        char *data = nullptr;
        size_t length = 0;
        if (readFromFile(r.input.c_str(), &data, &length) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc00000c3, 7133, kCommand, "Failed to create package", 1);
            return 7138;
        }
        content.assign(data, length);
        explicit_bzero(data, length);
        std::free(data);
        // The input must be an action file that execpkg will carry out, before anything is
        // packaged or the input deleted.
        wqnatpkg actions(r.input.c_str(), OBTYPE_PLAIN);
        int parsed = actions.parseText(content.data(), content.size());
        if (parsed == 0)
            parsed = actions.verify();
        if (parsed != 0) {
            wipeSecret(content);
            PrintI18NSimpleStringUMIMessage(0xc00000c3, 7133, kCommand, "Failed to create package", 1);
            return 7138;
        }
    } else {
        content = standardContent(r);
    }

    int rc = -1;
    if (content.size() <= static_cast<size_t>(INT_MAX)) {
        wqnatpkg package(r.output.c_str(), mode);
        package.setData(content.data(), static_cast<unsigned>(content.size()));
        if (mode == OBTYPE_HOST)
            package.setHostId(r.host.c_str());
        rc = package.obfuscate();
    }
    wipeSecret(content);
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000c3, 7133, kCommand, "Failed to create package", 1);
        return 7133;
    }
    if (!r.input.empty() && unlink(r.input.c_str()) != 0) {
        PrintI18NSimpleStringMessage(0xc00000d3, "Failed to remove the file : ", 1);
        std::printf("%s\n", r.input.c_str());
    }
    printHeader(kCommand);
    PrintI18NSimpleStringMessage(0xc00000c5, "Successfully Created the Package", 1);
    printFooter();
    return 0;
}
