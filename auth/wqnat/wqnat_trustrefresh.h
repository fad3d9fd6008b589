// The trust refresh commands of wqnat: refresh the trusted roots from the primary broker now,
// show and replace the refresh settings.
#ifndef WQNAT_WQNAT_TRUSTREFRESH_H
#define WQNAT_WQNAT_TRUSTREFRESH_H

int fnrefreshtrust(int argc, const char **argv);
int fnshowtrustrefreshparams(int argc, const char **argv);
int fnsettrustrefreshparams(int argc, const char **argv);

#endif  // WQNAT_WQNAT_TRUSTREFRESH_H
