// The repository and private-domain commands: setpdr, showpdr, listpd, createpd, deletepd,
// setpd and showpd. The domain administrator's password of createpd is blanked in the argument
// vector once read and never printed.
#include "wqnat_pdrcmds.h"

#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnat_pdr.h"
#include "wqnat_plugin.h"
#include "wqnat_secret.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Turns the commands on repositories and their domains into calls of the qlnsAt library and prints
// the outcome. Options are taken out of a shared command map, so whatever is still there
// afterwards is refused as unrecognized, and the type keyword becomes a number that selects the
// repository. The handlers other than fnsetpdr work on shared state: the pdr_handle array with
// pdr_count and, for a single domain, pd_handle, which have to be filled by initAtPDRHandle,
// openDomain or the create call before use. fnsetpdr edits the attributes of a plug-in instead.
// The delete, set and show handlers leave the common opening steps to runFrame, where -1 means
// carry on and another value is the result to return.
const char kListStars[] = "****************************";

}  // namespace

// Fetches the current attributes of the plug-in, replaces one of the four locations in that
// structure and hands the whole structure back, so the other three go back as they were read.
// Options, leftovers and the type are checked before the plug-in is asked for, so a bad command
// line changes nothing.
int fnsetpdr(int, const char **)
{
    static const char kCommand[] = "setpdr";
    const CommandTexts t("setpdr -t <root|ab|cluster|local> -f <fqfn of pdr file>",
                  "\nParameters\n-t,--pdrtype PDR Type\n-f,--pdrfile PDR File Name\n");
    if (checkForHelp() == 1) {
        PrintUMIString(7053, kCommand, t.help, 3);
        return 0;
    }
    std::string typeText, file;
    try {
        takeOption("--pdrtype", "-t", true, typeText);
        takeOption("--pdrfile", "-f", true, file);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kCommand, e.getMessage(), 1);
        PrintUMIString(7053, kCommand, t.usage, 1);
        return 7053;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        PrintUMIString(7053, kCommand, t.usage, 1);
        return 7002;
    }
    // The result indexes the location table below, so -1 has to be turned away here.
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;
    qlnsat_plugininfo_t **plugin = nullptr;
    qlnsat_plugin_attribs_t *attribs = nullptr;
    // The administrator check is made inside this call, which prints its own line first. A refused
    // user therefore sees two messages, one from getPluginHandle and the 7054 one from here.
    if (getPluginHandle("qx", &plugin, 1, &attribs) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000087, 7054, kCommand,
                                        "Failed to Get Plugin Attributes", 1);
        return 7054;
    }
    // The order of the entries must follow the type numbers: root 0, ab 1, cluster 2, local 3.
    // With "-t cluster" the type is 2 and the entry points at cluster_auth_source.
    char **location[] = {&attribs->rb_auth_source, &attribs->ab_auth_source,
                         &attribs->cluster_auth_source, &attribs->local_auth_source};
    *location[type] = file.data();
    // During this call attribs borrows the characters of the local string file. The field is set
    // back to null straight after, before attribs is freed, so that the library's release cannot
    // reach memory that the string owns.
    int rc = qlnsAtSetPluginAttribs(plugin[0], attribs);
    *location[type] = nullptr;
    // Both releases come before rc is looked at, so the failing and the successful way out share
    // them.
    qlnsAtFree(attribs);
    releasePluginHandle(plugin);
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000020, 7053, kCommand, "Error setting PDR attributes.",
                                        1);
        return 7053;
    }
    printHeader(kCommand);
    PrintI18NSimpleStringMessage(0xc0000021, "PDR Location Changed.", 1);
    printFooter();
    return 0;
}

