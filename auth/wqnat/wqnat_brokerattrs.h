// The broker attribute commands of wqnat (push the local root broker's trusted roots and
// domain-to-broker map to a broker; pull a broker's attributes and print them) and the broker
// snapshot command (a broker's answer that tells where its snapshot lies, to a file or the
// standard output).
#ifndef WQNAT_WQNAT_BROKERATTRS_H
#define WQNAT_WQNAT_BROKERATTRS_H

int fnpushbrokerattribs(int argc, const char **argv);
int fnpullbrokerattribs(int argc, const char **argv);
int fnshowbackuplist(int argc, const char **argv);

#endif  // WQNAT_WQNAT_BROKERATTRS_H
