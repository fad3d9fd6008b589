// The broker administration commands of wqnat: the domain-to-broker map, the broker's identity
// (root hash, tags, mode, the file names of credentials), the authentication sequence, the
// domain discovery interval and the port-exchange flag. The handlers parse the option map,
// call the library through at_handle and print; what they show and change is the library's.
// The commands that change the broker's configuration run for an administrator only.
#ifndef WQNAT_WQNAT_BROKERADMIN_H
#define WQNAT_WQNAT_BROKERADMIN_H

#include "qlnsat_brokeradmin.h"

// Domain-to-broker map.
int fnaddbrokerdomain(int argc, const char **argv);
int fndeletebrokerdomain(int argc, const char **argv);
int fnshowallbrokerdomains(int argc, const char **argv);
int fnshowbrokers(int argc, const char **argv);
// Prints count entries of the map, each between two lines of 38 asterisks; 0.
int printDomainBrokerInfo(const qlnsat_domain_broker_entry_t *entries, int count);

// Broker identity.
int fnshowbrokerhash(int argc, const char **argv);
int fnshowbrokertag(int argc, const char **argv);
int fnshowbrokermode(int argc, const char **argv);
int fnshowcredfile(int argc, const char **argv);

// Authentication sequence and domain discovery interval.
int fnaddauthsequence(int argc, const char **argv);
int fndeleteauthsequence(int argc, const char **argv);
int fnshowauthsequence(int argc, const char **argv);
int fnsetdomaindiscoveryinterval(int argc, const char **argv);
int fnshowdomaindiscoveryinterval(int argc, const char **argv);

// Port-exchange flag.
int fnsetAttribIsZNXExchangeInstalled(int argc, const char **argv);
int fnshowAttribIsZNXExchangeInstalled(int argc, const char **argv);
// Whether the port-exchange service is present on this host: always on Unix; on Windows when
// the service control manager knows the service "QLNSznx" and lets it be opened.
bool isZNXInSCM();

#endif  // WQNAT_WQNAT_BROKERADMIN_H