// Walks all open repositories and prints the file path of those that match, in the order of the
// handle array. A valid type that is not configured is no error: the header and footer are printed
// with nothing between them.
int fnshowpdr(int, const char **)
{
    static const char kCommand[] = "showpdr";
    const CommandTexts t("showpdr [-t <root|ab|cluster|local>]", "\nParameters\n-t,--pdrtype PDR Type");
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, t.help, 3);
        return 0;
    }
    // This default survives when neither spelling of the option is given, and it switches off both
    // the validation and the filter in the loop.
    std::string typeText = "all";
    try {
        // A result of 1 means the short spelling was not there, and only then is the long one
        // tried. An option without its value throws instead and ends in the usage text.
        if (consumeOptionalCommandOption("-t", typeText) == 1)
            consumeOptionalCommandOption("--pdrtype", typeText);
    } catch (const WqnCliException &) {
        PrintUMIString(7001, kCommand, t.usage, 3);
        return 7002;
    }
    // The word "all" is not a type keyword, so it has to bypass the validation. A user who types
    // "-t all" gets the same listing as one who gives no type.
    if (typeText != "all" && assignAndValidateType(typeText) == -1)
        return 7048;
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        PrintUMIString(7001, kCommand, t.usage, 3);
        return 7002;
    }
    PDRHandles handles;
    if (initAtPDRHandle() != 0)
        return 7047;
    // Indexed by the type number of a repository, so the rows must stay in the order root, ab,
    // cluster, local.
    static const struct {
        const char *keyword;
        uint32_t key;
        const char *label;
        // Text put out ahead of the label. It is empty for root and a line break for the others,
        // which leaves a blank line between entries; a cluster repository shown alone also starts
        // with that blank line.
        const char *before;
    } kRepositories[] = {
        {"root", 0xc000004d, "Root Broker Repository:", ""},
        {"ab", 0xc000004e, "Authentication Broker Repository:", "\n"},
        {"cluster", 0xc0000088, "Cluster Repository:", "\n"},
        {"local", 0xc0000125, "Local Repository:", "\n"},
    };
    printHeader(kCommand);
    int status = 0;
    for (int i = 0; i < pdr_count; i++) {
        LibraryMemory<pd_attribs_t> attribs;
        status = qlnsAtGetPDAttribs(pdr_handle[i], attribs.out());
        // The range test protects the table lookup below, which has four rows for types 0 to 3. A
        // repository that cannot be read or has another type is passed over and the walk goes on.
        if (status != 0 || attribs.get() == nullptr || attribs->type < 0 || attribs->type > 3)
            continue;
        const auto &r = kRepositories[attribs->type];
        if (typeText != "all" && typeText != r.keyword)
            continue;
        // Both the details structure and the name within it may be null; the label is then
        // followed by an empty line.
        const char *path = attribs->pd_store_details != nullptr &&
                                   attribs->pd_store_details->utf8_dir_name != nullptr
                               ? attribs->pd_store_details->utf8_dir_name
                               : "";
        std::fputs(r.before, stdout);
        PrintI18NFormattedStringMessage(r.key, r.label);
        std::printf("\n%s\n", path);
    }
    if (status == PDR_NOT_ACCESSIBLE) {
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, kCommand, "PDR File is Not Accessible",
                                        1);
        return 7051;
    }
    printFooter();
    return 0;
}

