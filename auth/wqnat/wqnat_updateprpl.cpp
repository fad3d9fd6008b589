// "updateprpl": rewrites all six stored attributes of a principal (type, expiry and the four
// flags); a flag not given is cleared.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_pdr.h"
#include "wqnat_prpl.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char kCommand[] = "updateprpl";

// A flag by its short name, else its long one; a value after it is dropped: 1 when given.
int tolerantFlag(const char *shortName, const char *longName)
{
    int32_t flag = -1;
    try {
        if (consumeBoolCommandOption(shortName, flag) == -1)
            consumeBoolCommandOption(longName, flag);
    } catch (const WqnCliException &) {
        // Given with a value: it counts as given.
    }
    return flag == 0 ? 1 : 0;
}

// 1 when text is a leading part of "user", 2 of "service", else 0.
int principalType(const std::string &text)
{
    if (!text.empty() && std::string("user").compare(0, text.size(), text) == 0)
        return 1;
    if (!text.empty() && std::string("service").compare(0, text.size(), text) == 0)
        return 2;
    return 0;
}

void updateFailed()
{
    PrintI18NSimpleStringUMIMessage(0xc0000025, 7083, kCommand,
                                    "Failed to Update Principal Attributes.", 1);
}

}  // namespace

int fnupdateprpl(int argc, const char **argv)
{
    const CommandTexts t(
        "updateprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>  -q "
        "<default|user|service> -e < expiry period (sec)> [-x] [-y] [-i] [-o]",
        "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
        "Name\n-q,--prpltype Principal Type\n-e,--credexpiry Credential Expiry Period in "
        "seconds\n-x,--can_proxy Can Proxy\n-y,--can_accept_proxy Can Accept Proxy\n"
        "-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin Is Domain Admin");
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, t.help, 3);
        return 0;
    }
    std::string domain, principal, typeText, prplTypeText, expiryText;
    try {
        readPrincipalOptions(argc, argv, domain, principal, nullptr);
        takeOption("--prpltype", "-q", true, prplTypeText);
        takeOption("--credexpiry", "-e", true, expiryText);
        takeOption("--pdrtype", "-t", true, typeText);
    } catch (const WqnCliException &e) {
        printOptionError(kCommand, e, t.usage);
        return 7001;
    }
    pd_prpl_attribs_t attribs{};
    attribs.can_proxy = tolerantFlag("-x", "--can_proxy");
    attribs.can_accept_proxy = tolerantFlag("-y", "--can_accept_proxy");
    attribs.is_broker_admin = tolerantFlag("-i", "--is_broker_admin");
    attribs.is_domain_admin = tolerantFlag("-o", "--is_domain_admin");
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        std::printf("%s\n", t.usage.c_str());
        return 7002;
    }
    // A negative expiry is refused before the look-ups, with the update's failure text.
    if (std::strtol(expiryText.c_str(), nullptr, 10) < 0) {
        updateFailed();
        return 7058;
    }
    PDRHandles handles;
    int rc = openPrincipal(typeText, domain, principal);
    if (rc != -1)
        return rc;
    attribs.prpl_type = principalType(prplTypeText);
    int expiry = 0;
    if (expiryFromText(expiryText, kCommand, &expiry) != 0)
        return 7058;
    attribs.expiry = &expiry;
    if (qlnsAtSetPDPrincipalAttribs(pd_prpl_handle, &attribs) != 0) {
        updateFailed();
        return 7083;
    }
    printReport(kCommand, 0xc0000060, "Updated Attributes For:", principal);
    return 0;
}
