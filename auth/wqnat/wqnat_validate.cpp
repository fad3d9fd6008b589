// "validateprpl" and "validategroup": whether a broker knows a principal or a group of one of
// its domains, and what it knows of it. The broker is the one named, or the library's choice
// for the domain.
#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_details.h"
#include "qlnsat_memory.h"
#include "wqnat_credstore.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The library's answer when the broker refused the name.
constexpr int kNoSuchEntity = 0x603B;

const char kBrokerForm[] = "-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]";

// The report of a validation the library did not complete: the broker's refusal of the name
// as notFound, anything else as failed with its text.
int refused(int rc, const char *command, int notFound, int failed, const char *failedText)
{
    if (rc == kNoSuchEntity) {
        PrintUMIString(notFound, command, "The principal or group does not exist", 1);
        return notFound;
    }
    // Also reached with rc 0, because both callers come here when the library reports success but
    // hands back no details.
    PrintUMIString(failed, command, failedText, 1);
    return failed;
}

}  // namespace

using namespace wqncred;

// A refusal by the library comes back as the number of the message printed, so an unknown
// principal returns 7043 and wqnatExitStatus makes exit status 43 of it.
int fnvalidateprpl(int, const char **)
{
    const char *command = "validateprpl";
    const std::string synopsis = std::string("validateprpl -p <principal name> [-d <domain type:domain "
                                             "name>] [") + kBrokerForm + "]";
    const std::string help = std::string("validateprpl -p <principal name> [-d <domain type:domain "
                                         "name> ") + kBrokerForm +
                             "]\nParameters\n-d,--domain DomainType:DomainName\n"
                             "-p,--prplname PrincipalName\n"
                             "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
    const std::string usageLine = create_usage_string(synopsis);
    // Help is answered before any option is taken; otherwise -h alone would end in the complaint
    // about the missing -p.
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(help), 3);
        return 0;
    }
    std::string userInfo, domain, principal, broker;
    try {
        if (consumeOptionalCommandOption("-u", userInfo) == 1)
            consumeOptionalCommandOption("--userinfo", userInfo);
        // One -u argument carries both names: with alice@unixpwd:host1, part 0 is the principal
        // and part 2 the domain. This branch never takes -p or -d, so -p is mandatory only without
        // -u, and a -p given beside -u is still unconsumed at the left-over check.
        if (!userInfo.empty()) {
            parseUserInfo(userInfo, principal, 0);
            parseUserInfo(userInfo, domain, 2);
        } else {
            ::takeOption("--domain", "-d", false, domain);
            ::takeOption("--prplname", "-p", true, principal);
        }
        ::takeOption("--broker", "-b", false, broker);
    } catch (const WqnCliException &e) {
        return reportOptionError(command, e, usageLine);
    }
    // Must follow the last takeOption call, since what is still unconsumed here counts as
    // unrecognised and ends the run before the broker is asked anything.
    if (allCommandsConsumed() != 0)
        return reportLeftOver(command, usageLine);
    qlnsat_userinfo_t user{};
    parseAndAssignDomain(&user.domain, domain);
    // The record points into principal's buffer, so the string must stay unchanged and in scope
    // until qlnsAtValidatePrpl has returned.
    user.name = principal.data();
    BrokerRecord record(broker);
    qlnsat_prpl_details_t *details = nullptr;
    int rc = qlnsAtValidatePrpl(at_handle, &user, record.record, &details);
    // Success without details counts as a failure too, because the report below reads through the
    // pointer. Both ways out from here release details with qlnsAtFree.
    if (rc != 0 || details == nullptr) {
        qlnsAtFree(details);
        return refused(rc, command, 7043, 7046, "Failed to Validate Principal");
    }
    // The header waits until the answer is in, so a refused name prints its error line alone.
    printHeader(command);
    std::printf("Validated Principal %s\n", details->fullname != nullptr ? details->fullname : "");
    std::printf("Details: \n");
    // Whether the account may be used: the opposite of the broker's locked flag.
    std::printf("Enabled: %d\n", details->locked != 0 ? 0 : 1);
    std::printf("Group Count: %d\n", details->num_groups);
    // A null list prints no names whatever num_groups says, and a null entry prints an empty name,
    // so neither reaches printf's %s.
    for (int i = 0; details->groups != nullptr && i < details->num_groups; i++)
        std::printf("Group Name: %s\n", details->groups[i] != nullptr ? details->groups[i] : "");
    printFooter();
    qlnsAtFree(details);
    return 0;
}

// Follows the same course as fnvalidateprpl, but the group comes by its own option only, with no
// combined form, and an unknown name returns 7042, exit status 42.
int fnvalidategroup(int, const char **)
{
    const char *command = "validategroup";
    const std::string synopsis = std::string("validategroup -g <group name> [-d <domain type:domain "
                                             "name>] [") + kBrokerForm + "]\n";
    const std::string help = std::string("validategroup -g <group name> [-d <domain type:domain "
                                         "name> ") + kBrokerForm +
                             "]\nParameters\n-g,--groupname GroupName\n"
                             "-d,--domain DomainType:DomainName\n"
                             "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
    const std::string usageLine = create_usage_string(synopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(help), 3);
        return 0;
    }
    std::string group, domain, broker;
    try {
        ::takeOption("--groupname", "-g", true, group);
        ::takeOption("--domain", "-d", false, domain);
        ::takeOption("--broker", "-b", false, broker);
    } catch (const WqnCliException &e) {
        return reportOptionError(command, e, usageLine);
    }
    if (allCommandsConsumed() != 0)
        return reportLeftOver(command, usageLine);
    qlnsat_domaininfo_t domainRecord{};
    parseAndAssignDomain(&domainRecord, domain);
    qlnsat_groupinfo_t groupRecord{};
    // The group record holds domain type and name as direct fields, so they are copied out of the
    // record parsed above. The group name is again a pointer into a local string that has to last
    // until the library call returns.
    groupRecord.domaintype = domainRecord.domaintype;
    groupRecord.domainname = domainRecord.domainname;
    groupRecord.groupname = group.data();
    BrokerRecord record(broker);
    qlnsat_group_details_t *details = nullptr;
    int rc = qlnsAtValidateGroup(at_handle, &groupRecord, record.record, &details);
    if (rc != 0 || details == nullptr) {
        qlnsAtFree(details);
        return refused(rc, command, 7042, 7044, "Failed to Validate Group");
    }
    printHeader(command);
    std::printf("Validated Group %s\n", details->name != nullptr ? details->name : "");
    printFooter();
    qlnsAtFree(details);
    return 0;
}
