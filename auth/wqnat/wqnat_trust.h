// The trust commands: "setuptrust" (trust a broker's root, after the user has seen and
// confirmed its hash when nothing else proves it), "removetrust", the listings of the trusted
// store and of the trusted root brokers, and the profile's default security level. Handlers
// take their options from commandMap and return 0 or the number of the message they printed.
#ifndef WQNAT_WQNAT_TRUST_H
#define WQNAT_WQNAT_TRUST_H

#include <string>

int fnsetuptrust(int argc, const char **argv);
int fnremovetrust(int argc, const char **argv);
int fnshowalltrustedcreds(int argc, const char **argv);
int fnshowrootbroker(int argc, const char **argv);
int fnshowsecuritylevel(int argc, const char **argv);
int fnsetsecuritylevel(int argc, const char **argv);

// The readers of outside text the commands use.
// The 40 hexadecimal digits (either case) of a fingerprint as its 20 bytes, high digit first:
// true only when the text is 40 characters long and all 20 bytes were produced.
bool hashFromText(const std::string &text, unsigned char *hash);
// The broker host of a root's one-line subject: its fifth piece when it is split at '/', '='
// and '@' (empty pieces skipped); empty when there are fewer pieces or no subject.
std::string rootBrokerHost(const char *subject);

#endif  // WQNAT_WQNAT_TRUST_H
