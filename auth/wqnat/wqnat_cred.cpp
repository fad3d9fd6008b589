// "showcred": the credentials of the profile's store, all of them, those the library finds
// for a principal (directly, or for the shared local-host store), or those of the own store
// that match the principal, domain type and domain name given; and the detail block of one
// credential that the trust commands share.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_cred.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char kSynopsis[] =
    "showcred [ -d <domain type:domain name> [-p <principal name> [-b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]]";
// Shown only when help is asked for; the error paths print the shorter synopsis without the
// parameter list.
const char kHelp[] =
    "showcred [ -d <domain type:domain name> [-p <principal name> [-b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]]\nParameters\n"
    "-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
const char kCommand[] = "showcred";

// An optional option whose missing value counts as not given.
void takeOptional(const char *first, const char *second, std::string &value)
{
    // The second spelling is tried only when the first call returns 1, and an exception from
    // either call ends in the same handler.
    try {
        if (consumeOptionalCommandOption(first, value) == 1)
            consumeOptionalCommandOption(second, value);
    } catch (const WqnCliException &) {
        // Drops whatever was stored before the exception, because fnshowcred decides by empty()
        // whether the option was given.
        value.clear();
    }
}

// The array of credentials the library handed out, released at the end.
struct Credentials {
    // Starts as null so that the destructor has a defined pointer to pass on even when the library
    // call fails without setting it. A copy of this struct would release the same array twice, so
    // keep it as a local.
    qlnsat_credential_t *list = nullptr;
    int count = 0;
    ~Credentials() { qlnsAtFree(list); }
};

// Owns one extracted record. It is declared inside the loop bodies, so each record is released at
// the end of its pass, also on continue or an early return.
struct Details {
    qlnsat_credential_detials_t *record = nullptr;
    ~Details() { qlnsAtFree(record); }
};

// Turns null into an empty string, since neither strcmp nor the %s of printf may be given a null
// pointer.
const char *text(const char *t)
{
    return t != nullptr ? t : "";
}

void label(uint32_t key, const char *defaultText, const char *value)
{
    PrintI18NFormattedStringMessage(key, defaultText);
    std::printf("%s\n", text(value));
}

// Leaves the line open after the label; the caller prints the number, which is the library's count
// in two listings and the number of matches in the filtered one.
void foundLabel()
{
    printHeader(kCommand);
    PrintI18NFormattedStringMessage(0xc0000044, "Found:");
}

// The heading and count go out before any record is extracted. If the third of five extractions
// fails, the output holds the count 5, two blocks and the error, with no footer, and 7016 is
// returned.
int fullListing()
{
    Credentials creds;
    if (qlnsAtGetMyCredentials(at_handle, &creds.list, &creds.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000011, 7003, kCommand, "Error Getting credentials.", 1);
        return 7003;
    }
    foundLabel();
    std::printf("%d\n", creds.count);
    for (int i = 0; i < creds.count; i++) {
        Details d;
        if (qlnsAtExtractInfo(at_handle, creds.list[i], &d.record) != 0 || d.record == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc000007a, 7016, kCommand,
                                            "Failed to Extract Credential Details", 1);
            return 7016;
        }
        printCredentials(d.record, creds.list[i]);
    }
    printFooter();
    return 0;
}

// The direct look-up: 0 after the listing, -1 when it failed or found nothing (nothing
// printed then).
int directListing(const qlnsat_userinfo_t &user, const qlnsat_brokerinfo_t *broker)
{
    Credentials creds;
    // A successful call that yields no credentials is treated like a failed one, so that
    // fnshowcred goes on to filteredListing.
    if (qlnsAtGetCredentials(at_handle, &user, broker, &creds.list, &creds.count) != 0 ||
        creds.count <= 0 || creds.list == nullptr)
        return -1;
    foundLabel();
    std::printf("%d\n", creds.count);
    for (int i = 0; i < creds.count; i++) {
        Details d;
        // The heading is already printed here, so returning -1 would make fnshowcred print a
        // second listing; the entry is passed over instead.
        if (qlnsAtExtractInfo(at_handle, creds.list[i], &d.record) != 0 || d.record == nullptr)
            continue;
        printCredentials(d.record, creds.list[i]);
    }
    printFooter();
    return 0;
}

