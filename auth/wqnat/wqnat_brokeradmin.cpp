/*
 * Carries out the commands that show and change the domain-broker map, the authentication
 * sequence, the domain discovery interval and the ZNX exchange flag, and those that show the root
 * broker's hash, a broker's tag, the broker mode and a credential file's name. A handler answers
 * help first, consumes its options, refuses what is left over, calls the library through the
 * shared at_handle and prints its report. Results are 0, a message number or, for the
 * authentication sequence, the library's own code. Options must be consumed before
 * allCommandsConsumed is asked, or they count as unrecognized. Commands with the same shape share
 * one helper that is fed their texts, numbers and library call.
 */
#include "wqnat_brokeradmin.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_details.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "qlnsat_pdr.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

#ifdef _WIN32
#include <windows.h>

#include <exception>
#endif

namespace {

constexpr const char *kStars = "**************************************";

// The library's code for "nothing stored" of the authentication sequence.
constexpr int kNotFound = 0x6016;

// Prints the 7002 line alone. The caller adds the usage line and chooses the result, because the
// commands differ in both.
void unrecognizedTokens(const std::string &command)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, command, "Unrecognized tokens found.", 1);
}

// The usage line as a plain message line (help, and after an option error).
void plainUsage(const std::string &command, const std::string &usageLine)
{
    PrintUMIString(7001, command, usageLine, 3);
}

// Help: the help synopsis as a plain message line; whether it was asked for.
bool answeredHelp(const std::string &command, const std::string &helpSynopsis)
{
    // Handlers ask this before reading options; otherwise a request for help without a required
    // option would end as an option error.
    if (checkForHelp() != 1)
        return false;
    plainUsage(command, create_usage_string(helpSynopsis));
    return true;
}

// The handler sequence of a command without options; -1 to go on, else the result.
int noOptions(const std::string &command)
{
    // With no options to list, the command word serves as its own help synopsis.
    if (answeredHelp(command, command))
        return 0;
    const std::string usageLine = create_usage_string(command);
    if (allCommandsConsumed() != 0) {
        unrecognizedTokens(command);
        plainUsage(command, usageLine);
        return 7002;
    }
    // Help answered is a real result of 0, so callers must test for early >= 0 and not for a
    // nonzero value.
    return -1;
}

// The usage line as an error line with message number 7001.
void errorUsage(const std::string &command, const std::string &usageLine)
{
    // Differs from plainUsage in the last argument alone: 1 makes an error line, 3 a plain message
    // line.
    PrintUMIString(7001, command, usageLine, 1);
}

// An option error: its message as error line 7005, then the usage line; the handler's 7001.
int optionError(const std::string &command, const std::string &usageLine,
                const WqnCliException &e)
{
    // The printed number and the result differ on purpose of the protocol here: the line carries
    // 7005, the handler returns 7001.
    PrintUMIString(7005, command, e.getMessage(), 1);
    plainUsage(command, usageLine);
    return 7001;
}

// A flag whose value, when one was given, is ignored: present or not.
bool takeFlag(const std::string &name)
{
    // Starts at -1 so that an untouched variable reads as absent; 0 is the value that means
    // present.
    int32_t flag = -1;
    try {
        consumeBoolCommandOption(name, flag);
    } catch (const WqnCliException &) {
        // The option was there but carried something the parser refused, which still counts as
        // present.
        return true;
    }
    return flag == 0;
}

// The configuration of the broker is changed by an administrator only: error 7140 otherwise.
bool refusedToNonAdministrator(const std::string &command)
{
    // A result of 0 from issu means the caller is no administrator. Callers ask this before help
    // and options, so such a user gets 7140 even when asking for help.
    if (issu() != 0)
        return false;
    PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, command,
                                    "Only administrators could run this command", 1);
    return true;
}

// Begins with a line break because it is appended directly to a synopsis to form the help text.
constexpr const char *kMapParameters =
    "\nParameters\n-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
    "-d,--domain DomainType:DomainName\n-g,--global Global Map";

using MapCall = int (*)(void *, const qlnsat_domain_broker_entry_t *, int);

// What tells addbrokerdomain and deletebrokerdomain apart.
struct MapCommand {
    std::string command;
    std::string synopsis;
    std::string helpSynopsis;
    // Result for left-over options, the one point of control flow where the two commands differ:
    // 7001 for adding, 7002 for deleting.
    int leftOverResult;
    // The library function that changes the map; both candidates take the handle, the entry and
    // the scope.
    MapCall call;
    uint32_t failureKey;
    // Serves twice: as the number in the error line and as the handler's result.
    int failureNumber;
    const char *failureText;
    uint32_t globalKey;
    const char *globalText;
    uint32_t localKey;
    const char *localText;
};

