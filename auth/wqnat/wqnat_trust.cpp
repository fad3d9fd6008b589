// "setuptrust", "removetrust", "showalltrustedcreds", "showrootbroker", "showsecuritylevel"
// and "setsecuritylevel". The library decides what a security level demands; setuptrust only
// shows the root the library sends back when nothing proved it and, on the user's "y", asks
// again with that root's own fingerprint.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "qlnsat_trust.h"
#include "wqnat_cred.h"
#include "wqnat_scache.h"
#include "wqnat_trust.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Of the library's results, only these three get a treatment of their own. This one lets
// fnsetuptrust show the root and ask the user, and the next two choose a more specific message in
// setupFailed. Other nonzero results end as the general setup failure.
constexpr int kNoProof = 0x600C;
constexpr int kClockSkew = 0x605B;
constexpr int kRootExpired = 0x6065;

const char kSetupCommand[] = "setuptrust";
// Each command keeps two texts: the synopsis, printed after a usage mistake, and the longer help,
// printed when checkForHelp reports a request.
const char kSetupSynopsis[] =
    "setuptrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -s <low|medium|high> "
    "[-f <filename> | -r <root hash in hex>]";
const char kSetupHelp[] =
    "setuptrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -s <low|medium|high> "
    "[-f <filename> | -r <root hash in hex>]\nParameters\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
    "-s,--securitylevel SecurityLevel\n-f,--hashfile HashFile Name\n-r,--hash HashString";

const char kRemoveCommand[] = "removetrust";
const char kRemoveSynopsis[] =
    "removetrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}][-n <root broker name>]\n";
const char kRemoveHelp[] =
    "removetrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}][-n <root broker name>]\n"
    "Parameters\n-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
    "-n,--cname Root Broker's Common Name [CN] \n";

const char kTrustedCommand[] = "showalltrustedcreds";
const char kRootBrokerCommand[] = "showrootbroker";
const char kRootBrokerSynopsis[] = "showrootbroker [-n|--cname]";
const char kRootBrokerHelp[] = "showrootbroker [-n|--cname]\nParameters\n-n|-cname Print Root Broker Name\n";

const char kShowLevelCommand[] = "showsecuritylevel";
const char kSetLevelCommand[] = "setsecuritylevel";
const char kSetLevelSynopsis[] = "setsecuritylevel -l <low|medium|high>";
const char kSetLevelHelp[] = "setsecuritylevel -l <low|medium|high>\nParameters\n-l,--level SecurityLevel";

// The index of a word is the level number given to and received from the library: 0 low, 1 medium,
// 2 high. fnsetsecuritylevel searches the array by word and fnshowsecuritylevel indexes it by
// number, so the order must stay.
const char *const kLevelWords[] = {"low", "medium", "high"};

// What the library handed out, released with it.
template <typename T>
struct Owned {
    // T has to be a pointer or another handle that reinterpret_cast can turn into a void pointer.
    // Its address is passed to the library as the place for the result.
    T value{};
    Owned() = default;
    // Two copies would release the same value twice, so copying is ruled out.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { qlnsAtFree(reinterpret_cast<void *>(value)); }
    // Releases the current value and goes back to the empty one, so that the same object can
    // receive a second result and the destructor does not release the first again.
    void reset()
    {
        qlnsAtFree(reinterpret_cast<void *>(value));
        value = T{};
    }
};

// The array of trusted roots and its length, filled together by qlnsAtGetTrustedRootCredentials.
// Loops over list must stay within count, and no entry may be used after this object goes out of
// scope.
struct CredentialList {
    qlnsat_credential_t *list = nullptr;
    int count = 0;
    ~CredentialList() { qlnsAtFree(list); }
};

// The hash file's contents, wiped and released on every way out.
struct FileBuffer {
    char *data = nullptr;
    size_t length = 0;
    ~FileBuffer() { std::free(data); }
};

const char kUnrecognized[] = "Unrecognized tokens found.";

