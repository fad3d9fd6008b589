// "getbrokeruuid", "checkclockskew", "showclockskewtolerance" and "setclockskewtolerance": a
// broker's UUID, whether this host's clock is too far from a broker's, and the profile's
// tolerance for certificates past their expiry.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_credstore.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The clock check's result when the clocks are too far apart.
constexpr int kClockSkew = 0x605B;

}  // namespace

using namespace wqncred;

// Prints the UUID a broker reports for itself. Returns 0 when one was printed or help was shown,
// -1 for a bad command line and 1 when no UUID came back. The order of the parsing calls matters:
// help is tested first, then the option is taken, and what is left after that counts as
// unrecognized.
int fngetbrokeruuid(int, const char **)
{
    const char *command = "getbrokeruuid";
    const std::string synopsis = "getbrokeruuid -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]\n";
    const std::string help =
        synopsis + "Parameters\n-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(help), 3);
        return 0;
    }
    std::string broker;
    try {
        ::takeOption("--broker", "-b", true, broker);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, command, e.getMessage(), 1);
        PrintUMIString(7001, command, create_usage_string(synopsis), 1);
        return -1;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, command, "Unrecognized tokens found.", 1);
        return -1;
    }
    BrokerRecord record(broker);
    // Starts as null, so a call that sets nothing ends in the error branch below. The string
    // decides the outcome, and an empty one counts as a failure just as null does.
    char *uuid = nullptr;
    qlnsAtGetBrokerUuid(at_handle, record.record, &uuid);
    printHeader("Getting BrokerUuid");
    int result = 0;
    if (uuid != nullptr && uuid[0] != '\0') {
        std::printf("%s\n", uuid);
    } else {
        PrintI18NFormattedStringMessage(0xc0000134,
                                        "Error fetching Broker Uuid, check broker is up/reachable\n");
        result = 1;
    }
    // The string was handed over by the library, so it goes back through the library's own release
    // call, and only after it has been printed.
    qlnsAtFree(uuid);
    printFooter();
    return result;
}

// The result tells scripts what happened even when nothing is printed: 0 for clocks that agree or
// for help, kClockSkew for clocks too far apart, -1 for a bad command line or a failed check.
int fncheckclockskew(int, const char **)
{
    const char *command = "checkclockskew";
    const std::string synopsis = "checkclockskew -b <host> [-s yes]\n";
    const std::string help = synopsis +
                             "Parameters\n-b,--broker broker host\n-s,--silent yes - no output "
                             "displayed";
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(help), 3);
        return 0;
    }
    std::string broker, silentValue;
    try {
        ::takeOption("--broker", "-b", true, broker);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, command, e.getMessage(), 1);
        PrintUMIString(7001, command, create_usage_string(synopsis), 3);
        return -1;
    }
    try {
        ::takeOption("--silent", "-s", false, silentValue);
    } catch (const WqnCliException &) {
        // A failure to take this optional setting is not an error; the command goes on as if it
        // had not been given, with output on.
        silentValue.clear();
    }
    // Left-over options are reported, and the check is still made.
    if (allCommandsConsumed() != 0)
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, command, "Unrecognized tokens found.", 1);
    // Only the exact word "yes" silences the result; "Yes" or "true" leave the output on.
    const bool silent = silentValue == "yes";
    BrokerRecord record(broker);
    int rc = qlnsAtCheckClockSkew(at_handle, record.record);
    if (!silent)
        printHeader("Checking ClockSkew");
    // The skew result is tested before the general failure test, because it is nonzero too and
    // would otherwise be reported as a failed fetch.
    if (rc == kClockSkew) {
        if (!silent) {
            PrintI18NFormattedStringUMIMessage(
                0xc00000dc, 7156, command,
                "Clock skew detected; sync up date/time with this machine and ", 1);
            // Either pointer may be null here, and printf must not get a null for "%s", so an
            // empty line is printed instead.
            std::printf("%s\n", record.record != nullptr && record.record->host != nullptr
                                    ? record.record->host
                                    : "");
            printFooter();
        }
        return kClockSkew;
    }
    if (rc != 0) {
        if (!silent) {
            PrintI18NFormattedStringMessage(0xc0000126, "Failed to fetch time from broker");
            printFooter();
        }
        return -1;
    }
    if (!silent) {
        PrintI18NFormattedStringMessage(0x40000116, "No Clock Skew detected");
        printFooter();
    }
    return 0;
}

// Here -1 from commandWithoutOptions means "carry on"; another value is the finished result of the
// command and is passed straight back.
int fnshowclockskewtolerance(int, const char **)
{
    const char *command = "showclockskewtolerance";
    if (int rc = commandWithoutOptions(command); rc != -1)
        return rc;
    int seconds = 0;
    if (qlnsAtGetClockSkewTolerance(at_handle, &seconds) != 0) {
        PrintI18NSimpleStringMessage(0xc000011d, "Unable to retrieve the Clock Skew Tolerance.", 1);
        return 7164;
    }
    printHeader(command);
    PrintI18NFormattedStringMessage(0x4000011b, "Clock Skew Tolerance : ");
    std::printf("%u\n", static_cast<unsigned>(seconds));
    printFooter();
    return 0;
}

// Takes the tolerance in seconds, checks it as text, limits it to the range of an int and stores
// it. Returns 0, 7001 for a missing or malformed value, 7002 for left-over words and 7163 when the
// library refuses to store it.
int fnsetclockskewtolerance(int, const char **)
{
    const char *command = "setclockskewtolerance";
    const std::string synopsis = "setclockskewtolerance -t < clock skew tolerance >";
    const std::string help =
        synopsis + "\nParameters\n-t,--tolerance Clock Skew Tolerance in seconds";
    const std::string usageLine = create_usage_string(synopsis);
    if (checkForHelp() == 1) {
        PrintUMIString(7001, command, create_usage_string(help), 3);
        return 0;
    }
    std::string value;
    try {
        ::takeOption("-t", "--tolerance", true, value);
    } catch (const WqnCliException &e) {
        std::printf("%s\n%s\n", e.getMessage().c_str(), usageLine.c_str());
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", 1);
        std::printf("%s\n", usageLine.c_str());
        return 7002;
    }
    if (value.empty() || !isInteger(value)) {
        PrintI18NSimpleStringMessage(0xc00000bc, "Invalid value for -t or --tolerance option.", 1);
        std::printf("%s\n", usageLine.c_str());
        return 7001;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good value look too large.
    errno = 0;
    unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
    // Too large a number is lowered to the limit, not refused: "300" stays 300, while "3000000000"
    // becomes 2147483647 with a 32-bit int. This also keeps the cast below within range.
    if (errno == ERANGE || n > static_cast<unsigned long long>(INT_MAX))
        n = INT_MAX;
    int rc = qlnsAtSetClockSkewTolerance(at_handle, static_cast<int>(n));
    printHeader(command);
    int result = 0;
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xc000011c, "Cannot Set Clock Skew Tolerance.", 1);
        result = 7163;
    } else {
        PrintI18NFormattedStringMessage(0x40000130, "Set Clock Skew Tolerance succeeded");
    }
    printFooter();
    return result;
}
