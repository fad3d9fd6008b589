// The root credential and system trust directory commands of wqnat: import the certificates of
// a PEM file into the trusted store, export the service's own trusted roots, and show or change
// the system trust directory and the flag that enables it.
#ifndef WQNAT_WQNAT_ROOTCRED_H
#define WQNAT_WQNAT_ROOTCRED_H

#include <cstdio>
#include <string>
#include <vector>

int fnimportrootcred(int argc, const char **argv);
int fnexportrootcred(int argc, const char **argv);
int fnshowsystemtrustdir(int argc, const char **argv);
int fnsetsystemtrustdir(int argc, const char **argv);

// The certificate blocks of a PEM stream in file order: each from its "BEGIN CERTIFICATE" line
// to its "END CERTIFICATE" line, every line followed by a newline. A BEGIN line inside an open
// block starts the block anew; a block without its END line is dropped; lines outside blocks
// are ignored. Lines of any length are read whole.
std::vector<std::string> readCertificateBlocks(std::FILE *in);

#endif  // WQNAT_WQNAT_ROOTCRED_H
