// "authenticate": one request to the library for a principal's credential, with the password
// given, asked for without echo, or (type "pam") left to the broker's questions, which reach
// the user through the prompt callback. A password typed on the command line is taken, but
// the tool warns and blanks it in its argument vector once read; no password is printed.
#include <cstdio>
#include <cstring>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnat_cred.h"
#include "wqnat_secret.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char kSynopsis[] =
    "authenticate  [-d <domain type:domain name>] [-p <principal name> [-s <password>]] "
    "[-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]";
const char kHelp[] =
    "authenticate  [-d <domain type:domain name>] -p <principal name> [-s <password>]] "
    "[-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]\nParameters\n"
    "-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
    "-s,--password Principal's Password\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
const char kCommand[] = "authenticate";

// The request's memory that the command owns.
struct Request {
    // The name and password pointers borrow from string locals of the handler, which are declared
    // before the request and so outlive it.
    qlnsat_userinfo_t user{};
    // Both blocks start null and are released in the destructor, so a return at any point after
    // the declaration needs no clean-up of its own.
    qlnsat_brokerinfo_t *broker = nullptr;
    qlnsat_credential_t credential = nullptr;
    ~Request()
    {
        qlnsAtFree(credential);
        qlnsAtFree(broker);
    }
};

}  // namespace