// The help request and the leftover check of a command without options, whose usage is its
// name: 0 after the help, 7002 after leftovers, -1 to go on.
int optionless(const char *command)
{
    const std::string usage = create_usage_string(command);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, usage, 3);
        return 0;
    }
    // Nothing has been consumed for such a command, so whatever follows its name is a leftover.
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(command, usage, kUnrecognized);
    return -1;
}

// A required option: the first form through consumeOptionalCommandOption, the second through
// consumeCommandOption (which throws when neither is given).
void takeRequired(const char *first, const char *second, std::string &value)
{
    // A result of 1 is what sends the search on to the second spelling. Once the first spelling
    // has supplied the value, the second is not looked for.
    if (consumeOptionalCommandOption(first, value) == 1)
        consumeCommandOption(second, value);
}

// Works like takeRequired, but with the optional call for both spellings, so value keeps what the
// caller put in it when neither is present. Callers therefore start with an empty string and take
// empty to mean not given.
void takeOptional(const char *first, const char *second, std::string &value)
{
    if (consumeOptionalCommandOption(first, value) == 1)
        consumeOptionalCommandOption(second, value);
}

// Makes one trust request, with or without a fingerprint that the root has to match. fnsetuptrust
// calls it once with the user's hash or null and, after a confirmation, a second time with the
// fingerprint that was shown. The library's result is returned unchanged, and level and root are
// passed on by address.
int setupCall(const qlnsat_brokerinfo_t *broker, int *level, const unsigned char *hash,
              qlnsat_credential_t *root)
{
    // The digest list takes pointers to writable bytes while hash is const, hence the copy. Both
    // arrays live until the library call below returns. Without a hash, handling keeps its zeroed
    // digest list and count.
    unsigned char copy[QLNSAT_SHA1_DIGEST_SIZE];
    unsigned char *digests[1] = {copy};
    qlnsat_trust_handling_t handling{};
    handling.mode = 0;
    if (hash != nullptr) {
        std::memcpy(copy, hash, sizeof copy);
        handling.digests = digests;
        handling.count = 1;
    }
    return qlnsAtSetupTrust(at_handle, broker, level, &handling, root);
}

// Prints the message that fits the library's result, then the broker as the user typed it. The
// command's return value is 7026 whatever the cause, so scripts can tell the causes apart only by
// the printed message.
int setupFailed(int result, const std::string &brokerText)
{
    if (result == kClockSkew)
        PrintI18NFormattedStringUMIMessage(
            0xc00000dc, 7156, kSetupCommand,
            "Clock skew detected; sync up date/time with authentication broker :", 1);
    else if (result == kRootExpired)
        PrintI18NFormattedStringUMIMessage(0xc0000168, 7175, kSetupCommand,
                                           "Credential has expired. ", 1);
    else
        PrintI18NFormattedStringUMIMessage(0xc0000049, 7026, kSetupCommand,
                                           "Failed To Setup Trust With Broker:", 1);
    std::printf("%s\n", brokerText.c_str());
    return 7026;
}

// True when every character of the host is something other than a letter (an address).
bool holdsNoLetter(const std::string &host)
{
    for (char c : host)
        if (std::isalpha(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

// Turns the hexadecimal form of a SHA-1 into its bytes, in either letter case. The length must be
// exact, two digits for each byte, with no prefix, separators or spaces. On false, hash may
// already hold the bytes before the bad digit, so the caller must not use it.
bool hashFromText(const std::string &text, unsigned char *hash)
{
    if (text.size() != 2 * QLNSAT_SHA1_DIGEST_SIZE)
        return false;
    for (size_t i = 0; i < QLNSAT_SHA1_DIGEST_SIZE; i++) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) ||
            !std::isxdigit(static_cast<unsigned char>(lo)))
            return false;
        // The first digit of a pair is the high half: '3' and 'a' make 0x3a.
        hash[i] = static_cast<unsigned char>(hex2byte(hi) << 4 | hex2byte(lo));
    }
    return true;
}

