// "renewcredential", "deletecred" and "deleteexpiredcreds": fresh credentials in place of
// stored ones, and the removal of stored credentials by owner or by expiry.
#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_credstore.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Codes of the library's renewal.
constexpr int kInvalidDomainType = 0x6028;
// Unlike the code above, which ends the renewal at once, this one only means that the broker does
// not know this credential, so fnrenewcredential goes on to the next.
constexpr int kNoSuchIdentity = 0x602F;

const char kRenewSynopsis[] =
    "renewcredential -d <domain type:domain name> -p <principal name> -b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]";
const char kDeleteSynopsis[] =
    "deletecred -d <domain type:domain name> [-p <principal name> [-b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]";
const char kParameters[] =
    "\nParameters\n-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";

// Owns the list that qlnsAtGetCredentials allocates, so that each early return in the commands
// releases it. Keep it as one local per call: a copy would hold the same pointer and free it
// again.
struct Credentials {
    qlnsat_credential_t *list = nullptr;
    int count = 0;
    ~Credentials() { qlnsAtFree(list); }
};

// An option whose absence or missing value counts as not given.
void takeIgnoringErrors(const char *first, const char *second, std::string &value)
{
    try {
        ::takeOption(first, second, false, value);
    } catch (const WqnCliException &) {
        // An option error then looks the same as an absent option, and callers only have to test
        // for an empty string.
        value.clear();
    }
}

// The options both commands share: -u, or -d and -p; then -b. 0, or after an option error
// the printed 7005 line and synopsis and 7001; left-over options 7002 (printed).
int takeOptions(const char *command, const std::string &usageLine, bool principalRequired,
                std::string &principal, std::string &domain, std::string &broker)
{
    std::string userInfo;
    try {
        // The long spelling is looked up only when the short one returns 1.
        if (consumeOptionalCommandOption("-u", userInfo) == 1)
            consumeOptionalCommandOption("--userinfo", userInfo);
        // With user information given, -d and -p are not taken here, so giving them as well leaves
        // them for the allCommandsConsumed check below.
        if (!userInfo.empty()) {
            if (principalRequired) {
                parseUserInfo(userInfo, principal, 0);
            } else {
                // Part 0 is the principal and part 2 the domain: alice@unixpwd:h gives alice and
                // unixpwd:h. Where the principal is optional its error is dropped here, while an
                // error in the domain part still reaches the outer handler.
                try {
                    parseUserInfo(userInfo, principal, 0);
                } catch (const WqnCliException &) {
                    principal.clear();
                }
            }
            parseUserInfo(userInfo, domain, 2);
        } else {
            ::takeOption("--domain", "-d", true, domain);
            if (principalRequired) {
                ::takeOption("--prplname", "-p", true, principal);
            } else {
                takeIgnoringErrors("--prplname", "-p", principal);
            }
        }
    } catch (const WqnCliException &e) {
        return wqncred::reportOptionError(command, e, usageLine);
    }
    // The broker is optional for both commands. It has to be taken before the left-over check,
    // which would otherwise count -b as unrecognized.
    takeIgnoringErrors("--broker", "-b", broker);
    if (allCommandsConsumed() != 0)
        return wqncred::reportLeftOver(command, usageLine);
    return 0;
}

}  // namespace

using namespace wqncred;

