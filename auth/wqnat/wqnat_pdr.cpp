// Shared routines of the repository, domain and principal commands.
#include "wqnat_pdr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_secret.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

// The finders loop over this list and the handlers read the found handles from here, so the four
// variables are only meaningful between a successful initAtPDRHandle and the release.
pdr_handle_t **pdr_handle = nullptr;
int pdr_count = 0;
pd_domain_t *pd_handle = nullptr;
pd_prpl_t *pd_prpl_handle = nullptr;

namespace {

// The position of a keyword is its type number: assignAndValidateType returns the index and the
// finders compare it with the type the library reports. Reordering this array would make a keyword
// select another kind of repository.
const char *const kTypeKeywords[] = {"root", "ab", "cluster", "local"};

// The type of one repository, or the library's status when its record cannot be read.
struct RepositoryType {
    int status = 0;
    // Stays -1 when no attributes came back, which equals none of the indexes 0 to 3, so such a
    // repository is never chosen.
    int type = -1;
};

RepositoryType repositoryType(pdr_handle_t *pdr)
{
    RepositoryType r;
    pd_attribs_t *attribs = nullptr;
    r.status = qlnsAtGetPDAttribs(pdr, &attribs);
    if (r.status == 0 && attribs != nullptr)
        r.type = attribs->type;
    // Only the type number is copied out, so the record can be released here on success and
    // failure alike.
    qlnsAtFree(attribs);
    return r;
}

}  // namespace

int initAtPDRHandle()
{
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, "initAtPDRHandle",
                                        "Only administrators could run this command", 1);
        return -1;
    }
    // An empty list counts as a failure too, so code that runs after a 0 from here has at least
    // one repository to search.
    if (qlnsAtGetPDRs(at_handle, &pdr_handle, &pdr_count) != 0 || pdr_count <= 0 ||
        pdr_handle == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc000001f, 7047, "initAtPDRHandle", "PDR Init Failed.", 1);
        return -1;
    }
    return 0;
}

void releasePDRHandles()
{
    qlnsAtFree(pd_prpl_handle);
    // Each pointer is cleared after its release because this can run after findPrincipalHandle has
    // already released part of the same state, as when the PDRHandles destructor follows a failed
    // openPrincipal.
    pd_prpl_handle = nullptr;
    qlnsAtFree(pd_handle);
    pd_handle = nullptr;
    qlnsAtFree(pdr_handle);
    pdr_handle = nullptr;
    pdr_count = 0;
}

int assignAndValidateType(const std::string &type)
{
    // The compared length is the shorter of the text and the keyword with its terminator. "cl"
    // compares 2 bytes and gives 2; "roots" compares 5, where 's' meets the terminator of "root",
    // and fails. An empty text compares nothing and gives 0.
    for (int i = 0; i < 4; i++) {
        // A text longer than the keyword meets the keyword's end and never matches.
        if (std::strncmp(type.c_str(), kTypeKeywords[i],
                         std::min(type.size(), std::strlen(kTypeKeywords[i]) + 1)) == 0)
            return i;
    }
    std::printf("\n");
    PrintI18NSimpleStringUMIMessage(0xc0000084, 7048, "assignAndValidateType",
                                    "Invalid Value for PDR type", 1);
    PrintI18NSimpleStringUMIMessage(0xc0000085, 7049, "assignAndValidateType",
                                    "Valid Values are root|ab|cluster|local", 1);
    return -1;
}

int findDomainHandle(const char *name, pd_domain_t **domain, int type)
{
    int status = 0;
    for (int i = 0; i < pdr_count && pdr_handle != nullptr; i++) {
        RepositoryType r = repositoryType(pdr_handle[i]);
        status = r.status;
        if (r.status != 0 || r.type != type)
            continue;
        if (qlnsAtFindPDDomain(pdr_handle[i], name, domain) == 0)
            return 0;
        // The first repository of the type decides: a domain missing there ends the search, unlike
        // findPrincipalHandle, which goes on to further repositories of the type.
        printFormattedWithName(0xc000004b, 7050, "findDomainHandle", "Unable To Find Domain:", name);
        return -1;
    }
    if (status == PDR_NOT_ACCESSIBLE)
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "findDomainHandle",
                                        "PDR File is Not Accessible", 1);
    else
        printFormattedWithName(0xc000004b, 7050, "findDomainHandle", "Unable To Find Domain:", name);
    return -1;
}

