// The LDAP subtree of the library's local configuration file, the part of it that the broker's
// LDAP plug-in reads: every path given here is relative to LDAP_BASE_SECTION. CLDAPRegistry adds
// no format of its own; each operation opens the key of its path, makes one _WQNReg call and
// gives the key back. The library commits every write at once and locks the file around each
// step, so an object holds no lock between calls. One object per command, on its thread only.
#ifndef WQNAT_WQNAT_LDAPREGISTRY_H
#define WQNAT_WQNAT_LDAPREGISTRY_H

#include <cstdint>
#include <list>
#include <string>

#include "qlnsat_reg.h"

extern const char *const LDAP_BASE_SECTION;

// The value-type codes of getRegistryValue and setRegistryValue.
constexpr int LDAP_REG_STRING = 0;
constexpr int LDAP_REG_INTEGER = 1;

class CLDAPRegistry {
public:
    CLDAPRegistry() = default;
    explicit CLDAPRegistry(std::string name) : name(std::move(name)) {}

    // 0 once the local configuration file is open (at once when it already is); the open's
    // code; 7151 after a label message when the file name cannot be had or the file is not
    // readable and writable.
    int initialize();
    // Closes the file when open: the close's code, else 0.
    int finalize();

    // Type 0 reads a string, type 1 an integer as "1" (exactly 1) or "0"; any other type gives 0
    // and leaves value alone. A failed read leaves value alone and gives the library's code.
    int getRegistryValue(std::string section, std::string valueName, std::string &value,
                         int type);
    // Type 0 writes a string, type 1 the text's base-10 number (0 when it is none); any other
    // type gives -1 after the section path has been made.
    int setRegistryValue(std::string section, std::string valueName, std::string value, int type);
    // The bytes (with a zero byte after them) are the library's, released with qlnsAtFree.
    int getBinaryValue(std::string section, std::string valueName, unsigned char **data,
                       uint32_t *length);
    int setBinaryValue(std::string section, std::string valueName, const unsigned char *data,
                       uint32_t length);
    // Removes the subsection with everything below it.
    int removeSection(std::string section, std::string subsection);
    // Appends the names of the section's subsections, in the store's order.
    int getDomains(std::string section, std::list<std::string> &names);
    // The SYSTEM profile's directory from the global configuration file.
    int getProfileDir(std::string &dir);

private:
    // Opens the key of the path below the base section; 0 or the open's code.
    int openKey(const std::string &section, bool create, qlnsat_reg_key_t *key);

    qlnsat_reg_t handle = nullptr;
    std::string name;
    bool opened = false;
};

#endif  // WQNAT_WQNAT_LDAPREGISTRY_H