// Takes the domain, the broker and the scope (-g given: -1 global, else 0 local), changes the
// map with them and reports in which registry.
int mapCommand(const MapCommand &c)
{
    const std::string usageLine = create_usage_string(c.synopsis);
    if (answeredHelp(c.command, c.helpSynopsis))
        return 0;
    std::string domainText, brokerText;
    int scope = 0;
    try {
        takeOption("--domain", "-d", true, domainText);
        takeOption("--broker", "-b", true, brokerText);
        // Read directly and not through takeFlag, so an exception from the flag reaches the
        // handler below and ends as an option error.
        int32_t global = -1;
        consumeBoolCommandOption("-g", global);
        if (global != 0)
            consumeBoolCommandOption("--global", global);
        // The two codings run in opposite directions: a flag that was given leaves global at 0 and
        // yields scope -1, the global registry; an absent one leaves -1 and yields scope 0, the
        // local registry.
        scope = global == 0 ? -1 : 0;
        if (allCommandsConsumed() != 0) {
            unrecognizedTokens(c.command);
            plainUsage(c.command, usageLine);
            return c.leftOverResult;
        }
    } catch (const WqnCliException &e) {
        return optionError(c.command, usageLine, e);
    }
    qlnsat_domaininfo_t domain{nullptr, nullptr};
    parseAndAssignDomain(&domain, domainText);
    qlnsat_brokerinfo_t *broker = nullptr;
    parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr);
    // Holds pointers only, so the domain and the broker must stay alive until the library call
    // returns.
    qlnsat_domain_broker_entry_t entry{&domain, broker};
    int rc = c.call(at_handle, &entry, scope);
    // Freed before the result is tested, so that the failure return and the success return both
    // leave nothing behind.
    qlnsAtFree(broker);
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(c.failureKey, c.failureNumber, c.command, c.failureText, 1);
        // The library's own code is dropped; the user sees the command's message number.
        return c.failureNumber;
    }
    printHeader(c.command);
    if (scope == -1)
        PrintI18NSimpleStringMessage(c.globalKey, c.globalText, 1);
    else
        PrintI18NSimpleStringMessage(c.localKey, c.localText, 1);
    printFooter();
    return 0;
}

}  // namespace

// Results are 0, 7001 for bad or left-over options, and 7107 when the library refuses the entry.
// The work is done by mapCommand.
int fnaddbrokerdomain(int, const char **)
{
    // Left-over options end this command with a usage error (7001).
    return mapCommand({"addbrokerdomain",
                       "addbrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
                       "type:domain name> [-g]",
                       "addbrokerdomain-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
                       "type:domain name> [-g]" + std::string(kMapParameters),
                       7001, qlnsAtAddDomainInfoEntry, 0xc0000007, 7107,
                       "Error Adding Domain-Broker Mapping", 0xc0000008,
                       "Added Domain-Broker Entry in Global Registry.", 0xc0000009,
                       "Added Domain-Broker Entry in Local Registry."});
}

// Results are 0, 7001 for an option error, 7002 for left-over options, and 7110 when the library
// refuses. The steps are those of mapCommand, shared with fnaddbrokerdomain.
int fndeletebrokerdomain(int, const char **)
{
    // Kept in a variable because the usage line and the help text both start from it.
    const std::string synopsis =
        "deletebrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -d <domain "
        "type:domain name> [-g]";
    return mapCommand({"deletebrokerdomain", synopsis, synopsis + kMapParameters, 7002,
                       qlnsAtDeleteDomainInfoEntry, 0xc000000a, 7110,
                       "Error Deleting Domain-Broker mapping.", 0xc000000b,
                       "Deleted Domain-Broker Mapping From Global Registry.", 0xc000000c,
                       "Deleted Domain-Broker Mapping From Local Registry."});
}

int fnshowallbrokerdomains(int, const char **)
{
    const std::string command = "showallbrokerdomains";
    const std::string usageLine = create_usage_string("showallbrokerdomains [-g]");
    if (answeredHelp(command, "showallbrokerdomains [-g]\nParameters\n-g,--global Global Map"))
        return 0;
    // The second spelling is tried only if the first is absent. Giving both -g and --global
    // therefore leaves one unconsumed, and the command ends with 7002.
    bool global = takeFlag("-g") || takeFlag("--global");
    if (allCommandsConsumed() != 0) {
        unrecognizedTokens(command);
        plainUsage(command, usageLine);
        return 7002;
    }
    // Same coding as in mapCommand: -1 is the global registry, 0 the local one.
    const int scope = global ? -1 : 0;
    LibraryMemory<qlnsat_domain_broker_entry_t> entries;
    int count = 0;
    // Fills both the block of entries and their count; the count is used only after a result of 0.
    if (qlnsAtGetDomainBrokerEntries(at_handle, entries.out(), &count, scope) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000000d, 7113, command,
                                        "Failed to Get Domain-Broker Entries from Registry.", 1);
        return 7113;
    }
    printHeader(command);
    if (global)
        PrintI18NFormattedStringMessage(0xc0000036, "Broker - Domain Entries in Global Registry : ");
    else
        PrintI18NFormattedStringMessage(0xc0000037, "Broker - Domain Entries in Local Registry : ");
    std::printf("%d\n\n\n", count);
    // An empty map is a valid answer: the count 0 is printed and the list is left out.
    if (count > 0 && entries.get() != nullptr)
        printDomainBrokerInfo(entries.get(), count);
    printFooter();
    return 0;
}

