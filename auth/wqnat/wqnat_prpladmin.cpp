// "showprpl", "listpdprincipals" and "deleteprpl": show one principal's attributes, list the
// principals of a domain, remove a principal after a yes-or-no question.
#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_pdr.h"
#include "wqnat_prpl.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The label goes out through the message function under its key, with the English text passed
// along; the tab between label and value comes from that function, so the labels here must not
// carry one.
void printValue(uint32_t key, const char *label, const std::string &value)
{
    PrintI18NFormattedStringMessage(key, label);
    std::printf("%s\n", value.c_str());
}

// For counts and flags. The expiry interval does not go through this overload, since a value above
// 2147483647 would be converted to int and could print as negative.
void printValue(uint32_t key, const char *label, int value)
{
    PrintI18NFormattedStringMessage(key, label);
    std::printf("%d\n", value);
}

}  // namespace

// Reads the options, opens the principal, fetches its record and prints it; each stage that fails
// ends the command with its own number before the header is printed.
int fnshowprpl(int argc, const char **argv)
{
    static const char kCommand[] = "showprpl";
    const CommandTexts t("showprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>",
                         "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n"
                         "-p,--prplname Principal Name");
    std::string domain, principal, typeText;
    // A result of -1 means the command should go on; any other value, such as the 0 after help, is
    // final and is returned unchanged.
    int rc = runFrame(kCommand, t, [&] {
        readPrincipalOptions(argc, argv, domain, principal, nullptr);
        takeOption("--pdrtype", "-t", true, typeText);
    });
    if (rc != -1)
        return rc;
    // Not used by name again: its lifetime matters. It is declared before the open call so that it
    // spans each return that follows, while pd_prpl_handle is in use.
    PDRHandles handles;
    if ((rc = openPrincipal(typeText, domain, principal)) != -1)
        return rc;
    LibraryMemory<pd_prpl_attribs_t> attribs;
    // A success result without a record counts as a failure too, because the lines below read
    // through the pointer.
    if (qlnsAtGetPDPrincipalAttribs(pd_prpl_handle, attribs.out()) != 0 || attribs.get() == nullptr) {
        printFormattedWithName(0xc0000058, 7070, kCommand, "Failed To Get Attributes For Principal:",
                               principal);
        return 7070;
    }
    std::string type;
    getPrplTypeString(*attribs.get(), type);
    printHeader(kCommand);
    printValue(0xc0000056, "Principal Name:", attribs->name != nullptr ? attribs->name : "");
    // The repository keeps no enabled flag: a record read back carries 0.
    printValue(0xc0000059, "Enabled Flag:", 0);
    PrintI18NFormattedStringMessage(0xc000006f, "Expiry Interval : ");
    // The interval is held by pointer and may be absent, which prints as 0, the same as a stored
    // 0.
    std::printf("%u\n", attribs->expiry != nullptr ? static_cast<unsigned>(*attribs->expiry) : 0u);
    printValue(0xc0000057, "Principal Type:", type);
    printValue(0xc000008e, "Can Proxy : ", attribs->can_proxy);
    printValue(0xc000008f, "Can Accept Proxy : ", attribs->can_accept_proxy);
    printValue(0xc00000bf, "Is Broker Admin : ", attribs->is_broker_admin);
    printValue(0xc00000c0, "Is Domain Admin : ", attribs->is_domain_admin);
    printFooter();
    return 0;
}

// The parameters have no names because both options come from the option map. Opens the domain,
// gets its principals as an array with a count, then fetches the attributes of each one in turn.
int fnlistpdprincipals(int, const char **)
{
    static const char kCommand[] = "listpdprincipals";
    const CommandTexts t("listpdprincipals -t <root|ab|cluster|local> -d <domain name>",
                         "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name");
    std::string domain, typeText;
    int rc = runFrame(kCommand, t, [&] {
        readDomainAndType(domain, typeText);
    });
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openDomain(typeText, domain)) != -1)
        return rc;
    LibraryMemory<pd_prpl_t *> principals;
    int count = 0;
    if (qlnsAtGetPDPrincipals(pd_handle, principals.out(), &count) != 0) {
        printFormattedWithName(0xc0000054, 7069, kCommand, "Failed To List Domain Principals:",
                               domain);
        return 7069;
    }
    // An empty domain is a success: only the closing footer is printed, with neither header nor
    // count.
    if (count <= 0 || principals.get() == nullptr) {
        printFooter();
        return 0;
    }
    printHeader(kCommand);
    printValue(0xc0000055, "Principal Count:", count);
    for (int i = 0; i < count; i++) {
        // Declared inside the loop so that each record has its own holder, which ends with that
        // turn.
        LibraryMemory<pd_prpl_attribs_t> attribs;
        if (qlnsAtGetPDPrincipalAttribs(principals.get()[i], attribs.out()) != 0 ||
            attribs.get() == nullptr) {
            // What was printed stays; no footer follows.
            PrintI18NSimpleStringUMIMessage(0xc0000024, 7070, kCommand,
                                            "Failed To Get Principal Attribtues.", 1);
            return 7070;
        }
        std::string type;
        getPrplTypeString(*attribs.get(), type);
        std::printf("\n");
        printValue(0xc0000056, "Principal Name:", attribs->name != nullptr ? attribs->name : "");
        printValue(0xc0000057, "Principal Type:", type);
    }
    printFooter();
    return 0;
}

// The principal is looked up before the question is asked, so an unknown name fails without a
// prompt. An answer that declines and a failed removal both return 7078.
int fndeleteprpl(int argc, const char **argv)
{
    static const char kCommand[] = "deleteprpl";
    const CommandTexts t(
        "deleteprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-s]",
        "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
        "Name\n-s,--silent Silent Option");
    std::string domain, principal, typeText;
    // The value -1 stands for a flag not given and 0 for a flag given, hence the test for 0 below.
    int32_t silent = -1;
    int rc = runFrame(kCommand, t, [&] {
        readPrincipalOptions(argc, argv, domain, principal, nullptr);
        takeOption("--pdrtype", "-t", true, typeText);
        try {
            // The long name is tried only when the short one is absent, so with both given
            // "--silent" stays unread. When a value follows the flag the call throws, yet the flag
            // has already been recorded, and the command goes on without asking.
            if (consumeBoolCommandOption("-s", silent) == -1)
                consumeBoolCommandOption("--silent", silent);
        } catch (const WqnCliException &) {
            // The flag followed by a value still counts as given.
        }
    });
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openPrincipal(typeText, domain, principal)) != -1)
        return rc;
    if (!deleteConfirmed(silent == 0, 0xc0000092, "Do you want to delete principal(y/n) ?",
                         0xc0000093, "Aborted delete principal operation"))
        return 7078;
    // The library's own result of the removal decides.
    if (qlnsAtDeletePDPrincipal(pd_prpl_handle) != 0) {
        printFormattedWithName(0xc000005c, 7078, kCommand, "Failed To Delete Principal:", principal);
        return 7078;
    }
    printReport(kCommand, 0xc000005d, "Delete Principal:", principal);
    return 0;
}