std::string rootBrokerHost(const char *subject)
{
    std::string piece;
    int index = 0;
    for (const char *p = subject != nullptr ? subject : ""; ; p++) {
        // The terminator counts as a separator too, so a fifth piece that ends the string is still
        // found. It has to be tested by itself because the loop has no end condition of its own.
        const bool end = *p == '\0' || std::strchr("/=@", *p) != nullptr;
        if (!end) {
            piece.push_back(*p);
            continue;
        }
        if (!piece.empty() && ++index == 5)
            return piece;
        piece.clear();
        if (*p == '\0')
            return "";
    }
}

// Checks the whole command line first, then the hash, then the level, and only after that contacts
// the library. A hash from the user settles the matter in one request. Without one, a kNoProof
// result leads to the question and, on "y", to a second request bound to the fingerprint shown.
int fnsetuptrust(int, const char **)
{
    const std::string synopsis = create_usage_string(kSetupSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kSetupCommand, create_usage_string(kSetupHelp), 3);
        return 0;
    }
    std::string brokerText, levelText, hashText, hashFile;
    try {
        takeRequired("--broker", "-b", brokerText);
        takeRequired("--securitylevel", "-s", levelText);
        takeOptional("-r", "--hash", hashText);
        takeOptional("-f", "--hashfile", hashFile);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kSetupCommand, e.getMessage(), 1);
        PrintUMIString(7001, kSetupCommand, synopsis, 3);
        return 7001;
    }
    // An option given with an empty value counts as absent here, as in the checks that follow.
    if (!hashText.empty() && !hashFile.empty()) {
        PrintI18NFormattedStringMessage(0xc00000ba, "Mutually exclusive tokens found : ");
        std::printf("--hash , --hashfile\n");
        PrintUMIString(7001, kSetupCommand, synopsis, 3);
        return 7127;
    }
    // This has to come after all the options have been taken, since an option not yet consumed
    // would be reported as unrecognized.
    if (allCommandsConsumed() != 0) {
        return reportUnrecognisedTokens(kSetupCommand, synopsis, kUnrecognized);
    }

    unsigned char hash[QLNSAT_SHA1_DIGEST_SIZE] = {};
    bool haveHash = false;
    FileBuffer file;
    if (!hashText.empty()) {
        haveHash = hashFromText(hashText, hash);
    } else if (!hashFile.empty()) {
        if (readFromFile(hashFile.c_str(), &file.data, &file.length) != 0)
            return 7130;
        // The file holds the digest as raw bytes, not as hexadecimal text, and must be exactly
        // that long. A trailing newline makes it invalid.
        haveHash = file.length == QLNSAT_SHA1_DIGEST_SIZE;
        if (haveHash)
            std::memcpy(hash, file.data, sizeof hash);
    }
    // A hash that was given but cannot be used ends the command. If it went on with haveHash
    // false, the request would be made as though no hash had been named, and the user could be
    // asked to accept a different root.
    if ((!hashText.empty() || !hashFile.empty()) && !haveHash) {
        PrintI18NSimpleStringUMIMessage(0xc00000bb, 7128, kSetupCommand, "Invalid Root Hash", 1);
        return 7128;
    }

    Owned<qlnsat_brokerinfo_t *> broker;
    parseAndAssignBrokerInfo(brokerText, &broker.value, nullptr, nullptr, nullptr, nullptr);

    int level;
    if (levelText.compare(0, 3, "low") == 0)
        level = 0;
    else if (levelText.compare(0, 6, "medium") == 0)
        level = 1;
    else if (levelText.compare(0, 4, "high") == 0)
        level = 2;
    else {
        PrintI18NSimpleStringUMIMessage(0xc00000b5, 7124, kSetupCommand,
                                        "Invalid security level, valid values are low|medium|high", 1);
        return 7124;
    }

    Owned<qlnsat_credential_t> root;
    int result = setupCall(broker.value, &level, haveHash ? hash : nullptr, &root.value);
    // Only a request without a hash may lead to the question. When the user named a hash, kNoProof
    // is a plain failure and falls through to setupFailed.
    if (result == kNoProof && !haveHash) {
        Owned<qlnsat_credential_detials_t *> details;
        // The root to show is the one the first request stored in root.value, so it must not be
        // released before the details have been extracted and printed.
        const int extracted = qlnsAtExtractInfo(at_handle, root.value, &details.value);
        if (extracted != 0 || details.value == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc000007a, 7016, kSetupCommand,
                                            "Failed to Extract Credential Details", 1);
            return setupFailed(extracted != 0 ? extracted : result, brokerText);
        }
        printCredentials(details.value, root.value);
        std::printf("\n\n");
        PrintI18NFormattedStringMessage(0xc000007c, "The hash of above credential is: ");
        printRootHash(details.value->hash);
        PrintI18NFormattedStringMessage(0xc000007d, "Do you want to trust the above?(y/n):");
        // The question does not end in a newline, so it could stay in the buffer while the program
        // already waits for the answer.
        std::fflush(stdout);
        std::string answer;
        if (!readAnswerWord(stdin, answer))
            answer.clear();
        // Only the exact word "y" goes on. "n" aborts without a remark, while anything else, such
        // as "yes" or a failed read, is first announced as being taken for a no.
        if (answer != "y") {
            if (answer != "n")
                PrintI18NSimpleStringMessage(0xc000007f, "Taking that answer as a no,", 1);
            PrintI18NSimpleStringMessage(0xc0000080, "Aborting setting up trust.", 1);
            return 7026;
        }
        // The second request writes to the same variable, and the first credential would be lost
        // without being released. The fingerprint used next belongs to details, which is still
        // alive.
        root.reset();
        // The root confirmed is the one whose fingerprint was shown: only it can be trusted.
        result = setupCall(broker.value, &level, details.value->hash, &root.value);
    }
    if (result != 0)
        return setupFailed(result, brokerText);
    printHeader(kSetupCommand);
    PrintI18NFormattedStringMessage(0xc000004a, "Setup Trust With Broker:");
    std::printf("%s\n", brokerText.c_str());
    printFooter();
    return 0;
}

