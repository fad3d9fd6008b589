// The repository and private-domain commands of wqnat: "setpdr" moves a repository file (a
// location attribute of the private-domain plug-in "qx"), "showpdr" shows the repository files,
// and "listpd", "createpd", "deletepd", "setpd" and "showpd" list, create, delete, change and
// show private domains. Each handler reads its options from commandMap and returns 0 or the
// number of the message it printed. fncreatepd is also called by the identity-package runner,
// which fills commandMap itself.
#ifndef WQNAT_WQNAT_PDRCMDS_H
#define WQNAT_WQNAT_PDRCMDS_H

int fnsetpdr(int argc, const char **argv);
int fnshowpdr(int argc, const char **argv);
int fnlistpd(int argc, const char **argv);
int fncreatepd(int argc, const char **argv);
int fndeletepd(int argc, const char **argv);
int fnsetpd(int argc, const char **argv);
int fnshowpd(int argc, const char **argv);

#endif  // WQNAT_WQNAT_PDRCMDS_H
