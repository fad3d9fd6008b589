// "showcredstore" and "setcredstore": where the profile keeps its credentials. The library
// keeps only the directory of a file store, so only file stores can be set.
#include <cstdio>
#include <filesystem>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_cert.h"
#include "qlnsat_memory.h"
#include "wqnat_credstore.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Prints the profile's credential store settings or replaces them, through the library handle
// at_handle. Both commands answer a help request first, refuse left-over arguments next and only
// then call the library. The helpers in wqncred print the usual error lines and return the message
// number that the handler passes on.
const char kSetSynopsis[] = "setcredstore -t <file|memory|registry> -s <file if file type> [-e]";
const char kSetHelp[] =
    "setcredstore -t <file|memory|registry> -s <file if file type> [-e]\nParameters\n"
    "-t,--storetype StoreType\n-s,--storefile StoreFileName\n-e,--enableobfuscation Obfuscate";

}  // namespace

namespace wqncred {

// An empty argument is not parsed, and record keeps its initial value.
BrokerRecord::BrokerRecord(const std::string &argument)
{
    if (!argument.empty())
        parseAndAssignBrokerInfo(argument, &record, nullptr, nullptr, nullptr, nullptr);
}

BrokerRecord::~BrokerRecord()
{
    // The record belongs to this object; a pointer taken from it must not be used after this.
    qlnsAtFree(record);
}

int reportLeftOver(const std::string &command, const std::string &usageLine)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, command, "Unrecognized tokens found.", 1);
    PrintUMIString(7001, command, usageLine, 3);
    return 7002;
}

// Returns the number of the usage message, 7001, although 7005 is printed first.
int reportOptionError(const std::string &command, const WqnCliException &e,
                      const std::string &usageLine)
{
    PrintUMIString(7005, command, e.getMessage(), 1);
    PrintUMIString(7001, command, usageLine, 3);
    return 7001;
}

// A result of -1 tells the caller to go on. 0 means that help was printed and the command is done,
// so callers must compare with -1, not test for nonzero.
int commandWithoutOptions(const std::string &command)
{
    const std::string usageLine = create_usage_string(command);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, usageLine, 3);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportLeftOver(command, usageLine);
    return -1;
}

}  // namespace wqncred

using namespace wqncred;

int fnshowcredstore(int, const char **)
{
    const char *command = "showcredstore";
    if (int rc = commandWithoutOptions(command); rc != -1)
        return rc;
    qlnsat_store_details_t *details = nullptr;
    if (qlnsAtGetStoreDetails(at_handle, &details) != 0 || details == nullptr) {
        // A failed call may still have set the pointer, so it is released on this path too.
        qlnsAtFree(details);
        PrintI18NSimpleStringUMIMessage(0xc000000e, 7003, command, "Could not get store details.", 1);
        return 7003;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000042, "Store Type:");
    std::printf("%d\n", details->store_type);
    if (details->store_type == 0) {
        PrintI18NFormattedStringMessage(0xc0000043, "Store Directory:");
        std::printf("%s\n", details->utf8_dir_name != nullptr ? details->utf8_dir_name : "");
    }
    printFooter();
    // Comes after the last print, since the directory name is read through details.
    qlnsAtFree(details);
    return 0;
}

int fnsetcredstore(int, const char **)
{
    const char *command = "setcredstore";
    const std::string usageLine = create_usage_string(kSetSynopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(kSetHelp), 3);
        return 0;
    }
    std::string type, directory;
    int32_t obfuscate = -1;
    try {
        ::takeOption("--storetype", "-t", true, type);
        // Only the start is compared, so "filesystem" counts as a file store too. For another type
        // -s is not taken: "-t memory -s /x" ends as left-over tokens with 7002, while "-t memory"
        // alone reaches 7012.
        if (type.rfind("file", 0) == 0)
            ::takeOption("--storefile", "-s", true, directory);
        // The long spelling is tried only if the short one was not found.
        if (consumeBoolCommandOption("-e", obfuscate) == -1)
            consumeBoolCommandOption("--enableobfuscation", obfuscate);
    } catch (const WqnCliException &e) {
        return reportOptionError(command, e, usageLine);
    }
    if (allCommandsConsumed() != 0)
        return reportLeftOver(command, usageLine);
    // The library stores nothing but a file store's directory: a memory or registry store
    // would only blank the directory while reporting success, so those are refused as well.
    if (type.rfind("file", 0) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000000f, 7012, command,
                                        "StoreType can be One of Only file|memory|registry.", 1);
        return 7012;
    }
    // A relative directory would be found again from whatever directory each later process of
    // the profile starts in, so only an absolute one is stored.
    if (!std::filesystem::path(directory).is_absolute()) {
        // A missing directory ends here as well, because an empty path is not absolute.
        PrintI18NSimpleStringUMIMessage(0xc0000010, 7013, command,
                                        "Error Setting Credential Store details.", 1);
        return 7013;
    }
    qlnsat_store_details_t details{};
    details.store_type = 0;
    // Borrowed from directory, which must stay unchanged until the library call returns.
    details.utf8_dir_name = directory.data();
    details.reserved = nullptr;
    // Only 0 becomes 1; other values, the initial -1 among them, give -1.
    details.obfuscated = obfuscate == 0 ? 1 : -1;
    if (qlnsAtSetStoreDetails(at_handle, &details) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000010, 7013, command,
                                        "Error Setting Credential Store details.", 1);
        return 7013;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000043, "Store Directory:");
    std::printf("%s\n", directory.c_str());
    printFooter();
    return 0;
}
