// "addprpl": creates a principal in a private domain of a local repository. The password comes
// from "-s"/"--password", from the user information "-u" or from two prompts without echo; one
// typed on the command line is warned about and blanked in the argument vector once read. No
// password is printed, and every copy is wiped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnat_pdr.h"
#include "wqnat_prpl.h"
#include "wqnat_secret.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The name in this command's messages, except that the refusal of leftover tokens and the success
// report say "createprpl". The tests compare those texts in full, so the two names cannot be
// merged without changing them.
const char kCommand[] = "addprpl";
const char kSynopsis[] =
    "addprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-s <password>] "
    "[-e < expiry period (sec)>] [-q < default|user|service >] [-c] [-x] [-i] [-o] [ [-b "
    "<host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ";
const char kParameters[] =
    "Parameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
    "Name\n-s,--password Principal's Password\n-e,--credexpiry Expiry Period in seconds\n"
    "-q,--prpltype Principal Type\n-c,--can_proxy Can Proxy\n-x,--can_accept_proxy Can Accept "
    "Proxy\n-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin Is Domain Admin\n"
    "-b,--broker BrokerName:ZNXPort:QxSSIOPServiceID\n";

// A flag option by its short, then its long name: 1 when given.
int flagOption(const char *shortName, const char *longName)
{
    // The look-up writes 0 for a flag that is present, so 0 becomes 1 and the initial -1 becomes
    // 0. The long name is tried only when the short one was not found.
    int32_t flag = -1;
    if (consumeBoolCommandOption(shortName, flag) == -1)
        consumeBoolCommandOption(longName, flag);
    return flag == 0 ? 1 : 0;
}

// The principal type of a type text: only its first characters count.
int principalType(const std::string &text)
{
    // The comparison is a case-sensitive prefix test: "users" gives 1, "services" gives 2, while
    // "User", "use" and an empty text give 0, the default type.
    if (text.compare(0, 4, "user") == 0)
        return 1;
    if (text.compare(0, 7, "service") == 0)
        return 2;
    return 0;
}

// One prompt's answer; empty when nothing could be read.
std::string prompt(const char *text)
{
    std::string answer;
    char *typed = readPassword(text);
    if (typed != nullptr) {
        answer = typed;
        // The buffer is wiped before its release because delete[] leaves the bytes in memory;
        // explicit_bzero, unlike a plain memset, is not optimised away.
        explicit_bzero(typed, std::strlen(typed));
        delete[] typed;
    }
    return answer;
}

// What the command owns, released (and the secrets wiped) on every way out.
struct State {
    std::string password, userInfo, repeated;
    pd_prpl_attribs_t *record = nullptr;
    // Early returns rely on this destructor, so a new exit needs no clean-up of its own. The
    // expiry integer is chained to the record and has no separate release.
    ~State()
    {
        wipeSecret(password);
        wipeSecret(userInfo);
        wipeSecret(repeated);
        qlnsAtFree(record);
        releasePDRHandles();
    }
};

}  // namespace