// Prints one star-framed block for each entry and returns 0. An entry may lack its broker, its
// domain or their texts; missing texts print as empty and a missing broker's port as 0.
int printDomainBrokerInfo(const qlnsat_domain_broker_entry_t *entries, int count)
{
    // Turns a null into an empty text, since passing null to printf for %s is undefined.
    auto text = [](const char *t) { return t != nullptr ? t : ""; };
    for (int i = 0; i < count; i++) {
        const qlnsat_domain_broker_entry_t &e = entries[i];
        const char *hostText = e.broker != nullptr ? e.broker->host : nullptr;
        std::string host, znxPort, serviceId;
        // The host field can carry a ZNX port and service ID along with the name, so it is split
        // before printing.
        parseBrokerInfoHost(text(hostText), host, znxPort, serviceId);
        std::printf("%s\n", kStars);
        PrintI18NFormattedStringMessage(0xc0000030, "Broker Name :");
        std::printf("%s\n", host.c_str());
        // Both parts are needed for the ZNX form. If either is empty, the numeric port of the
        // broker record is printed instead.
        if (!znxPort.empty() && !serviceId.empty()) {
            PrintI18NFormattedStringMessage(0x40000165, "ZNX Port:");
            std::printf("%s\n", znxPort.c_str());
            PrintI18NFormattedStringMessage(0x4000014e, "ZNX ServiceID:");
            std::printf("%s\n", serviceId.c_str());
        } else {
            PrintI18NFormattedStringMessage(0xc0000031, "Broker Port :");
            std::printf("%u\n", e.broker != nullptr ? static_cast<unsigned>(e.broker->port) : 0u);
        }
        PrintI18NFormattedStringMessage(0xc0000032, "Domain Name :");
        std::printf("%s\n", e.domain != nullptr ? text(e.domain->domainname) : "");
        PrintI18NFormattedStringMessage(0xc0000033, "Domain Type :");
        std::printf("%s\n", e.domain != nullptr ? text(e.domain->domaintype) : "");
        std::printf("%s\n", kStars);
    }
    return 0;
}

// Lists the brokers that the map holds for one domain. Results are 0, 7001 for an option error,
// 7002 for left-over options and 7108 for a library failure other than "not found".
int fnshowbrokers(int, const char **)
{
    const std::string command = "showbrokers";
    const std::string usageLine = create_usage_string("showbrokers -d <domain type:domain name>");
    if (answeredHelp(command, "showbrokers -d <domain type:domain name>\n"
                                                "Parameters\n-d,--domain DomainType:DomainName"))
        return 0;
    std::string domainText;
    try {
        takeOption("--domain", "-d", true, domainText);
        if (allCommandsConsumed() != 0) {
            unrecognizedTokens(command);
            plainUsage(command, usageLine);
            std::printf("%s\n", usageLine.c_str());
            return 7002;
        }
    } catch (const WqnCliException &e) {
        return optionError(command, usageLine, e);
    }
    qlnsat_domaininfo_t domain{nullptr, nullptr};
    parseAndAssignDomain(&domain, domainText);
    LibraryMemory<qlnsat_brokerinfo_t> brokers;
    int count = 0;
    // An unknown domain ends as a normal report with a count of 0 and result 0, not as an error.
    int rc = qlnsAtGetBrokerInfos(at_handle, &domain, brokers.out(), &count);
    // The map answers "not found" for a domain that no entry names: that domain has no brokers.
    if (rc == QLNSAT_ERR_NOTFOUND)
        count = 0;
    else if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000006, 7108, command,
                                        "Error Getting Brokers for the Given Domain.", 1);
        return 7108;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000035, "Broker Count :");
    std::printf("%d\n", count);
    // The extra test on the block skips the list if the library gave a count without any memory
    // behind it.
    for (int i = 0; i < count && brokers.get() != nullptr; i++) {
        const qlnsat_brokerinfo_t &b = brokers.get()[i];
        PrintI18NFormattedStringMessage(0xc0000030, "Broker Name :");
        // The host is printed as stored, without the split into ZNX parts that
        // printDomainBrokerInfo makes.
        std::printf("%s\n", b.host != nullptr ? b.host : "");
        PrintI18NFormattedStringMessage(0xc0000031, "Broker Port :");
        std::printf("%u\n", static_cast<unsigned>(b.port));
    }
    printFooter();
    return 0;
}