int fnrenewcredential(int, const char **)
{
    const char *command = "renewcredential";
    const std::string usageLine = create_usage_string(kRenewSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(std::string(kRenewSynopsis) + kParameters), 3);
        return 0;
    }
    std::string principal, domain, broker;
    if (int rc = takeOptions(command, usageLine, true, principal, domain, broker))
        return rc;
    qlnsat_userinfo_t user{};
    parseAndAssignDomain(&user.domain, domain);
    // user.name points into the buffer of principal, so the string must stay alive and unchanged
    // until the last library call that takes user.
    user.name = principal.data();
    BrokerRecord record(broker);
    Credentials creds;
    qlnsAtGetCredentials(at_handle, &user, record.record, &creds.list, &creds.count);
    // The call's own result is not looked at: the initial null and 0 in creds make a failure that
    // sets nothing end here too, with the same message as an empty answer.
    if (creds.count < 1 || creds.list == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc0000011, 7003, command, "Error Getting credentials.", 1);
        return 7003;
    }
    // Stops at the first credential that is renewed or that fails for a reason other than an
    // unknown identity. With two credentials answering 0x602F and then 0, the second is renewed
    // and success is printed once; if both answer 0x602F the loop runs out and the result is 7122.
    for (int i = 0; i < creds.count; i++) {
        qlnsat_credential_t renewed = nullptr;
        int rc = qlnsAtCredentialRenew(at_handle, creds.list[i], record.record, &renewed);
        if (rc == 0) {
            // Only the result code matters to the command, so the returned credential is released
            // straight away.
            qlnsAtFree(renewed);
            printHeader(command);
            PrintI18NSimpleStringMessage(0xc00000b0, "Renewed credential successfully", 1);
            printFooter();
            return 0;
        }
        if (rc == kNoSuchIdentity)
            continue;
        if (rc == kInvalidDomainType) {
            PrintI18NSimpleStringUMIMessage(0xc00000b2, 7121, command,
                                            "Invalid domain type for certificate renewal", 1);
            return 7121;
        }
        PrintI18NSimpleStringUMIMessage(0xc00000b1, 7120, command, "Failed to renew credential", 1);
        return 7120;
    }
    PrintI18NSimpleStringUMIMessage(0xc00000b3, 7122, command,
                                    "Renewal attempt failed, identity does not exist", 1);
    return 7122;
}

int fndeletecred(int, const char **)
{
    const char *command = "deletecred";
    const std::string usageLine = create_usage_string(kDeleteSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(std::string(kDeleteSynopsis) + kParameters), 3);
        return 0;
    }
    std::string principal, domain, broker;
    if (int rc = takeOptions(command, usageLine, false, principal, domain, broker))
        return rc;
    qlnsat_userinfo_t user{};
    if (!domain.empty())
        parseAndAssignDomain(&user.domain, domain);
    // Without a principal the name stays null from the zero initialization, and the library is
    // asked with the domain alone.
    if (!principal.empty())
        user.name = principal.data();
    BrokerRecord record(broker);
    Credentials creds;
    // The list is fetched for its count only. The deletion below selects again by the same user
    // and broker record, so the number printed at the end is what this look-up found.
    if (qlnsAtGetCredentials(at_handle, &user, record.record, &creds.list, &creds.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000011, 7003, command, "Error Getting credentials.", 1);
        return 7003;
    }
    if (creds.count < 1) {
        PrintI18NSimpleStringUMIMessage(0xc0000046, 7003, command, "Credential(s) Not Found", 1);
        return 7003;
    }
    if (qlnsAtDeleteCredentialsFromStore(at_handle, &user, record.record) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000012, 7019, command, "Failed To Delete Credentials.", 1);
        return 7019;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000045, "Deleted:");
    std::printf("%d\n", creds.count);
    printFooter();
    return 0;
}

int fndeleteexpiredcreds(int, const char **)
{
    const char *command = "deleteexpiredcreds";
    // -1 means that there was nothing to report and the command goes on; another value is already
    // the command's result.
    if (int rc = commandWithoutOptions(command); rc != -1)
        return rc;
    int rc = qlnsAtDeleteExpiredCredentialsFromStore(at_handle);
    if (rc == 0) {
        std::printf("Credentials Deleted\n");
        return 0;
    }
    // The printed code and the returned one differ on purpose of the cases: 0x6003 prints 7038,
    // yet the function returns 7040 as it does for the others.
    switch (rc) {
    case 0x6002:
    case 0x6026:
        PrintUMIString(7037, command, "Failed: Internal Error", 1);
        break;
    case 0x6003:
        PrintUMIString(7038, command, "Failed: Memory Exhaustion", 1);
        break;
    case 0x601B:
        PrintUMIString(7039, command, "Failed: Permission Denied to delete files", 1);
        break;
    default:
        PrintUMIString(7040, command, "Fail to delete credentials", 1);
        break;
    }
    return 7040;
}