// A null field in want places no condition, while a field that is set fails against a credential
// without user information. Name and domain type must be equal byte for byte, and only the domain
// name goes through normalized_compare. With just the type "ldap" wanted, any user of type "ldap"
// matches, but "LDAP" does not.
bool matches(const qlnsat_credential_detials_t &d, const qlnsat_userinfo_t &want)
{
    const qlnsat_userinfo_t *have = d.userinfo;
    if (want.name != nullptr && (have == nullptr || std::strcmp(want.name, text(have->name)) != 0))
        return false;
    if (want.domain.domaintype != nullptr &&
        (have == nullptr || std::strcmp(want.domain.domaintype, text(have->domain.domaintype)) != 0))
        return false;
    if (want.domain.domainname != nullptr &&
        (have == nullptr || !normalized_compare(want.domain.domainname, text(have->domain.domainname))))
        return false;
    return true;
}

int filteredListing(const qlnsat_userinfo_t &user)
{
    Credentials creds;
    if (qlnsAtGetMyCredentials(at_handle, &creds.list, &creds.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000011, 7003, kCommand, "Error Getting credentials.", 1);
        return 7003;
    }
    foundLabel();
    if (creds.count <= 0) {
        std::printf("0\n");
        printFooter();
        return 0;
    }
    auto failed = []() {
        PrintI18NSimpleStringUMIMessage(0xc000007a, 7016, kCommand,
                                        "Failed to Extract Credential Details", 1);
        return 7016;
    };
    // The number of matches is printed before the blocks, so the store is walked twice. Only
    // indexes are kept: with matches at 1 and 4, the count is 2 and those two records are
    // extracted again for printing.
    std::vector<int> found;
    found.reserve(static_cast<size_t>(creds.count));
    for (int i = 0; i < creds.count; i++) {
        Details d;
        if (qlnsAtExtractInfo(at_handle, creds.list[i], &d.record) != 0 || d.record == nullptr)
            return failed();
        if (matches(*d.record, user))
            found.push_back(i);
    }
    std::printf("%zu\n", found.size());
    for (int i : found) {
        Details d;
        if (qlnsAtExtractInfo(at_handle, creds.list[i], &d.record) != 0 || d.record == nullptr)
            return failed();
        printCredentials(d.record, creds.list[i]);
    }
    printFooter();
    return 0;
}

}  // namespace