namespace {

// The tag of the root broker's repository; false when the repositories, their attributes or
// the tag are not to be had.
bool rootRepositoryTag(std::string &tag)
{
    // An array of handles; the library gives its length in count.
    LibraryMemory<pdr_handle_t *> pdrs;
    int count = 0;
    if (qlnsAtGetPDRs(at_handle, pdrs.out(), &count) != 0 || pdrs.get() == nullptr)
        return false;
    for (int i = 0; i < count; i++) {
        // Declared inside the loop, so each repository's attributes have their own holder and
        // nothing carries over to the next round.
        LibraryMemory<pd_attribs_t> attribs;
        // A repository whose attributes cannot be read ends the search with false, even if the
        // root broker's repository might come later in the array.
        if (qlnsAtGetPDAttribs(pdrs.get()[i], attribs.out()) != 0 || attribs.get() == nullptr)
            return false;
        if (attribs->type != QLNSAT_PDR_ROOT_BROKER)
            continue;
        LibraryMemory<char> text;
        if (qlnsAtGetPDRTag(pdrs.get()[i], text.out()) != 0 || text.get() == nullptr)
            return false;
        // Copied into the caller's string, because the holder of the library's text goes out of
        // scope on return.
        tag = text.get();
        return true;
    }
    // Reached when no repository is of the root broker type, including when there are none.
    return false;
}

}  // namespace

// Finds the hash in steps that build on each other: the root repository's tag gives the domain
// name, the library gives the root broker's name, the two together select the credentials, and the
// first of these marked as root broker supplies the hash. Each step that fails has its own message
// and result.
int fnshowbrokerhash(int, const char **)
{
    const std::string command = "showbrokerhash";
    int early = noOptions(command);
    if (early >= 0)
        return early;
    std::string tag;
    if (!rootRepositoryTag(tag)) {
        PrintI18NSimpleStringUMIMessage(0xc0000002, 7101, command,
                                        "Unable To Get Fully Qualified Host Name.", 1);
        return 7101;
    }
    // A tag "host1" gives the domain name "root@host1". The texts are kept in strings that can be
    // written to, because the user block takes plain char pointers, and they must live until the
    // credentials are fetched.
    std::string domainType = "qx", domainName = "root@" + tag;
    LibraryMemory<char> name;
    LibraryMemory<qlnsat_credential_t> credentials;
    int count = 0;
    if (qlnsAtGetRootBrokerName(at_handle, name.out()) != 0 || name.get() == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc0000003, 7102, command,
                                        "Failed To Get Root Broker Credentails.", 1);
        return 7102;
    }
    // Domain type and name, then the principal; the password stays null.
    qlnsat_userinfo_t root{{domainType.data(), domainName.data()}, name.get(), nullptr};
    if (qlnsAtGetCredentials(at_handle, &root, nullptr, credentials.out(), &count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000003, 7102, command,
                                        "Failed To Get Root Broker Credentails.", 1);
        return 7102;
    }
    for (int i = 0; i < count && credentials.get() != nullptr; i++) {
        LibraryMemory<qlnsat_credential_detials_t> details;
        // A credential that cannot be read ends the command with 7016; later ones are not tried.
        if (qlnsAtExtractInfo(at_handle, credentials.get()[i], details.out()) != 0 ||
            details.get() == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc0000004, 7016, command,
                                            "Failed to Extract Credential Information.", 1);
            return 7016;
        }
        // The first match is reported and ends the command, so further root credentials are not
        // looked at.
        if (details->is_root_broker == 1) {
            printHeader(command);
            PrintI18NFormattedStringMessage(0xc0000034, "Root Hash :");
            printRootHash(details->hash);
            printFooter();
            return 0;
        }
    }
    // Reached when there are no credentials or none of them is marked as the root broker's.
    PrintI18NSimpleStringUMIMessage(0xc0000005, 7103, command, "Failed To Display Root Broker Hash.",
                                    1);
    return 7103;
}

