/*
 * Three command handlers with one shape: answer a help request, refuse leftover tokens, make one
 * library call on the shared at_handle, then print the outcome. None reads its argument vector;
 * options come from the shared command line helpers, so a handler has to consume its options
 * before it asks whether everything was consumed. What the set command stores in the profile is
 * what the show command prints and what a refresh relies on. Whatever the library or the broker
 * parser hands out is released with qlnsAtFree after its last use.
 */
#include "wqnat_trustrefresh.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_scache.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The value does not fit a positive int, so the cast makes it negative. A process status keeps
// only the low byte, 0x49, which the caller of the tool sees as 73.
constexpr int kInvalidBroker = static_cast<int>(0xC0000149);
// Seconds, stored when -t is absent; the show command then prints "1800 sec".
constexpr int kDefaultInterval = 1800;

const char kSetSynopsis[] =
    "settrustrefreshparams -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] [-a <yes|no>] "
    "[-t <refresh interval>]";
const char kSetHelp[] =
    "settrustrefreshparams {-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] [-a <yes|no>] "
    "[-t <refresh interval>]}\nParameters\n"
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
    "-a <yes|no>\n-t <refresh interval>\n";
const char kRefreshFailed[] =
    "Trust Refresh failed, check refresh params or refresh interval or trust with primary broker";

// The names of a list, each followed by a blank, or "None"; then the end of the line.
void printNames(char **names, int32_t count)
{
    // A null list and a count of zero or less both read as "None". For {"r1", "r2"} the output is
    // "r1 r2 " with the blank after the last name kept, and null entries are passed over.
    if (names == nullptr || count <= 0) {
        std::fputs("None\n", stdout);
        return;
    }
    for (int32_t i = 0; i < count; i++)
        if (names[i] != nullptr)
            std::printf("%s ", names[i]);
    std::fputs("\n", stdout);
}

}  // namespace

int fnrefreshtrust(int, const char **)
{
    const std::string header = "refreshtrust";
    const std::string usage = create_usage_string("refreshtrust");
    // Help is tested before the leftover tokens, so a help request ends with 0 and never reaches
    // the library.
    if (checkForHelp()) {
        PrintUMIString(7001, header, usage, 0);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    // Starts as null so that a call that reports success without setting it can be told apart
    // below.
    qlnsat_trust_refresh_result_t *result = nullptr;
    int rc = qlnsAtRefreshTrust(at_handle, &result);
    printHeader(header);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xc0000153, kRefreshFailed, 1);
    } else if (result == nullptr || result->primary == nullptr) {
        // The library said yes without saying with whom: nothing is known to have happened.
        PrintI18NSimpleStringMessage(0xc0000153, kRefreshFailed, 1);
        // Turns the library's 0 into a failure; as a process status -1 becomes 255.
        rc = -1;
    } else {
        PrintI18NSimpleStringMessage(0x40000154, "Trust Refresh successful", 1);
        PrintI18NFormattedStringMessage(0x40000155, "Refreshed Trust with:");
        std::printf("%s\n", result->primary);
        PrintI18NFormattedStringMessage(0x40000156, "New Trust Established with:");
        printNames(result->added, result->added_count);
        PrintI18NFormattedStringMessage(0x40000157, "Removed trust for broker: ");
        printNames(result->removed, result->removed_count);
    }
    printFooter();
    qlnsAtFree(result);
    return rc;
}