// Looks through the trusted roots for one whose host and common name both match and removes the
// first it finds. The host typed by the user is first brought to the form that root subjects
// carry: "localhost" and addresses are replaced by a host name. Roots after the first match are
// not examined.
int fnremovetrust(int, const char **)
{
    const std::string synopsis = create_usage_string(kRemoveSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kRemoveCommand, create_usage_string(kRemoveHelp), 3);
        return 0;
    }
    std::string brokerText, rootName;
    try {
        takeRequired("--broker", "-b", brokerText);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kRemoveCommand, e.getMessage(), 1);
        PrintUMIString(7001, kRemoveCommand, synopsis, 3);
        return 7001;
    }
    // A problem with the name option does not stop the command: the name is cleared and the
    // default "root" below applies, as it does when the option is absent.
    try {
        takeOptional("--cname", "-n", rootName);
    } catch (const WqnCliException &) {
        rootName.clear();
    }
    if (rootName.empty())
        rootName = "root";
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kRemoveCommand, kUnrecognized, 1);
        PrintUMIString(7029, kRemoveCommand, synopsis, 1);
        return 7002;
    }
    CredentialList trusted;
    if (qlnsAtGetTrustedRootCredentials(at_handle, &trusted.list, &trusted.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a5, 7028, kRemoveCommand,
                                        "Failed to obtain Trusted Root Credentials", 1);
        std::printf("\n");
        return 7028;
    }

    std::string host;
    parseAndAssignBrokerInfo(brokerText, nullptr, &host, nullptr, nullptr, nullptr);
    // Set when the host came from an address lookup. It selects the comparison in the loop:
    // ignoring case and allowing for short names after a lookup, exact otherwise.
    bool byAddress = false;
    if (host == "localhost") {
        Owned<char *> fqhn;
        // If the library cannot supply the full name, host stays "localhost" and is compared as
        // that.
        if (qlnsAtGetFullyQualifiedHostName(at_handle, &fqhn.value) == 0 && fqhn.value != nullptr)
            host = fqhn.value;
    } else if (host.empty() || host.find(':') != std::string::npos || holdsNoLetter(host)) {
        std::string name;
        // The colon test above catches IPv6 addresses such as fe80::1, which contain letters and
        // would otherwise pass for names. There is nothing to compare without a name, so a failed
        // lookup ends the command.
        if (IP2FQDN(host.c_str(), name) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc0000002, 7101, kRemoveCommand,
                                            "Unable To Get Fully Qualified Host Name.", 1);
            return 7101;
        }
        host = name;
        byAddress = true;
    }

    for (int i = 0; i < trusted.count; i++) {
        Owned<qlnsat_credential_detials_t *> details;
        // One credential that cannot be read ends the command, even if a matching one would come
        // later in the list.
        if (qlnsAtExtractInfo(at_handle, trusted.list[i], &details.value) != 0 ||
            details.value == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc0000004, 7016, kRemoveCommand,
                                            "Failed to extract credential information", 1);
            return 7016;
        }
        const std::string piece = rootBrokerHost(details.value->subject);
        if (piece.empty())
            continue;
        // After a lookup that gave "web.east.example", a root for "web" is compared with "web",
        // and a root for "web.east" with the full name, which does not match.
        bool hostMatches;
        if (byAddress) {
            // Whole names against each other: web.east and web.west share their first label,
            // and removing one must never remove the other. Only a root that names a short host
            // is compared with the first label of the address's name.
            const std::string name =
                piece.find('.') == std::string::npos ? host.substr(0, host.find('.')) : host;
            hostMatches = strcasecmp(piece.c_str(), name.c_str()) == 0;
        } else {
            hostMatches = piece == host;
        }
        const qlnsat_userinfo_t *user = details.value->userinfo;
        // The common name must match exactly, including case. The null checks come first because
        // comparing a std::string with a null pointer is undefined.
        if (!hostMatches || user == nullptr || user->name == nullptr || rootName != user->name)
            continue;
        PrintI18NFormattedStringMessage(0xc00000a4, "Found trusted broker: ");
        std::printf("%s\n", piece.c_str());
        if (qlnsAtRemoveTrust(at_handle, trusted.list[i]) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc0000017, 7029, kRemoveCommand, "Failed to remove trust", 1);
            return 7029;
        }
        PrintI18NFormattedStringMessage(0x40000157, "Removed trust for broker: ");
        std::printf("%s\n", piece.c_str());
        return 0;
    }
    std::printf("%s: ", brokerText.c_str());
    PrintI18NSimpleStringUMIMessage(0xc00000a6, 7030, kRemoveCommand, "No such broker is trusted", 1);
    return 7030;
}

