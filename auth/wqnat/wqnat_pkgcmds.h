// The identity deployment package commands: "createpkg" builds a package for a target host,
// "execpkg" carries one out on that host, "showcredinfo" shows the identity a carried-out
// package left there.
#ifndef WQNAT_WQNAT_PKGCMDS_H
#define WQNAT_WQNAT_PKGCMDS_H

int fncreatepkg(int argc, const char **argv);
int fnexecpkg(int argc, const char **argv);
int fnshowcredinfo(int argc, const char **argv);

#endif  // WQNAT_WQNAT_PKGCMDS_H