int fnshowtrustrefreshparams(int, const char **)
{
    const std::string header = "showtrustrefreshparams";
    const std::string usage = create_usage_string("showtrustrefreshparams");
    if (checkForHelp()) {
        PrintUMIString(7001, header, usage, 0);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    qlnsat_trust_refresh_params_t *params = nullptr;
    int rc = qlnsAtGetTrustRefreshParams(at_handle, &params);
    printHeader(header);
    // A return of 0 without params also means that nothing is stored: it prints the same message
    // as an error, yet the command still returns 0. That branch prints no footer.
    if (rc == 0 && params != nullptr) {
        if (params->broker != nullptr && params->broker[0] != '\0') {
            PrintI18NFormattedStringMessage(0x4000014c, "Server Name:");
            std::string host, znxPort, serviceId;
            // The port exchange form keeps everything in the host string: "h:1556:svc" splits into
            // h, 1556 and svc. With a plain host znxPort stays empty and the port comes from
            // params->port instead.
            parseBrokerInfoHost(params->broker, host, znxPort, serviceId);
            std::printf("\t%s\n", host.c_str());
            if (!znxPort.empty()) {
                PrintI18NFormattedStringMessage(0x40000165, "ZNX Port:");
                std::printf("\t%s\n", znxPort.c_str());
                PrintI18NFormattedStringMessage(0x4000014e, "ZNX Service ID:");
                std::printf("\t%s\n", serviceId.c_str());
            } else {
                PrintI18NFormattedStringMessage(0x4000014d, "Server Port:");
                std::printf("\t%u\n", static_cast<unsigned>(params->port));
            }
        }
        if (params->auto_refresh != 0)
            PrintI18NFormattedStringMessage(0x4000014f, "Auto Refresh: On");
        else
            PrintI18NFormattedStringMessage(0x40000150, "Auto Refresh: Off");
        std::fputs("\n", stdout);
        PrintI18NFormattedStringMessage(0x40000151, "Refresh Interval:");
        std::printf("%d sec\n\n", params->refresh_interval);
        printFooter();
    } else {
        PrintI18NSimpleStringMessage(0xc0000152, "Trust Refresh params not initialized", 1);
    }
    qlnsAtFree(params);
    return rc;
}

int fnsettrustrefreshparams(int, const char **)
{
    const std::string header = "settrustrefreshparams";
    const std::string usage = create_usage_string(kSetSynopsis);
    if (checkForHelp()) {
        // Help is headed with the function's name and shows the longer text, while the errors
        // below use the command's name and the one-line synopsis.
        PrintUMIString(7001, "fnsettrustrefreshparams", create_usage_string(kSetHelp), 0);
        return 0;
    }
    std::string broker, autoRefresh;
    int interval = kDefaultInterval;
    try {
        std::string value;
        consumeCommandOption("-b", broker);
        consumeOptionalCommandOption("-a", autoRefresh);
        // A return of 0 means the option was given; otherwise the default interval stands.
        if (consumeOptionalCommandOption("-t", value) == 0) {
            // Text without a leading number, such as "abc", converts to 0 and is refused together
            // with zero and negative values. The upper bound keeps the cast to int from changing
            // the number.
            long v = std::strtol(value.c_str(), nullptr, 10);
            if (v <= 0 || v > INT_MAX)
                throw WqnCliException("invalid value with -t");
            interval = static_cast<int>(v);
        }
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, header, e.getMessage(), 1);
        PrintUMIString(7001, header, usage, 0);
        return 7001;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    qlnsat_brokerinfo_t *record = nullptr;
    // The tests run left to right, so an empty name is never parsed and record is read only after
    // a successful parse. This return comes before printHeader, so the message stands without a
    // frame.
    if (broker.empty() ||
        parseAndAssignBrokerInfo(broker, &record, nullptr, nullptr, nullptr, nullptr) != 0 ||
        record == nullptr) {
        PrintI18NSimpleStringMessage(0xc0000149, "Missing or Invalid Broker Info", 1);
        return kInvalidBroker;
    }
    // params only borrows record->host, so record must stay allocated until the set call has
    // returned. Just "yes" and "YES" switch auto refresh on; "Yes" or a missing -a gives 0.
    qlnsat_trust_refresh_params_t params{record->host, record->port,
                                         autoRefresh == "yes" || autoRefresh == "YES" ? 1 : 0,
                                         interval};
    int rc = qlnsAtSetTrustRefreshParams(at_handle, &params);
    printHeader(header);
    if (rc != 0)
        PrintI18NSimpleStringMessage(0xc000014a, "Set trust refresh parameters failed\n", 1);
    else
        PrintI18NSimpleStringMessage(0x4000014b, "Set the refresh parameters successful", 1);
    printFooter();
    qlnsAtFree(record);
    return rc;
}