// Lists the domains of the first repository of the wanted type whose domain list can be read, and
// returns from inside the loop. Reaching the end of the loop therefore means that no such
// repository was found, which is reported as 7067.
int fnlistpd(int, const char **)
{
    static const char kCommand[] = "listpd";
    const CommandTexts t("listpd -t <root|ab|cluster|local> [ [-b <host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ",
                  "Parameters\n-t,--pdrtype PDR Type\n-b,--broker "
                  "BrokerName:ZNXPort:QxSSIOPServiceID\n");
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, t.help, 3);
        return 0;
    }
    std::string typeText;
    try {
        takeOption("--pdrtype", "-t", true, typeText);
    } catch (const WqnCliException &e) {
        printOptionError(kCommand, e, t.usage);
        return 7001;
    }
    // Here the leftover tokens are reported without the usage text and the result is -1, not a
    // message number.
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        return -1;
    }
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;
    PDRHandles handles;
    if (initAtPDRHandle() != 0)
        return 7047;
    for (int i = 0; i < pdr_count; i++) {
        {
            // The inner block ends the life of attribs before the domains are fetched, as only its
            // type is needed. The continue inside it still applies to the loop over the
            // repositories.
            LibraryMemory<pd_attribs_t> attribs;
            if (qlnsAtGetPDAttribs(pdr_handle[i], attribs.out()) != 0 ||
                attribs.get() == nullptr || attribs->type != type)
                continue;
        }
        pd_domain_t **domains = nullptr;
        int count = 0;
        // A failure here moves on to the next handle, so another repository of the same type could
        // still answer.
        if (qlnsAtGetPDDomains(pdr_handle[i], &domains, &count) != 0)
            continue;
        // The count is the library's own. A domain whose attributes cannot be read is skipped
        // below but still counted here.
        std::printf("\nDomain(s) Found %d\n\n", count);
        std::printf("%s\n\n", kListStars);
        // An empty repository may leave the array null. Zero domains print "Domain(s) Found 0" and
        // the two star lines with nothing between them.
        for (int j = 0; domains != nullptr && j < count; j++) {
            LibraryMemory<pd_domain_attribs_t> d;
            if (qlnsAtGetPDDomainAttribs(domains[j], d.out()) != 0 || d.get() == nullptr)
                continue;
            std::printf("Domain Name %s\n", d->name != nullptr ? d->name : "");
            std::printf("Expiry Interval %d\n\n", d->expiry != nullptr ? *d->expiry : 0);
        }
        std::printf("%s\n\n", kListStars);
        // Gives back the array that the library allocated; the attributes of each domain were held
        // by d for one round only.
        qlnsAtFree(domains);
        return 0;
    }
    PrintI18NSimpleStringUMIMessage(0xc000008d, 7067, kCommand, "Failed To List Domains For PDR",
                                    1);
    return 7067;
}

