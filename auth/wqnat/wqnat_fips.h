// The FIPS mode commands of wqnat: show and change the stored FIPS setting, which the library
// reads at its next initialisation.
#ifndef WQNAT_WQNAT_FIPS_H
#define WQNAT_WQNAT_FIPS_H

int fnshowfipsmode(int argc, const char **argv);
int fnsetfipsmode(int argc, const char **argv);

#endif  // WQNAT_WQNAT_FIPS_H
