/*
 * Answers two commands by reading or writing one FIPS flag through the library handle at_handle.
 * Both handlers take their options from the shared command-line helpers, not from their own
 * parameters. A help request is answered first, leftover tokens are refused next, and only then is
 * the library called. The header and footer are printed after that call has succeeded, so a
 * failure shows its message alone and returns the same number.
 */
#include "wqnat_fips.h"

#include <cstdio>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_scache.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The result of the last qlnsAtSetFipsMode of this run.
int rc = 0;

}  // namespace

int fnshowfipsmode(int, const char **)
{
    const std::string header = "showfipsmode";
    const std::string usage = create_usage_string("showfipsmode");
    if (checkForHelp()) {
        PrintUMIString(7001, header, usage, 0);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage, "Unrecognized tokens found.");
    int mode = 0;
    if (qlnsAtGetFipsMode(at_handle, &mode) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000017a, 7178, header, "Failed to get the fipsmode flag.", 1);
        return 7178;
    }
    printHeader(header);
    PrintI18NFormattedStringMessage(0x4000017c, "FIPS MODE set is:");
    std::printf("%s\n", mode == 1 ? "On" : "Off");
    printFooter();
    return 0;
}

int fnsetfipsmode(int, const char **)
{
    const std::string header = "setfipsmode";
    const std::string usage = create_usage_string("setfipsmode [-e | -d ]");
    if (checkForHelp()) {
        PrintUMIString(7001, header,
                       create_usage_string("setfipsmode [-e | -d]\nParameters\n"
                                           "-e,--enable enable the FIPS MODE flag\n"
                                           "-d,--disable disable the FIPS MODE flag"),
                       0);
        return 0;
    }
    // -1 means the flag was not given, 0 that it was found and consumed.
    int32_t enable = -1, disable = -1;
    try {
        consumeBoolCommandOption("-e", enable);
        if (enable != 0)
            consumeBoolCommandOption("--enable", enable);
        // The disable forms are looked for only without an enable form. With "-e -d" the -d
        // therefore stays unconsumed and is refused below, as is the second flag of "-e --enable".
        if (enable != 0) {
            consumeBoolCommandOption("-d", disable);
            if (disable != 0)
                consumeBoolCommandOption("--disable", disable);
        }
    } catch (const WqnCliException &) {
        // A flag with a value: the usage says how the command is written; nothing is set.
        PrintUMIString(7001, header, usage, 0);
        return 7001;
    }
    // The second condition catches a command without a flag, which leaves no token over.
    if (allCommandsConsumed() != 0 || (enable != 0 && disable != 0))
        return reportUnrecognisedTokens(header, usage, "Unrecognized tokens found.");
    const bool on = enable == 0;
    rc = qlnsAtSetFipsMode(at_handle, on ? 1 : 0);
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000017b, 7179, header, "Failed to set the fipsmode flag.", 1);
        return 7179;
    }
    printHeader(header);
    PrintI18NFormattedStringMessage(0x4000017d, "FIPS MODE is set to:");
    std::printf("%s\n", on ? "On" : "Off");
    printFooter();
    return rc;
}