int findPrincipalHandle(const char *domain, const char *name, pd_prpl_t **prpl, int type)
{
    int status = 0;
    for (int i = 0; i < pdr_count && pdr_handle != nullptr; i++) {
        RepositoryType r = repositoryType(pdr_handle[i]);
        status = r.status;
        if (r.status != 0 || r.type != type)
            continue;
        // The lookup's own status is kept as well, so an inaccessible file met during the search
        // can also lead to 7051. A later repository overwrites it, so only the last status counts.
        status = qlnsAtFindPDPrincipal(pdr_handle[i], domain, name, prpl);
        if (status == 0)
            return 0;
    }
    if (status == PDR_NOT_ACCESSIBLE)
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, "findPrincipalHandle",
                                        "PDR File is Not Accessible", 1);
    else
        printFormattedWithName(0xc000004c, 7052, "findPrincipalHandle", "Unable To Find Principal:", name);
    // The domain handle and the list are released already here; pd_prpl_handle is left to
    // releasePDRHandles. After this, another search finds an empty list and needs initAtPDRHandle
    // first.
    qlnsAtFree(pd_handle);
    pd_handle = nullptr;
    qlnsAtFree(pdr_handle);
    pdr_handle = nullptr;
    pdr_count = 0;
    return -1;
}

int checkPassStrength(const std::string &password)
{
    if (password.size() > 4)
        return 0;
    PrintI18NSimpleStringUMIMessage(0xc0000090, 7076, "checkPassStrength",
                                    "Password is too short, should be atleast 5 characters.", 1);
    return -1;
}

int check_if_numeric(const std::string &text)
{
    // The unsigned type keeps bytes above 127 valid as arguments of isdigit and isspace. Signs are
    // refused, so "-5" gives -1.
    for (unsigned char c : text)
        if (!std::isdigit(c) && !std::isspace(c))
            return -1;
    return 0;
}

int expiryFromText(const std::string &text, const char *header, int *value)
{
    if (check_if_numeric(text) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000ac, 7058, header,
                                        "Invalid expiry period format, numeric input expected", 1);
        return -1;
    }
    // strtol skips leading blanks and stops at the next one, so "12 34" gives 12 and a blank text
    // 0. No lower limit is needed because a minus sign was refused above.
    long v = std::strtol(text.c_str(), nullptr, 10);
    *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return 0;
}

int getPrplTypeString(const pd_prpl_attribs_t &attribs, std::string &name)
{
    switch (attribs.prpl_type) {
    case 1:
        name = "User";
        break;
    case 2:
        name = "Service";
        break;
    default:
        name = "Unknown";
        break;
    }
    return 0;
}

std::string readAnswerWord()
{
    // A question printed without a line end could otherwise still sit in the buffer while the tool
    // waits for the answer.
    std::fflush(stdout);
    std::string word;
    int c;
    while ((c = std::getchar()) != EOF && std::isspace(c))
        ;
    // The character that ends the loop has been read and is not put back; the rest of the input
    // line stays unread.
    for (; c != EOF && !std::isspace(c) && word.size() < 255; c = std::getchar())
        word += static_cast<char>(c);
    return word;
}

CommandTexts::CommandTexts(const char *synopsis, const char *parameters)
    : usage(create_usage_string(synopsis)),
      help(create_usage_string(std::string(synopsis) + parameters))
{
}

void printOptionError(const char *command, const WqnCliException &e, const std::string &usage)
{
    PrintUMIString(7005, command, e.getMessage(), 1);
    PrintUMIString(7001, command, usage, 3);
}