// Shows the tag of one of the two brokers. Its help and usage texts go out as error lines, so it
// asks checkForHelp itself and does not use answeredHelp.
int fnshowbrokertag(int, const char **)
{
    const std::string command = "showbrokertag";
    const std::string usageLine = create_usage_string("showbrokertag {-a | -r }");
    if (checkForHelp() == 1) {
        errorUsage(command, create_usage_string("showbrokertag {-a | -r }\nParameters\n"
                                                "-a,--ab show Authentication Broker's tag\n"
                                                "-r,--rb show Root Broker's tag"));
        return 0;
    }
    bool ab = takeFlag("-a") || takeFlag("--ab");
    // Looked for only when -a is absent. With both given, -r stays unconsumed and the command ends
    // with 7002.
    bool rb = !ab && (takeFlag("-r") || takeFlag("--rb"));
    // Tested before the left-over check, so an unknown option alone gives 1, while -a followed by
    // an unknown option gives 7002.
    if (!ab && !rb) {
        errorUsage(command, usageLine);
        return 1;
    }
    if (allCommandsConsumed() != 0) {
        unrecognizedTokens(command);
        errorUsage(command, usageLine);
        return 7002;
    }
    // Separate from the call's result: a successful call may still report that the broker has no
    // tag, which is shown as "Not Present." with result 0.
    int present = 0;
    LibraryMemory<char> tag;
    int rc = rb ? qlnsAtGetRootBrokerTag(at_handle, &present, tag.out())
                : qlnsAtGetAuthBrokerTag(at_handle, &present, tag.out());
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0xc0000176, "Failed to get requested broker tag.");
        std::fputs("\n", stdout);
        // The number 7177 is the result only; the message above is printed without it.
        return 7177;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000177, "Requested Broker Tag is :");
    if (present != 0 && tag.get() != nullptr) {
        std::printf("%s\n", tag.get());
    } else {
        PrintI18NFormattedStringMessage(0xc0000178, "Not Present.");
        std::fputs("\n", stdout);
    }
    printFooter();
    return 0;
}

// Shows how the broker is set up, as a number or, with -t, as a word. Results are 0, 7002 for
// left-over options and 7149 when the attributes cannot be had.
int fnshowbrokermode(int, const char **)
{
    const std::string command = "showbrokermode";
    const std::string usageLine = create_usage_string("showbrokermode [-t]");
    if (answeredHelp(command, "showbrokermode [-t]\nParameters\n"
                                                "-t, --text display the broker mode in text"))
        return 0;
    bool asText = takeFlag("-t") || takeFlag("--text");
    if (allCommandsConsumed() != 0) {
        unrecognizedTokens(command);
        plainUsage(command, usageLine);
        return 7002;
    }
    LibraryMemory<broker_attribs_t> attribs;
    if (qlnsAtGetAuthBrokerAttribs(at_handle, attribs.out()) != 0 || attribs.get() == nullptr) {
        PrintI18NFormattedStringMessage(0xc00000d9, "Failed to get broker attributes.");
        return 7149;
    }
    // Indexed by the mode number, so the order matters: mode 3 shows as "Root+AB" with -t and as 3
    // without it.
    static const char *const kModes[] = {"Not Configured", "AB", "Root", "Root+AB"};
    printHeader(command);
    PrintI18NFormattedStringMessage(0x400000db, "Broker Mode is :");
    // As an unsigned number a negative mode becomes very large, so the single test against 4 keeps
    // the index inside the table.
    const unsigned mode = static_cast<unsigned>(attribs->mode);
    // The library reports only the four modes of the table; another one shows as its number.
    if (asText && mode < 4)
        std::printf("%s\n", kModes[mode]);
    else
        std::printf("%u\n", mode);
    printFooter();
    return 0;
}

// Prints the name of the credential file of the authentication broker, of the root broker, or of a
// principal in a domain. Results are 0, 7001 when the domain option fails, 7002 for left-over
// options and 7003 when the library gives no name.
int fnshowcredfile(int, const char **)
{
    const std::string command = "showcredfile";
    const std::string usageLine = create_usage_string(
        "showcredfile {--ab | --rb | --prplname <principal name> --domain <domain type:domain "
        "name> [--broker <host>]}");
    if (checkForHelp() == 1) {
        errorUsage(command, usageLine);
        return 0;
    }
    // Stays 0 when neither broker flag is given, which selects the lookup by user; this relies on
    // both constants being nonzero.
    int kind = 0;
    if (takeFlag("--ab"))
        kind = QLNSAT_CREDFILE_AUTH_BROKER;
    else if (takeFlag("--rb"))
        kind = QLNSAT_CREDFILE_ROOT_BROKER;
    qlnsat_userinfo_t user{{nullptr, nullptr}, nullptr, nullptr};
    std::string name;
    LibraryMemory<qlnsat_brokerinfo_t> broker;
    // With --ab or --rb these options are not read at all, so a --domain given beside them is left
    // over and ends the command with 7002.
    if (kind == 0) {
        std::string domainText, brokerText;
        try {
            // The strict variant is used for the domain, the optional one for the principal and
            // the broker. A failure of any of them ends with the usage line and 7001.
            consumeCommandOption("--domain", domainText);
            consumeOptionalCommandOption("--prplname", name);
            consumeOptionalCommandOption("--broker", brokerText);
        } catch (const WqnCliException &) {
            errorUsage(command, usageLine);
            return 7001;
        }
        parseAndAssignDomain(&user.domain, domainText);
        // The pointer borrows from the string declared outside this block, so it is still valid at
        // the library call below.
        if (!name.empty())
            user.name = name.data();
        if (!brokerText.empty())
            parseAndAssignBrokerInfo(brokerText, broker.out(), nullptr, nullptr, nullptr, nullptr);
    }
    if (allCommandsConsumed() != 0) {
        errorUsage(command, usageLine);
        return 7002;
    }
    // A broker record without a host is passed as no broker at all.
    const qlnsat_brokerinfo_t *b =
        broker.get() != nullptr && broker->host != nullptr ? broker.get() : nullptr;
    LibraryMemory<char> file;
    // The user block goes along only in the lookup by user; for the two broker files the kind
    // alone says which one is meant. A failure returns 7003 without printing anything.
    if (qlnsAtGetCredFileName(at_handle, kind == 0 ? &user : nullptr, b, file.out(), kind) != 0 ||
        file.get() == nullptr)
        return 7003;
    // The name stands alone on its line, without the header and footer of the other reports.
    std::printf("%s\n", file.get());
    return 0;
}