// Prints each trusted root with the same printCredentials that setuptrust uses for an unproven
// one. A credential that cannot be read stops the listing, so those before it have already been
// printed by then.
int fnshowalltrustedcreds(int, const char **)
{
    if (const int result = optionless(kTrustedCommand); result >= 0)
        return result;
    printHeader(kTrustedCommand);
    CredentialList trusted;
    if (qlnsAtGetTrustedRootCredentials(at_handle, &trusted.list, &trusted.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a5, 7028, kTrustedCommand,
                                        "Failed to obtain Trusted Root Credentials", 1);
        std::printf("\n");
        return 7028;
    }
    for (int i = 0; i < trusted.count; i++) {
        Owned<qlnsat_credential_detials_t *> details;
        if (qlnsAtExtractInfo(at_handle, trusted.list[i], &details.value) != 0 ||
            details.value == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc0000004, 7016, kTrustedCommand,
                                            "Failed to extract credential information", 1);
            return 7016;
        }
        printCredentials(details.value, trusted.list[i]);
    }
    printFooter();
    return 0;
}

int fnshowrootbroker(int, const char **)
{
    const std::string synopsis = create_usage_string(kRootBrokerSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kRootBrokerCommand, create_usage_string(kRootBrokerHelp), 3);
        return 0;
    }
    // The value stays -1 unless one of the two spellings sets it. The listing below tests for 0,
    // which selects the full entries.
    int32_t flag = -1;
    try {
        if (consumeBoolCommandOption("--cname", flag) == -1)
            consumeBoolCommandOption("-n", flag);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kRootBrokerCommand, e.getMessage(), 1);
        PrintUMIString(7001, kRootBrokerCommand, synopsis, 3);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        return reportUnrecognisedTokens(kRootBrokerCommand, synopsis, kUnrecognized);
    }
    printHeader(kRootBrokerCommand);
    char **names = nullptr;
    int count = 0;
    if (qlnsAtGetRootBroker(at_handle, &names, &count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a5, 7001, kRootBrokerCommand,
                                        "Failed to obtain Root broker", 1);
        std::printf("\n");
        // The list is released on failure as well, in case something was stored before the error.
        qlnsAtFree(names);
        return 7157;
    }
    std::printf("Root Brokers: \n\n");
    // A null list prints as no brokers, and a null entry as an empty line.
    for (int i = 0; names != nullptr && i < count; i++) {
        const char *entry = names[i] != nullptr ? names[i] : "";
        const char *at = std::strchr(entry, '@');
        std::printf("%s\n", flag == 0 || at == nullptr ? entry : at + 1);
    }
    std::printf("\n");
    printFooter();
    qlnsAtFree(names);
    return 0;
}