void printUnrecognized(const char *header)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, header, "Unrecognized tokens found.", 1);
}

int runFrame(const char *command, const CommandTexts &t, const std::function<void()> &readOptions)
{
    // Help is tested before the options are read, so it works without the mandatory ones.
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, t.help, 3);
        return 0;
    }
    try {
        readOptions();
    } catch (const WqnCliException &e) {
        printOptionError(command, e, t.usage);
        return 7001;
    }
    // This must follow readOptions: options not yet taken would be reported as unrecognized.
    if (allCommandsConsumed() != 0) {
        printUnrecognized(command);
        PrintUMIString(7001, command, t.usage, 3);
        return 7002;
    }
    return -1;
}

void readPrincipalOptions(int argc, const char **argv, std::string &domain, std::string &principal,
                          std::string *password)
{
    std::string userInfo;
    // The destructor wipes the text on every way out, including an exception from parseUserInfo.
    struct Wiper {
        std::string &text;
        ~Wiper() { wipeSecret(text); }
    } wiper{userInfo};
    if (consumeSecretOption("-u", userInfo) == 1)
        consumeSecretOption("--userinfo", userInfo);
    if (userInfo.empty()) {
        takeOption("--domain", "-d", true, domain);
        takeOption("--prplname", "-p", true, principal);
        return;
    }
    // The password is taken and blanked before the other fields, whose parsing may throw.
    // setPassword relies on this: it looks at the password in its catch block to decide whether to
    // warn.
    if (password != nullptr) {
        try {
            parseUserInfo(userInfo, *password, 1);
        } catch (const WqnCliException &) {
            // No password part: it is asked for.
            password->clear();
        }
        if (!password->empty()) {
            static const char *const userOptions[] = {"-u", "--userinfo", nullptr};
            // The last argument is the offset just behind the first slash: 4 for a text that
            // begins "abc/secret".
            blankArgument(argc, argv, userOptions, userInfo, *password, userInfo.find('/') + 1);
        }
    }
    parseUserInfo(userInfo, principal, 0);
    parseUserInfo(userInfo, domain, 2);
}

int openPrincipal(const std::string &typeText, const std::string &domain,
                  const std::string &principal)
{
    // The result is 7047 even when the message printed was 7140.
    if (initAtPDRHandle() != 0)
        return 7047;
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;
    if (findPrincipalHandle(domain.c_str(), principal.c_str(), &pd_prpl_handle, type) != 0)
        return 7052;
    return -1;
}

int openDomain(const std::string &typeText, const std::string &domain)
{
    if (initAtPDRHandle() != 0)
        return 7047;
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;
    return findDomainHandle(domain.c_str(), &pd_handle, type) != 0 ? 7050 : -1;
}

void printFormattedWithName(uint32_t key, int number, const char *header, const char *text,
                            const std::string &name)
{
    PrintI18NFormattedStringUMIMessage(key, number, header, text, 1);
    // The name is an argument of the format, so a percent sign in it prints as it is.
    std::printf("%s\n", name.c_str());
}

void printReport(const char *title, uint32_t key, const char *label, const std::string &value)
{
    printHeader(title);
    PrintI18NFormattedStringMessage(key, label);
    std::printf("%s\n", value.c_str());
    printFooter();
}

void readDomainAndType(std::string &domain, std::string &type)
{
    takeOption("--domain", "-d", true, domain);
    takeOption("--pdrtype", "-t", true, type);
}

bool deleteConfirmed(bool silent, uint32_t questionKey, const char *question, uint32_t abortKey,
                     const char *aborted)
{
    // Starting with "y" lets a silent run pass the test below without reading input.
    std::string answer = "y";
    if (!silent) {
        std::printf("\n");
        PrintI18NSimpleStringMessage(questionKey, question, 1);
        answer = readAnswerWord();
    }
    // The match is exact: "Y", "yes" and the empty word at the end of input all abort.
    if (answer == "y")
        return true;
    std::printf("\n");
    PrintI18NSimpleStringMessage(abortKey, aborted, 1);
    return false;
}