namespace {

using SequenceCall = int (*)(void *, const char *);

// Common body of adding to and deleting from the authentication sequence; the two differ in option
// names, texts and library call. The order is administrator check, help, options, then the change.
int changeAuthSequence(const std::string &command, const std::string &synopsis,
                       const std::string &helpSynopsis, const std::string &longName,
                       const std::string &shortName, SequenceCall call, uint32_t doneKey,
                       const char *doneText)
{
    if (refusedToNonAdministrator(command))
        return 7140;
    const std::string usageLine = create_usage_string(synopsis);
    if (answeredHelp(command, helpSynopsis))
        return 0;
    std::string names;
    try {
        takeOption(longName, shortName, true, names);
        if (allCommandsConsumed() != 0) {
            unrecognizedTokens(command);
            plainUsage(command, usageLine);
            return 7002;
        }
    } catch (const WqnCliException &e) {
        return optionError(command, usageLine, e);
    }
    // The option's text is handed over unchanged; checking it is left to the library.
    int rc = call(at_handle, names.c_str());
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0x4000015c, "Failed Authentication Sequence Command.");
        // Passes on the library's code and not a message number of the tool.
        return rc;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(doneKey, doneText);
    printFooter();
    return 0;
}

using NumberGetter = int (*)(void *, int *);

// A show command of one number of the broker's configuration, up to the report: -1 with the
// number in value, else the result (help, left-over options, or the library's refusal).
int shownNumber(const std::string &command, NumberGetter get, uint32_t failureKey,
                int failureNumber, const char *failureText, int &value)
{
    // Help gives 0 and left-over options give 7002, both passed straight on to the caller.
    int early = noOptions(command);
    if (early >= 0)
        return early;
    // The getter writes straight into the caller's variable, which is meaningful only when this
    // function returns -1.
    if (get(at_handle, &value) != 0) {
        PrintI18NSimpleStringUMIMessage(failureKey, failureNumber, command, failureText, 1);
        return failureNumber;
    }
    return -1;
}

// The interval report of the setter and of the show command: 0 is "Disabled".
void printInterval(const std::string &command, int interval, bool asUnsigned)
{
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000120, "Domain discovery interval (in seconds) :");
    if (interval == 0) {
        PrintI18NFormattedStringMessage(0xc0000121, "Disabled");
        std::fputs("\n", stdout);
    } else if (asUnsigned) {
        // The two forms agree from 0 up to INT_MAX and differ for a negative number: -1 would show
        // as 4294967295 here and as -1 in the signed form.
        std::printf("%u\n\n", static_cast<unsigned>(interval));
    } else {
        std::printf("%d\n\n", interval);
    }
    printFooter();
}

// A whole number of seconds, 0 or more, within int: the only intervals the setter passes on.
bool parseInterval(const std::string &text, int &interval)
{
    // Digits only, so "-5", "1.5", " 10" and an empty text are refused before any conversion, and
    // strtoll cannot stop halfway through the text.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // must be removed first.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // 2147483647 is accepted and 2147483648 refused where int has 32 bits. A number too long even
    // for long long is caught through errno.
    if (errno != 0 || v > INT_MAX)
        return false;
    interval = static_cast<int>(v);
    return true;
}

}  // namespace

// Hands changeAuthSequence the library's set call; the option's value is the plugin name.
int fnaddauthsequence(int, const char **)
{
    return changeAuthSequence("addauthsequence", "addauthsequence -a <plugin name>",
                              "addauthsequence -a <plugin name>\nParameters\n-a,--add <Plugin Name>\n",
                              "--add", "-a", qlnsAtSetAuthSequence, 0x4000015b,
                              "Authentication Sequence added.");
}

// The same body as for adding, with the delete call. Here -d means delete, not domain as in the
// map commands.
int fndeleteauthsequence(int, const char **)
{
    return changeAuthSequence(
        "deleteauthsequence", "deleteauthsequence -d <plugin name>",
        "deleteauthsequence -d <plugin name>\nParameters\n-d,--delete <Plugin Name>\n", "--delete",
        "-d", qlnsAtDeleteAuthSequence, 0x4000015a, "Plugin Name deleted from Authentication Sequence.");
}

