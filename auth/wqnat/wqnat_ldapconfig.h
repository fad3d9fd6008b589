// The LDAP domain commands of wqnat: addldapdomain, listldapdomains and removeldapdomain.
// Administrators only; each reads the LDAP subtree of the local configuration file afresh.
#ifndef WQNAT_WQNAT_LDAPCONFIG_H
#define WQNAT_WQNAT_LDAPCONFIG_H

int fnaddldapdomain(int argc, const char **argv);
int fnlistldapdomains(int argc, const char **argv);
int fnremoveldapdomain(int argc, const char **argv);

#endif  // WQNAT_WQNAT_LDAPCONFIG_H