// Checks the request completely before it opens a repository, then creates the domain in the first
// repository of the type and, if a password was given, a principal named admin in it. The argument
// vector is needed here, unlike in the other handlers, to blank the password in place.
int fncreatepd(int argc, const char **argv)
{
    static const char kCommand[] = "createpd";
    const CommandTexts t("createpd -t <ab|cluster|local> -d <domain name> [-s <domain admin password>] "
                  "[-c <expiry period (sec)>] [ [-b <host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ",
                  "Parameters\n-t,--pdrtype PDR Type\n-d,--domain DomainName\n"
                  "-s,--domain_admin_password Domain Admin Password\n-c,--credexpiry Credential "
                  "Expiry\n-b,--broker BrokerName:ZNXPort:QxSSIOPServiceID\n");
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, t.help, 3);
        return 0;
    }
    std::string domain, typeText, expiryText, password;
    try {
        readDomainAndType(domain, typeText);
    } catch (const WqnCliException &e) {
        printOptionError(kCommand, e, t.usage);
        return 7001;
    }
    // The longest accepted name is 63 bytes: a size of 63 passes and 64 is refused. The message
    // names "--domain" even if the user typed "-d".
    if (domain.size() >= 64) {
        printFormattedWithName(0xc00000ce, 7141, kCommand, "Parameter value exceeded maximum length :",
                          "--domain");
        return 7141;
    }
    try {
        // An option of this group given without a value is taken as empty, and the options
        // after it stay in the map.
        if (consumeOptionalCommandOption("-c", expiryText) == 1)
            consumeOptionalCommandOption("--credexpiry", expiryText);
        if (consumeSecretOption("-s", password) == 1)
            consumeSecretOption("--domain_admin_password", password);
    } catch (const WqnCliException &) {
    }
    // Blanking comes before the strength check, so a password that is refused has also been
    // removed from the argument vector. The option list ends with a null pointer. The refusal
    // wipes the string itself because the guard below does not exist yet.
    if (!password.empty()) {
        static const char *const passwordOptions[] = {"-s", "--domain_admin_password", nullptr};
        blankArgument(argc, argv, passwordOptions, password);
        if (checkPassStrength(password) != 0) {
            wipeSecret(password);
            return 7076;
        }
    }
    // The password is wiped on every way out from here.
    struct Wiper {
        // A reference, so that the destructor wipes the handler's own string and not a copy. The
        // string is declared earlier and therefore outlives the guard.
        std::string &text;
        ~Wiper() { wipeSecret(text); }
    } wiper{password};
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        PrintUMIString(7123, kCommand, t.usage, 1);
        return 7002;
    }
    int type = assignAndValidateType(typeText);
    if (type == -1)
        return 7048;
    // Tested before the repositories are opened, so a user without administrator rights also gets
    // this message and not the one about rights.
    if (type == PDR_TYPE_ROOT) {
        PrintI18NSimpleStringUMIMessage(0xc0000089, 7057, kCommand,
                                        "Cannot Create Domains in Root's Private Domain Repository",
                                        1);
        return 7057;
    }
    // Without -c, or with -c and no value, the text is empty and the domain is created with an
    // expiry of 0.
    int expiry = 0;
    if (!expiryText.empty() && expiryFromText(expiryText, kCommand, &expiry) != 0)
        return 7058;
    PDRHandles handles;
    if (initAtPDRHandle() != 0)
        return 7047;
    // Needed beside status, which is still 0 when no repository of the type exists and would
    // otherwise read as success in the switch below.
    bool found = false;
    int status = 0;
    for (int i = 0; i < pdr_count && !found; i++) {
        {
            LibraryMemory<pd_attribs_t> attribs;
            if (qlnsAtGetPDAttribs(pdr_handle[i], attribs.out()) != 0 ||
                attribs.get() == nullptr || attribs->type != type)
                continue;
        }
        // Set before the result is known: the first repository of the type decides, and a failure
        // there is not retried on another one.
        found = true;
        // Holds a pointer to the local expiry, so it is valid only while this handler runs. The
        // name goes to the library as a separate argument.
        pd_domain_attribs_t domainAttribs{nullptr, &expiry};
        status = qlnsAtCreatePDDomain(pdr_handle[i], domain.c_str(), &domainAttribs, &pd_handle);
        // A domain created without a password gets no administrator principal.
        if (status == 0 && !password.empty()) {
            pd_prpl_attribs_t admin{};
            admin.is_domain_admin = 1;
            pd_prpl_t *prpl = nullptr;
            if (qlnsAtCreatePDPrincipal(pd_handle, "admin", password.c_str(), &admin, &prpl) != 0) {
                // The domain stays created.
                PrintI18NFormattedStringUMIMessage(0xc000005e, 7074, kCommand,
                                                   "Failed To add admin prpl to the new domain", 1);
                return 7074;
            }
            qlnsAtFree(prpl);
        }
        // pd_handle is shared between the handlers, so it is cleared once freed and no stale
        // handle stays behind.
        qlnsAtFree(pd_handle);
        pd_handle = nullptr;
    }
    // The number 7074 also stands for a failed administrator principal above; the message text
    // tells the two apart.
    if (!found) {
        PrintI18NFormattedStringUMIMessage(0xc000012f, 7074, kCommand,
                                           "Specified PDR Type is not configured.", 1);
        return 7074;
    }
    switch (status) {
    case 0:
        printReport(kCommand, 0xc0000050, "Created Domain:", domain);
        return 0;
    case QLNSAT_ERR_DOMAINEXISTS:
        PrintI18NSimpleStringUMIMessage(0xc000008a, 7059, kCommand, "Domain Already Exists.", 1);
        return 7059;
    case PDR_NOT_ACCESSIBLE:
        PrintI18NSimpleStringUMIMessage(0xc0000086, 7051, kCommand, "PDR File is Not Accessible",
                                        1);
        return 7051;
    default:
        printFormattedWithName(0xc000004f, 7057, kCommand, "Error Creating Domain:", domain);
        return 7057;
    }
}