int fnshowauthsequence(int, const char **)
{
    const std::string command = "showauthsequence";
    int early = noOptions(command);
    if (early >= 0)
        return early;
    LibraryMemory<char> sequence;
    int rc = qlnsAtGetAuthSequence(at_handle, sequence.out());
    // Tested ahead of the general failure, so that a sequence that was never stored gets its own
    // text. The result is the library's code.
    if (rc == kNotFound) {
        PrintI18NFormattedStringMessage(0x4000015d, "Authentication Sequence not found.");
        return rc;
    }
    if (rc != 0 || sequence.get() == nullptr || sequence.get()[0] == '\0') {
        PrintI18NFormattedStringMessage(0x4000015c, "Failed Authentication Sequence Command.");
        return rc;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0x40000159, "Authentication Sequence is :");
    std::printf("%s\n", sequence.get());
    printFooter();
    return 0;
}

// Sets how often domains are discovered, with 0 for switched off. Results are 0, 7140 for a user
// who is no administrator, 7001 for a missing or malformed value, 7002 for left-over options and
// 7166 when the library refuses.
int fnsetdomaindiscoveryinterval(int, const char **)
{
    const std::string command = "setdomaindiscoveryinterval";
    if (refusedToNonAdministrator(command))
        return 7140;
    const std::string usageLine =
        create_usage_string("setdomaindiscoveryinterval  --interval <interval in seconds>");
    if (answeredHelp(command, "setdomaindiscoveryinterval  -i <interval in "
                                                "seconds>\nParameters\n-i,--interval <interval "
                                                "in seconds>"))
        return 0;
    int interval = 0;
    try {
        std::string text;
        takeOption("--interval", "-i", true, text);
        // Checked before the value is parsed, so left-over options give 7002 even when the number
        // is bad as well.
        if (allCommandsConsumed() != 0) {
            unrecognizedTokens(command);
            plainUsage(command, usageLine);
            return 7002;
        }
        // A value that is no number would otherwise switch discovery off without a word.
        if (!parseInterval(text, interval))
            throw WqnCliException("invalid value with -i");
    } catch (const WqnCliException &e) {
        // A malformed number is thrown as the same exception type as a missing option, so both
        // give a 7005 line, the usage line and the result 7001.
        return optionError(command, usageLine, e);
    }
    // By now the interval lies between 0 and INT_MAX, so no negative value is passed on from here.
    if (qlnsAtSetDomainDiscoveryInterval(at_handle, interval) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000011f, 7166, command,
                                        "Failed to set the domain discovery interval.", 1);
        return 7166;
    }
    printInterval(command, interval, false);
    return 0;
}

// Leaves help, left-over options and the library call to shownNumber and prints when that returns
// -1. A library failure gives 7165.
int fnshowdomaindiscoveryinterval(int, const char **)
{
    const std::string command = "showdomaindiscoveryinterval";
    int interval = 0;
    int early = shownNumber(command, qlnsAtGetDomainDiscoveryInterval, 0xc000011e, 7165,
                            "Failed to get the domain discovery interval.", interval);
    if (early >= 0)
        return early;
    printInterval(command, interval, true);
    return 0;
}

// Switches the exchange flag on or off. Exactly one direction must be given; results are 0, 7140
// for a user who is no administrator, 7002 for wrong options and 7145 when the flag cannot be set.
int fnsetAttribIsZNXExchangeInstalled(int, const char **)
{
    const std::string command = "setisznxexchflag";
    if (refusedToNonAdministrator(command))
        return 7140;
    const std::string usageLine = create_usage_string("setisznxexchflag [-e | -d ]");
    if (answeredHelp("setisznxexchangeflag", "setisznxexchflag [-e | -d]\nParameters\n"
                                       "-e,--enable enable the ZNX exchange flag\n"
                                       "-d,--disable disable the ZNX exchange flag"))
        return 0;
    bool enable = takeFlag("-e") || takeFlag("--enable");
    // Looked for only without -e, so giving both directions leaves -d unconsumed and the command
    // changes nothing.
    bool disable = !enable && (takeFlag("-d") || takeFlag("--disable"));
    // Having no direction at all is treated like left-over options and shares their result.
    if (allCommandsConsumed() != 0 || (!enable && !disable)) {
        unrecognizedTokens(command);
        plainUsage(command, usageLine);
        return 7002;
    }
    // Switching on first asks whether the service is there; if not, the library is not called and
    // the flag keeps its value. Switching off skips that question.
    if ((enable && !isZNXInSCM()) ||
        qlnsAtSetAttribIsZNXExchangeInstalled(at_handle, enable ? 1 : 0) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000d0, 7145, command,
                                        "Failed to set the IsZNXExchangeInstalled flag.", 1);
        return 7145;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0x400000d2, "Set ZNX exchange installed flag to :");
    std::printf("%d\n", enable ? 1 : 0);
    printFooter();
    return 0;
}

