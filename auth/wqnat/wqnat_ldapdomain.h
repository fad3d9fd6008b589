// LDAP domains of the broker: a name, one server and one schema, kept in
// "DomainInfos\ldap\<name>" of the LDAP subtree, and the list of every domain the store holds.
// A domain read from the store is never written back; only one built from a command's options
// (pendingWrite 1) is. A command reads the list afresh; nothing is cached between commands.
#ifndef WQNAT_WQNAT_LDAPDOMAIN_H
#define WQNAT_WQNAT_LDAPDOMAIN_H

#include <list>
#include <ostream>
#include <string>

#include "wqnat_ldapregistry.h"
#include "wqnat_ldapschema.h"
#include "wqnat_ldapserver.h"

class CLDAPDomain {
public:
    CLDAPDomain() = default;
    explicit CLDAPDomain(std::string name) : name(std::move(name)) {}
    CLDAPDomain(std::string name, const CLDAPServer &server, const CLDAPSchema &schema)
        : server(server), schema(schema), name(std::move(name)), pendingWrite(1)
    {
    }
    CLDAPDomain(const CLDAPDomain &) = default;
    CLDAPDomain &operator=(const CLDAPDomain &) = default;

    // 0, -1 for an empty name, or the first failure's code; a domain whose own schema cannot be
    // read takes the plug-in-wide default schema.
    int readRegistry(CLDAPRegistry &registry);
    // 0 (also when nothing is to be written), -1 for an empty name, 1 on a failure.
    int writeRegistry(CLDAPRegistry &registry);
    // Removes the domain's section; its server's section and CA copy stay.
    int remove(CLDAPRegistry &registry);

    const std::string &getName() const { return name; }
    CLDAPServer &getServer() { return server; }
    const CLDAPSchema &getSchema() const { return schema; }

    friend std::ostream &operator<<(std::ostream &out, const CLDAPDomain &domain);

private:
    CLDAPServer server;
    CLDAPSchema schema;
    std::string name;
    int32_t pendingWrite = 0;
};

class CLDAPDomains {
public:
    CLDAPDomains() = default;

    int getSize() const { return static_cast<int>(domains.size()); }
    // The first domain of the name (case-sensitive), or null; the list keeps it.
    CLDAPDomain *getDomain(std::string name);
    // 0 after taking the first domain of the name out of the list, -1 when there is none.
    int removeDomain(std::string name);
    int addDomain(CLDAPDomain domain);
    // Appends every domain of "DomainInfos\ldap": 0, or the code of listing the names.
    int readRegistry(CLDAPRegistry &registry);
    // The bitwise OR of every domain's writeRegistry.
    int writeRegistry(CLDAPRegistry &registry);

    friend std::ostream &operator<<(std::ostream &out, const CLDAPDomains &list);

private:
    std::list<CLDAPDomain> domains;
};

#endif  // WQNAT_WQNAT_LDAPDOMAIN_H
