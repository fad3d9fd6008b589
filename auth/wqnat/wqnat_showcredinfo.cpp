// "showcredinfo": the identity that a carried-out deployment package left on this host, read
// from its identity record by the library, field by field. Any user may run it.
#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "wqnat_pkgcmds.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char kCommand[] = "showcredinfo";
const char kSynopsis[] = "showcredinfo -t <identity tag> [-e]";
const char kParameters[] = "\nParameters\n-t,--tag Identity Tag\n-e,--en Encrypted\n";

// One line of the report: the plain label with "-e", else the catalog label (and its TAB).
void field(bool plain, const char *plainLabel, uint32_t key, const char *catalogDefault,
           const std::string &value)
{
    if (plain)
        std::fputs(plainLabel, stdout);
    else
        PrintI18NFormattedStringMessage(key, catalogDefault);
    std::printf("%s\n", value.c_str());
}

}  // namespace

// Options come first, then the check for leftovers, then the library call; the frame is printed
// only once a record has been read, so a failure leaves a message without header and footer.
int fnshowcredinfo(int, const char **)
{
    const std::string usageLine = create_usage_string(kSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, create_usage_string(std::string(kSynopsis) + kParameters), 3);
        return 0;
    }
    std::string tag;
    int32_t english = -1;
    try {
        takeOption("--tag", "-t", true, tag);
        // --en is tried only when -e is absent. With both given, --en stays unconsumed and the
        // command ends with 7002.
        if (consumeBoolCommandOption("-e", english) != 0)
            consumeBoolCommandOption("--en", english);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, kCommand, e.getMessage(), 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, kCommand, usageLine, 3);
        return 7002;
    }

    LibraryMemory<qlnsat_userinfo_t> user;
    LibraryMemory<qlnsat_brokerinfo_t> broker;
    int rc = qlnsAtGetCredInfoFromPackage(at_handle, tag.c_str(), user.out(), broker.out());
    // These two codes are kept apart from the other failures because the message names the
    // identity tag and the result is 7138 instead of 7137.
    if (rc == QLNSAT_ERR_PACKAGEENTRY || rc == QLNSAT_ERR_ACCESSDENIED) {
        PrintI18NFormattedStringMessage(0xc00000d8, "Failed to access package for the identity : ");
        std::printf("%s\n", tag.c_str());
        return 7138;
    }
    // A success code is not enough: both records are read below without further checks, so either
    // pointer being null is reported as a failure too.
    if (rc != 0 || user.get() == nullptr || broker.get() == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc00000d7, 7137, kCommand,
                                        "Failed to retrieve credential information from the package : ", 1);
        return 7137;
    }
    // 0 means -e or --en was present; the initial -1 survives when neither was given and selects
    // the catalog labels.
    const bool plain = english == 0;
    // A null or empty text drops its line completely instead of printing a label without a value.
    // It also keeps null out of field, whose std::string parameter cannot be built from it.
    auto present = [](const char *text) { return text != nullptr && *text != '\0'; };
    printHeader("fnshowcredinfo");
    if (present(user->name))
        field(plain, "Principal Name: ", 0xc0000056, "Principal Name:    ", user->name);
    if (present(user->domain.domainname))
        field(plain, "Domain Name:    ", 0xc0000032, "Domain Name:    ", user->domain.domainname);
    if (present(user->domain.domaintype))
        field(plain, "Domain Type:    ", 0xc0000033, "Domain Type:    ", user->domain.domaintype);
    if (present(broker->host))
        field(plain, "Broker Name:    ", 0xc0000030, "Broker Name:    ", broker->host);
    // Port 0 counts as not recorded, so the line is left out.
    if (broker->port != 0)
        field(plain, "Broker Port:    ", 0xc0000031, "Broker Port:    ", std::to_string(broker->port));
    printFooter();
    return 0;
}