// Works in a fixed order: help, options, leftover tokens, repository type, expiry, password,
// administrator rights, domain, creation. The first failing step decides the message and the code
// returned; the tool's exit status is that code less 7000, so 7075 is seen as 75.
int fncreateprpl(int argc, const char **argv)
{
    const std::string usage = create_usage_string(kSynopsis);
    // Help comes before any option is read, so "-h -t" prints it although -t lacks its value.
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, create_usage_string(std::string(kSynopsis) + kParameters), 3);
        return 0;
    }
    State s;
    std::string domain, principal, typeText, expiryText, prplTypeText;
    bool typedPassword = false;
    int canProxy = 0, canAcceptProxy = 0, isBrokerAdmin = 0, isDomainAdmin = 0;
    try {
        // A result of 1 means the short name was absent. If both names are given, the long one
        // stays unread and is refused later as an unrecognized token.
        if (consumeSecretOption("-u", s.userInfo) == 1)
            consumeSecretOption("--userinfo", s.userInfo);
        if (!s.userInfo.empty()) {
            try {
                parseUserInfo(s.userInfo, s.password, 1);
            } catch (const WqnCliException &) {
                // No password part: it is asked for.
                s.password.clear();
            }
            if (!s.password.empty()) {
                // The password part follows the first "/".
                static const char *const userOptions[] = {"-u", "--userinfo", nullptr};
                // The full text identifies the argument and the offset marks where blanking
                // starts: in "g2/Secret1@sales" it is 3. This has to happen before userInfo is
                // wiped below.
                blankArgument(argc, argv, userOptions, s.userInfo, s.password,
                              s.userInfo.find('/') + 1);
                typedPassword = true;
            }
            // Part 0 is the principal and part 2 the domain. Text without a usable form, such as
            // "c9", throws here or on the next line and ends in the outer handler with 7005.
            parseUserInfo(s.userInfo, principal, 0);
            parseUserInfo(s.userInfo, domain, 2);
            wipeSecret(s.userInfo);
        } else {
            // These options are read only without -u; a -d beside -u therefore remains unread and
            // is refused as a leftover token.
            takeOption("--domain", "-d", true, domain);
            takeOption("--prplname", "-p", true, principal);
            // 63 characters are the most accepted here. The test precedes the reading of -t, so an
            // overlong name is reported even when the type is wrong too.
            if (principal.size() >= 64) {
                PrintI18NFormattedStringUMIMessage(0xc00000ce, 7141, kCommand,
                                                   "Parameter value exceeded maximum length :", 1);
                std::printf("--prplname\n");
                return 7141;
            }
        }
        takeOption("--pdrtype", "-t", true, typeText);
        std::string typed;
        if (consumeSecretOption("-s", typed) == 1)
            consumeSecretOption("--password", typed);
        if (!typed.empty()) {
            static const char *const passwordOptions[] = {"-s", "--password", nullptr};
            blankArgument(argc, argv, passwordOptions, typed);
            // A password given with -s replaces one from -u. The swap moves the replaced one into
            // typed, so the next line wipes that old value.
            s.password.swap(typed);
            wipeSecret(typed);
            typedPassword = true;
        }
        if (consumeOptionalCommandOption("-e", expiryText) == 1)
            consumeOptionalCommandOption("--credexpiry", expiryText);
        if (consumeOptionalCommandOption("-q", prplTypeText) == 1)
            consumeOptionalCommandOption("--prpltype", prplTypeText);
        canProxy = flagOption("-c", "--can_proxy");
        canAcceptProxy = flagOption("-x", "--can_accept_proxy");
        isBrokerAdmin = flagOption("-i", "--is_broker_admin");
        isDomainAdmin = flagOption("-o", "--is_domain_admin");
    } catch (const WqnCliException &e) {
        if (typedPassword)
            warnPasswordOnCommandLine();
        PrintUMIString(7005, kCommand, e.getMessage(), 1);
        PrintUMIString(7001, kCommand, usage, 3);
        return 7001;
    }
    // Waiting until the options are read gives one warning even if both -u and -s held a password.
    // The handler above warns for itself because it returns.
    if (typedPassword)
        warnPasswordOnCommandLine();
    // This has to follow every option look-up, since whatever they did not consume counts as
    // unrecognized.
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, "createprpl", "Unrecognized tokens found.",
                                        1);
        PrintUMIString(7001, kCommand, usage, 3);
        return 7002;
    }
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;

    s.record = static_cast<pd_prpl_attribs_t *>(qlnsAtAlloc(sizeof(pd_prpl_attribs_t)));
    // expiry is null if either allocation failed, so one test covers both; a record without its
    // integer is still released by State.
    int *expiry = s.record != nullptr
                      ? static_cast<int *>(qlnsAtChainAlloc(s.record, sizeof(int)))
                      : nullptr;
    if (expiry == nullptr) {
        PrintI18NFormattedStringUMIMessage(0xc000005a, 7074, kCommand,
                                           "Failed To Create Principal:", 1);
        std::printf("%s in Domain %s\n", principal.c_str(), domain.c_str());
        return 7074;
    }
    // Clearing has to come before the fields are set, or it would erase the expiry pointer.
    // Without -e the interval stays 0.
    std::memset(s.record, 0, sizeof *s.record);
    *expiry = 0;
    s.record->expiry = expiry;
    s.record->prpl_type = principalType(prplTypeText);
    if (!expiryText.empty() && expiryFromText(expiryText, kCommand, expiry) != 0)
        return 7058;
    s.record->can_proxy = canProxy;
    s.record->can_accept_proxy = canAcceptProxy;
    s.record->is_broker_admin = isBrokerAdmin;
    s.record->is_domain_admin = isDomainAdmin;

    // Prompts come after the checks of options, type and expiry, so a mistake there is reported
    // before the user types anything.
    if (s.password.empty()) {
        s.password = prompt("Enter password: ");
        s.repeated = prompt("Reenter password: ");
        if (s.password != s.repeated) {
            PrintUMIString(7081, kCommand, "Passwords don't match", 1);
            return 7081;
        }
    }
    // Two unread prompts both give an empty text and so match; the minimum length of 5 refuses
    // them here.
    if (checkPassStrength(s.password) != 0)
        return 7076;
    if (initAtPDRHandle() != 0)
        return 7047;
    // Needs the handle opened by the step before. On failure the look-up prints its own error
    // line, and this command's line follows it.
    if (findDomainHandle(domain.c_str(), &pd_handle, type) != 0) {
        PrintI18NFormattedStringUMIMessage(0xc000004b, 7050, kCommand, "Unable To Find Domain:", 1);
        std::printf("%s\n", domain.c_str());
        return 7050;
    }
    pd_prpl_t *created = nullptr;
    int rc = qlnsAtCreatePDPrincipal(pd_handle, principal.c_str(), s.password.c_str(), s.record,
                                     &created);
    if (rc == 0)
        qlnsAtFree(created);
    // The domain handle is a global, so it is cleared after its release; State's destructor still
    // calls releasePDRHandles afterwards.
    qlnsAtFree(pd_handle);
    pd_handle = nullptr;
    wipeSecret(s.password);
    switch (rc) {
    case 0:
        printReport("createprpl", 0xc000005b, "\nCreated Principal:", principal);
        return 0;
    case QLNSAT_ERR_PRPLEXISTS:
        PrintI18NSimpleStringUMIMessage(0xc0000091, 7075, kCommand,
                                        "Principal already exists in the domain.", 1);
        return 7075;
    default:
        PrintI18NFormattedStringUMIMessage(0xc000005a, 7074, kCommand,
                                           "Failed To Create Principal:", 1);
        std::printf("%s in Domain %s\n", principal.c_str(), domain.c_str());
        return 7074;
    }
}