// Needs both the extracted record and the credential it came from, as the UUID and plugin name are
// looked up from the latter. The record must not be null, which the listings check first, and it
// stays owned by the caller.
int printCredentials(const qlnsat_credential_detials_t *details, const qlnsat_credential_t credential)
{
    const qlnsat_userinfo_t *u = details->userinfo;
    std::printf("\n*************************************\n");
    label(0xc0000038, "User Name:", u != nullptr ? u->name : nullptr);
    label(0xc0000032, "Domain Name:", u != nullptr ? u->domain.domainname : nullptr);
    label(0xc0000033, "Domain Type:", u != nullptr ? u->domain.domaintype : nullptr);
    label(0xc0000039, "Issued By:", details->issuer);
    label(0xc000003a, "Issued To:", details->subject);
    label(0xc0000041, "Friendly Name:", details->reserved_text);
    label(0xc000003b, "Serial Number:", details->serial);
    PrintI18NFormattedStringMessage(0xc000003c, "Root Credential:");
    std::printf("%d\n", details->is_root_broker);
    PrintI18NFormattedStringMessage(0xc000003d, "Trusted Credential:");
    std::printf("%d\n", details->reserved1);
    label(0xc000006f, "Expiry Interval:", details->expiry);
    // The null value makes this a bare heading for the group lines that follow.
    label(0xc000003e, "Group Information:", nullptr);
    PrintI18NFormattedStringMessage(0xc000003f, "Group Count:");
    std::printf("%d\n", details->num_groups);
    for (int i = 0; details->groups != nullptr && i < details->num_groups; i++)
        label(0xc0000040, "Group Name:", details->groups[i]);
    PrintI18NFormattedStringMessage(0xc0000070, "Certificate Hash:");
    printRootHash(details->hash);
    char *uuid = nullptr;
    // The UUID is optional: when the look-up fails or yields null, its line is left out and the
    // block continues. The plugin name below is handled alike.
    if (qlnsAtExtractIssuerUuid(at_handle, credential, &uuid) == 0 && uuid != nullptr) {
        PrintI18NFormattedStringMessage(0x40000135, "UUID:");
        std::printf("\t%s\n", uuid);
    }
    qlnsAtFree(uuid);
    char *plugin = nullptr;
    if (qlnsAtExtractAuthPluginName(at_handle, credential, &plugin) == 0 && plugin != nullptr) {
        PrintI18NFormattedStringMessage(0x40000158, "Authenticated Plugin:");
        std::printf("\t%s\n", plugin);
    }
    qlnsAtFree(plugin);
    return 0;
}

int fnshowcred(int, const char **)
{
    const std::string usageLine = create_usage_string(kSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, create_usage_string(kHelp), 3);
        return 0;
    }
    std::string userInfo, principal, domain, broker;
    try {
        // Unlike the options read through takeOptional, a user information option that throws ends
        // the command with 7002.
        if (consumeOptionalCommandOption("-u", userInfo) == 1)
            consumeOptionalCommandOption("--userinfo", userInfo);
    } catch (const WqnCliException &) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7002;
    }
    if (userInfo.empty()) {
        // These are consumed only without user information, so a domain or principal option given
        // beside it is left over for the allCommandsConsumed check.
        takeOptional("--domain", "-d", domain);
        takeOptional("--prplname", "-p", principal);
    } else {
        // Each part has its own try block, so a missing domain does not discard the principal, or
        // the reverse.
        try {
            parseUserInfo(userInfo, principal, 0);
        } catch (const WqnCliException &) {
        }
        try {
            parseUserInfo(userInfo, domain, 2);
        } catch (const WqnCliException &) {
        }
    }
    takeOptional("--broker", "-b", broker);
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7002;
    }
    const bool d = !domain.empty(), p = !principal.empty(), b = !broker.empty();
    if (!d && !p && b) {
        PrintI18NSimpleStringUMIMessage(0xc0000079, 7015, kCommand,
                                        "User and Domain Information Required with this option", 1);
        return 7015;
    }
    // A broker on its own was refused above, so nothing at all was asked for here.
    if (!d && !p)
        return fullListing();

    qlnsat_userinfo_t user{};
    if (d)
        parseAndAssignDomain(&user.domain, domain);
    // Borrows the string's buffer, so principal must stay unchanged until the listing is done.
    if (p)
        user.name = principal.data();
    // Releases the broker record on either return below.
    struct Broker {
        qlnsat_brokerinfo_t *record = nullptr;
        ~Broker() { qlnsAtFree(record); }
    } brokerRecord;
    if (b)
        parseAndAssignBrokerInfo(broker, &brokerRecord.record, nullptr, nullptr, nullptr, nullptr);
    const bool localhost =
        user.domain.domaintype != nullptr && std::strcmp(user.domain.domaintype, "localhost") == 0;
    // Principal with domain, or a "localhost" domain alone, tries the direct look-up first. A
    // principal alone, or another domain alone, goes straight to the filter, which takes no
    // broker.
    if (((d && p) || (d && localhost)) && directListing(user, brokerRecord.record) == 0)
        return 0;
    return filteredListing(user);
}