// Opens the domain before it asks for confirmation, so a domain that does not exist is reported
// without a question. A declined question and a failed deletion both return 7065.
int fndeletepd(int, const char **)
{
    static const char kCommand[] = "deletepd";
    const CommandTexts t("deletepd -t <ab|cluster|local> -d <domain name> [-s]",
                  "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-s,--silent "
                  "Silent Option");
    std::string domain, typeText;
    // Stays -1 when the flag is absent and becomes 0 when it is given, hence the comparison with 0
    // further down.
    int32_t silent = -1;
    int rc = runFrame(kCommand, t, [&] {
        readDomainAndType(domain, typeText);
        try {
            if (consumeBoolCommandOption("-s", silent) == -1)
                consumeBoolCommandOption("--silent", silent);
        } catch (const WqnCliException &) {
            // The flag followed by a value still counts as given.
        }
    });
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openDomain(typeText, domain)) != -1)
        return rc;
    if (!deleteConfirmed(silent == 0, 0xc000008b, "Do you want to delete domain?(y/n)",
                         0xc000008c, "Aborted delete domain operation."))
        return 7065;
    if (qlnsAtDeletePDDomain(pd_handle) != 0) {
        printFormattedWithName(0xc0000052, 7065, kCommand, "Error Deleting Private Domain:", domain);
        return 7065;
    }
    printReport(kCommand, 0xc0000053, "Deleted Private Domain:", domain);
    return 0;
}

// Looks up the domain first and reads the expiry text afterwards. If both are wrong, the unknown
// domain is what gets reported.
int fnsetpd(int, const char **)
{
    static const char kCommand[] = "setpd";
    const CommandTexts t("setpd -t <root|ab|cluster|local> -d <domain name>  -c <expiry period (sec)>",
                  "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n"
                  "-c,--credexpiry Credential Expiry");
    std::string domain, typeText, expiryText;
    int rc = runFrame(kCommand, t, [&] {
        readDomainAndType(domain, typeText);
        takeOption("--credexpiry", "-c", true, expiryText);
    });
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openDomain(typeText, domain)) != -1) {
        // openDomain has already printed its own line by now; setpd adds a second one for 7050 and
        // leaves other failures as they are.
        if (rc == 7050)
            PrintI18NSimpleStringUMIMessage(0xc0000023, 7050, kCommand,
                                            "Unable To Find Private Domain.", 1);
        return rc;
    }
    int expiry = 0;
    if (expiryFromText(expiryText, kCommand, &expiry) != 0)
        return 7058;
    pd_domain_attribs_t attribs{nullptr, &expiry};
    if (qlnsAtSetPDDomainAttribs(pd_handle, &attribs) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000022, 7063, kCommand,
                                        "Failed To Set Private Domain Attributes.", 1);
        return 7063;
    }
    printReport(kCommand, 0xc0000060, "Updated Attributes For:", domain);
    return 0;
}

// Opens the domain and prints its name and expiry as the library stores them, so the name may
// differ from what was typed. Null fields are shown as an empty name and an expiry of 0.
int fnshowpd(int, const char **)
{
    static const char kCommand[] = "showpd";
    const CommandTexts t("showpd -t <root|ab|cluster|local> -d <domain name>",
                  "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain  Domain Name");
    std::string domain, typeText;
    int rc = runFrame(kCommand, t, [&] {
        readDomainAndType(domain, typeText);
    });
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openDomain(typeText, domain)) != -1)
        return rc;
    LibraryMemory<pd_domain_attribs_t> attribs;
    if (qlnsAtGetPDDomainAttribs(pd_handle, attribs.out()) != 0 || attribs.get() == nullptr) {
        printFormattedWithName(0xc0000051, 7061, kCommand, "Failed To Get Domain Attributes:", domain);
        return 7061;
    }
    printHeader(kCommand);
    PrintI18NFormattedStringMessage(0xc0000032, "Domain Name:");
    std::printf("%s\n", attribs->name != nullptr ? attribs->name : "");
    PrintI18NFormattedStringMessage(0xc0000061, "Domain Expiry:");
    // The value is printed as unsigned here, while listpd prints it as signed: a stored -1 would
    // show as 4294967295 here and as -1 there.
    std::printf("%u\n", attribs->expiry != nullptr ? static_cast<unsigned>(*attribs->expiry) : 0u);
    printFooter();
    return 0;
}