int fnshowsecuritylevel(int, const char **)
{
    if (const int result = optionless(kShowLevelCommand); result >= 0)
        return result;
    int level = 0;
    if (qlnsAtGetSecurityLevel(at_handle, &level) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000001c, 7023, kShowLevelCommand,
                                        "Error Getting Security Level.", 1);
        return 7023;
    }
    printHeader(kShowLevelCommand);
    PrintI18NFormattedStringMessage(0xc0000047, "Security Level:");
    // The range check keeps a level outside 0 to 2 from reading past the word array. No word is
    // printed for such a level.
    if (level >= 0 && level <= 2)
        std::printf("%s\n", kLevelWords[level]);
    printFooter();
    return 0;
}

// Accepts a level word or any beginning of one, turns it into its number and stores it through the
// library. The confirmation repeats the text as typed, so "med" is echoed as "med".
int fnsetsecuritylevel(int, const char **)
{
    const std::string synopsis = create_usage_string(kSetLevelSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kSetLevelCommand, create_usage_string(kSetLevelHelp), 3);
        return 0;
    }
    std::string value;
    try {
        takeRequired("--level", "-l", value);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kSetLevelCommand, e.getMessage(), 1);
        PrintUMIString(7001, kSetLevelCommand, synopsis, 3);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        return reportUnrecognisedTokens(kSetLevelCommand, synopsis, kUnrecognized);
    }
    int level = -1;
    // An empty value is kept out because it would count as a beginning of "low". The three words
    // start with different letters, so at most one can match.
    for (int i = 0; i < 3 && level < 0 && !value.empty(); i++) {
        const std::string word = kLevelWords[i];
        // "m" and "med" give 1. "mediums" is longer than the word and is refused, and the
        // comparison is case-sensitive, so "Low" is refused too.
        if (value.size() <= word.size() && word.compare(0, value.size(), value) == 0)
            level = i;
    }
    if (level < 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000b5, 7124, kSetLevelCommand,
                                        "Invalid security level, valid values are low|medium|high", 1);
        return 7124;
    }
    if (qlnsAtSetSecurityLevel(at_handle, level) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000013, 7021, kSetLevelCommand,
                                        "Error Setting Security Level.", 1);
        return 7021;
    }
    printHeader(kSetLevelCommand);
    PrintI18NFormattedStringMessage(0xc0000047, "Security Level:");
    std::printf("%s\n", value.c_str());
    printFooter();
    return 0;
}
