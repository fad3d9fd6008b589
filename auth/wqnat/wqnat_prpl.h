// The principal commands of wqnat on the private domains of the local repositories: "addprpl"
// (fncreateprpl) creates a principal with its password and attributes. Handlers read their
// options from commandMap and return 0 or the number of the message they printed; the
// identity-package runner calls fncreateprpl directly after filling commandMap itself (0
// created, 7075 the principal exists, anything else stops the package).
#ifndef WQNAT_WQNAT_PRPL_H
#define WQNAT_WQNAT_PRPL_H

int fncreateprpl(int argc, const char **argv);

#endif  // WQNAT_WQNAT_PRPL_H