// Prints the flag as the number the library holds, through the same shownNumber steps as the
// interval; a library failure gives 7144.
int fnshowAttribIsZNXExchangeInstalled(int, const char **)
{
    const std::string command = "showisznxexchflag";
    int flag = 0;
    int early = shownNumber(command, qlnsAtGetAttribIsZNXExchangeInstalled, 0xc00000cf, 7144,
                            "Failed to get the IsZNXExchangeInstalled flag.", flag);
    if (early >= 0)
        return early;
    printHeader(command);
    PrintI18NFormattedStringMessage(0x400000d1, "Is ZNX exchange installed flag :");
    std::printf("%d\n", flag);
    printFooter();
    return 0;
}

#ifdef _WIN32

namespace {

// A failed service-control call: the operation's text and the system's error code.
class SCMMgrException : public std::exception {
public:
    // The code is appended to the text, so error 5 with the text of openManager ends in "Windows
    // error code :5".
    SCMMgrException(const std::string &text, DWORD code)
        : message_(text + std::to_string(code)), code_(code)
    {
    }
    const char *what() const noexcept override { return message_.c_str(); }
    DWORD code() const { return code_; }

private:
    std::string message_;
    DWORD code_;
};

// Asks for full access, which Windows grants to administrators; a refusal becomes an exception,
// and isZNXInSCM then answers false.
SC_HANDLE openManager()
{
    SC_HANDLE h = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h == nullptr)
        throw SCMMgrException("OpenSCManager failed. Windows error code :", GetLastError());
    return h;
}

// The caller must release the returned lock itself, since no guard type exists for it here.
SC_LOCK lockDatabase(SC_HANDLE manager)
{
    SC_LOCK lock = LockServiceDatabase(manager);
    if (lock == nullptr)
        throw SCMMgrException("LockServiceDatabase failed. Windows error code :", GetLastError());
    return lock;
}

// This is the actual test for the service: opening fails when no service of that name is
// registered. It also fails when full access to it is denied.
SC_HANDLE openService(SC_HANDLE manager, const char *name)
{
    SC_HANDLE h = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (h == nullptr)
        throw SCMMgrException(std::string("OpenService for") + name +
                                  " failed. Windows error code :",
                              GetLastError());
    return h;
}

// Throws on failure, so it must not be called from a destructor; the guard's destructor uses the
// system call directly.
void closeHandle(SC_HANDLE h)
{
    if (!CloseServiceHandle(h))
        throw SCMMgrException("CloseServiceHandle failed. Windows error code :", GetLastError());
}

// For the normal path, where a failed release is to count as a failure. The error path calls the
// system function itself.
void unlockDatabase(SC_LOCK lock)
{
    if (!UnlockServiceDatabase(lock))
        throw SCMMgrException("UnlockServiceDatabase failed. Windows error code :",
                              GetLastError());
}

// Closes the handle it points to on close() or, failing quietly, when it goes.
struct ServiceHandleGuard {
    // Points at the caller's variable and holds no copy, so close() can mark the handle as gone
    // for the destructor too.
    SC_HANDLE *handle;
    bool owned;
    void close()
    {
        // The variable is cleared before the call because closeHandle may throw; otherwise the
        // destructor would close the same handle a second time during unwinding.
        SC_HANDLE h = *handle;
        *handle = nullptr;
        if (h != nullptr)
            closeHandle(h);
    }
    // Ignores a failure, since an exception leaving a destructor would end the program.
    ~ServiceHandleGuard()
    {
        if (*handle != nullptr)
            CloseServiceHandle(*handle);
    }
};

}  // namespace

// True when the manager, the lock and the service named here can all be opened and released again.
// Any failure on the way, such as a missing service or missing rights, counts as false, and the
// reason is not passed on.
bool isZNXInSCM()
{
    try {
        SC_HANDLE manager = openManager();
        // Covers the exits by exception from here on; the normal path closes the handle explicitly
        // so that a failure there is noticed.
        ServiceHandleGuard managerGuard{&manager, true};
        SC_LOCK lock = lockDatabase(manager);
        // The inner block exists for the lock, which has to be released by hand before the
        // exception travels on.
        try {
            SC_HANDLE service = openService(manager, "QLNSznx");
            ServiceHandleGuard serviceGuard{&service, true};
            serviceGuard.close();
        } catch (const SCMMgrException &) {
            // Called directly and without a check, so that a failed release cannot replace the
            // exception being handled.
            UnlockServiceDatabase(lock);
            throw;
        }
        // The lock goes before the manager handle it was obtained through.
        unlockDatabase(lock);
        managerGuard.close();
        return true;
    } catch (const SCMMgrException &) {
        return false;
    }
}

#else

// Outside Windows there is no service manager to ask, so switching the flag on depends on the
// library's answer alone.
bool isZNXInSCM()
{
    return true;
}

#endif
