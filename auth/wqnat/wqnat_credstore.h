// The commands that keep the profile's credentials and ask brokers about names and time:
// credential store settings ("showcredstore", "setcredstore"), renewal and deletion of stored
// credentials ("renewcredential", "deletecred", "deleteexpiredcreds"), the broker's UUID and
// clock ("getbrokeruuid", "checkclockskew"), the clock-skew tolerance
// ("showclockskewtolerance", "setclockskewtolerance") and the validation of principals and
// groups ("validateprpl", "validategroup"). Handlers take their options from commandMap and
// return 0, the number of the message they printed, or where a command says so another code.
#ifndef WQNAT_WQNAT_CREDSTORE_H
#define WQNAT_WQNAT_CREDSTORE_H

#include <string>

#include "WqnCliException.h"
#include "qlnsat_records.h"

int fnshowcredstore(int argc, const char **argv);
int fnsetcredstore(int argc, const char **argv);

int fnrenewcredential(int argc, const char **argv);
int fndeletecred(int argc, const char **argv);
int fndeleteexpiredcreds(int argc, const char **argv);

int fngetbrokeruuid(int argc, const char **argv);
int fncheckclockskew(int argc, const char **argv);
int fnshowclockskewtolerance(int argc, const char **argv);
int fnsetclockskewtolerance(int argc, const char **argv);

int fnvalidateprpl(int argc, const char **argv);
int fnvalidategroup(int argc, const char **argv);

// Steps these handlers share.
namespace wqncred {

// A broker record of the library, released with the holder.
struct BrokerRecord {
    qlnsat_brokerinfo_t *record = nullptr;
    BrokerRecord() = default;
    // Built from a broker argument; none for an empty one.
    explicit BrokerRecord(const std::string &argument);
    ~BrokerRecord();
    BrokerRecord(const BrokerRecord &) = delete;
    BrokerRecord &operator=(const BrokerRecord &) = delete;
};

// Error 7002 "Unrecognized tokens found." then the usage line as a plain line; 7002.
int reportLeftOver(const std::string &command, const std::string &usageLine);
// Error 7005 with the option error, then the usage line as a plain line; 7001.
int reportOptionError(const std::string &command, const WqnCliException &e,
                      const std::string &usageLine);
// The opening of a command without options: help (the usage line as a plain line, 0) or
// left-over options (reportLeftOver); -1 when the command goes on.
int commandWithoutOptions(const std::string &command);

}  // namespace wqncred

#endif  // WQNAT_WQNAT_CREDSTORE_H
