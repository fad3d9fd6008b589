// The principal commands of wqnat on the private domains of the local repositories: "addprpl"
// (fncreateprpl) creates a principal with its password and attributes, "showprpl",
// "listpdprincipals" and "deleteprpl" show, list and remove principals, "updateprpl" rewrites a
// principal's attributes, "resetpasswd" and "changepasswd" set its password. Handlers read
// their options from commandMap and return 0 or the number of the message they printed; the
// identity-package runner calls fncreateprpl (0 created, 7075 the principal exists, anything
// else stops the package) and fnresetpasswd directly after filling commandMap itself.
#ifndef WQNAT_WQNAT_PRPL_H
#define WQNAT_WQNAT_PRPL_H

int fncreateprpl(int argc, const char **argv);
int fnshowprpl(int argc, const char **argv);
int fnlistpdprincipals(int argc, const char **argv);
int fndeleteprpl(int argc, const char **argv);
int fnupdateprpl(int argc, const char **argv);
int fnresetpasswd(int argc, const char **argv);
int fnchangepasswd(int argc, const char **argv);

#endif  // WQNAT_WQNAT_PRPL_H
