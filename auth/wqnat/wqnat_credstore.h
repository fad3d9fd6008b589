// The commands that keep the profile's credentials and ask brokers about names and time:
// credential store settings ("showcredstore", "setcredstore"), renewal and deletion of stored
// credentials ("renewcredential", "deletecred", "deleteexpiredcreds"), the broker's UUID and
// clock ("getbrokeruuid", "checkclockskew"), the clock-skew tolerance
// ("showclockskewtolerance", "setclockskewtolerance") and the validation of principals and
// groups ("validateprpl", "validategroup"). Handlers take their options from commandMap and
// return 0, the number of the message they printed, or where a command says so another code.
#ifndef WQNAT_WQNAT_CREDSTORE_H
#define WQNAT_WQNAT_CREDSTORE_H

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

#endif  // WQNAT_WQNAT_CREDSTORE_H
