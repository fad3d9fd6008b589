// The trust commands: "setuptrust" (trust a broker's root, after the user has seen and
// confirmed its hash when nothing else proves it), "removetrust", the listings of the trusted
// store and of the trusted root brokers, and the profile's default security level. Handlers
// take their options from commandMap and return 0 or the number of the message they printed.
#ifndef WQNAT_WQNAT_TRUST_H
#define WQNAT_WQNAT_TRUST_H

int fnsetuptrust(int argc, const char **argv);
int fnremovetrust(int argc, const char **argv);
int fnshowalltrustedcreds(int argc, const char **argv);
int fnshowrootbroker(int argc, const char **argv);
int fnshowsecuritylevel(int argc, const char **argv);
int fnsetsecuritylevel(int argc, const char **argv);

#endif  // WQNAT_WQNAT_TRUST_H