// Works in stages: read the options, blank a typed password, check what is left over, build the
// request, prompt if needed, then make the one library call. The result is 0 for success or help,
// otherwise a message number. Every return taken while a password is held wipes it first.
int fnauthenticate(int argc, const char **argv)
{
    const std::string usageLine = create_usage_string(kSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, create_usage_string(kHelp), 3);
        return 0;
    }
    std::string principal, password, domain, broker, userInfo;
    bool fromUserInfo = false;
    try {
        // A result of 1 means this spelling was not found, and the other one is tried. The same
        // pattern serves the options below.
        if (consumeSecretOption("--userinfo", userInfo) == 1)
            consumeSecretOption("-u", userInfo);
        // With separate options, each part has its own pair of spellings. With user information,
        // parts 0, 1 and 2 give principal, password and domain, and just the broker is still read
        // as an option, so a -p or -d given as well is left for the unrecognized-token check.
        if (userInfo.empty()) {
            if (consumeOptionalCommandOption("--domain", domain) == 1)
                consumeOptionalCommandOption("-d", domain);
            if (consumeOptionalCommandOption("-p", principal) == 1)
                consumeOptionalCommandOption("--prplname", principal);
            if (consumeSecretOption("-s", password) == 1)
                consumeSecretOption("--password", password);
            if (consumeOptionalCommandOption("-b", broker) == 1)
                consumeOptionalCommandOption("--broker", broker);
        } else {
            fromUserInfo = true;
            // A part the user information lacks leaves its text as it was.
            try {
                parseUserInfo(userInfo, principal, 0);
            } catch (const WqnCliException &) {
            }
            try {
                parseUserInfo(userInfo, password, 1);
            } catch (const WqnCliException &) {
            }
            // Not wrapped like the two parts above: an exception for the domain part reaches the
            // outer handler and ends the command with 7001.
            parseUserInfo(userInfo, domain, 2);
            if (consumeOptionalCommandOption("--broker", broker) == 1)
                consumeOptionalCommandOption("-b", broker);
        }
    } catch (const WqnCliException &e) {
        // Either text may already hold the password when a later option fails, so both are wiped
        // before anything is printed.
        wipe(password);
        wipe(userInfo);
        PrintUMIString(7005, kCommand, e.getMessage(), 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7001;
    }
    // Comes before the left-over check, so a password is blanked in the argument vector even when
    // the command then ends in a usage error.
    if (!password.empty()) {
        warnPasswordOnCommandLine();
        static const char *const passwordOptions[] = {"-s", "--password", nullptr};
        static const char *const userOptions[] = {"--userinfo", "-u", nullptr};
        // In user information the password follows the principal and one more character, hence the
        // offset: a principal "bob" gives 3 + 1 = 4.
        if (fromUserInfo)
            blankArgument(argc, argv, userOptions, userInfo, password, principal.size() + 1);
        else
            blankArgument(argc, argv, passwordOptions, password);
    }
    // Has to wait until here, because blankArgument still needs the full text to find the
    // argument.
    wipe(userInfo);

    if (allCommandsConsumed() != 0) {
        wipe(password);
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        std::printf("%s\n", usageLine.c_str());
        return 7002;
    }
    // A password with no principal is refused before the domain is even parsed.
    if (!password.empty() && principal.empty()) {
        wipe(password);
        PrintI18NSimpleStringUMIMessage(0xc0000074, 7007, kCommand, "Missing Principal Name", 1);
        return 7007;
    }

    Request request;
    parseAndAssignDomain(&request.user.domain, domain);
    // A domain argument without any type was refused by the parser (message 7114).
    if (request.user.domain.domaintype == nullptr) {
        wipe(password);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7001;
    }
    if (!broker.empty())
        parseAndAssignBrokerInfo(broker, &request.broker, nullptr, nullptr, nullptr, nullptr);
    // Without a principal the name stays null, which also skips the password prompt below.
    if (!principal.empty())
        request.user.name = principal.data();
    // For this domain type the principal is required; other types may go to the library with a
    // null name.
    if (std::strcmp(request.user.domain.domaintype, "unixpwd") == 0 && principal.empty()) {
        wipe(password);
        PrintI18NSimpleStringUMIMessage(0xc0000074, 7007, kCommand, "Missing Principal Name", 1);
        return 7007;
    }
    // Asks only when there is a name to ask for, no password yet, and a type other than "pam",
    // whose questions come through auth_clbk during the library call.
    if (request.user.name != nullptr && password.empty() &&
        std::strcmp(request.user.domain.domaintype, "pam") != 0) {
        // The prompt reaches the terminal once echo is off (the reader flushes it).
        PrintI18NFormattedStringMessage(0xc00000a7, "Enter password for ");
        std::printf("%s: ", request.user.name);
        char *typed = readPassword("");
        if (typed != nullptr) {
            // Must be noted before the buffer is cleared, since afterwards the first character is
            // zero for any input.
            bool empty = typed[0] == '\0';
            if (!empty)
                password = typed;
            // The buffer belongs to this function: it is cleared with a call the compiler may not
            // drop, then released with delete[]. A null result skips all this and the request goes
            // on without a password.
            explicit_bzero(typed, std::strlen(typed));
            delete[] typed;
            if (empty) {
                std::printf("Invalid Password\n");
                return 7006;
            }
        }
    }
    // Stays null rather than pointing at an empty text when there is no password.
    if (!password.empty())
        request.user.password = password.data();

    qlnsat_authinfo1_t info{&request.user, request.broker, nullptr, free_clbk, auth_clbk};
    int rc = qlnsAtAuthenticateEx(at_handle, 0, &info, &request.credential);
    // The password is needed no longer than the call, so it is wiped before the result is looked
    // at, and the pointer to it is dropped.
    wipe(password);
    request.user.password = nullptr;
    // The credential is not shown; the request's destructor frees it on return.
    if (rc == 0) {
        printHeader(kCommand);
        PrintI18NFormattedStringMessage(0xc0000071, "Authenticated User");
        std::printf("%s\n", principal.c_str());
        printFooter();
        return 0;
    }
    std::printf("\n");
    // Printed for every failure. The switch may add a second message and a more precise result:
    // QLNSAT_ERR_CONNECT prints the 7006 line, then the 7010 line, and returns 7010, while a code
    // without a case returns 7006.
    PrintI18NFormattedStringUMIMessage(0xc0000073, 7006, kCommand, "Authentication Failed", 1);
    switch (rc) {
    case QLNSAT_ERR_CERTVERIFY:
        std::printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000077, 7009, kCommand,
                                        "Certificate Verification Failed", 1);
        return 7009;
    case QLNSAT_ERR_CONNECT:
    case QLNSAT_ERR_BROKERINFO:
        std::printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000078, 7010, kCommand, "Unable To Connect To Server",
                                        1);
        return 7010;
    case QLNSAT_ERR_CLOCKSKEW:
        std::printf("\n");
        PrintI18NFormattedStringMessage(
            0xc00000dc, "Clock skew detected; sync up date/time with authentication broker : ");
        // Shows the broker as it was given, or an empty text when the request named none.
        std::printf("%s\n", broker.c_str());
        return 7156;
    case QLNSAT_ERR_CERTEXPIRED:
        std::printf("\n");
        PrintI18NSimpleStringUMIMessage(0xc0000168, 7175, kCommand, "Credential has expired.", 1);
        return 7175;
    default:
        return 7006;
    }
}
