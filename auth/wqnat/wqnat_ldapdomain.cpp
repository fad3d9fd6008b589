// LDAP domains of the broker.
#include "wqnat_ldapdomain.h"

#include "wqnclicommon.h"

namespace {
// Relative to LDAP_BASE_SECTION, which CLDAPRegistry puts in front. Each subsection is one domain:
// a domain named corp lives in DomainInfos\ldap\corp.
const char *const kDomainsSection = "DomainInfos\\ldap";
}

int CLDAPDomain::readRegistry(CLDAPRegistry &registry)
{
    if (name.empty())
        return -1;
    std::string serverName;
    // The section holds just the server's name; the server's own settings are then loaded through
    // that name, so this read has to come first.
    int rc = registry.getRegistryValue(std::string(kDomainsSection) + "\\" + name, "Server",
                                       serverName, LDAP_REG_STRING);
    if (rc != 0)
        return rc;
    rc = server.readRegistry(registry, serverName);
    if (rc != 0)
        return rc;
    if (schema.readRegistry(registry, name) != 0)
        return schema.readRegistry(registry);
    return 0;
}

int CLDAPDomain::writeRegistry(CLDAPRegistry &registry)
{
    if (name.empty())
        return -1;
    if (pendingWrite == 0)
        return 0;
    // The order is the domain's link, its server, its schema. The first failure stops the rest,
    // and whatever was stored before it stays stored.
    if (registry.setRegistryValue(std::string(kDomainsSection) + "\\" + name, "Server",
                                  server.getServerName(), LDAP_REG_STRING) != 0)
        return 1;
    if (server.writeRegistry(registry) != 0)
        return 1;
    return schema.writeRegistry(registry, name) == 0 ? 0 : 1;
}

int CLDAPDomain::remove(CLDAPRegistry &registry)
{
    return registry.removeSection(kDomainsSection, name);
}

std::ostream &operator<<(std::ostream &out, const CLDAPDomain &domain)
{
    // The label is printed without going through out, so text still buffered in out must leave
    // first to keep the output in order.
    out.flush();
    PrintI18NFormattedStringMessage(0x400000ee, "Domain Name :");
    out << "\t" << domain.name << "\n";
    out << domain.server << domain.schema << "\n";
    out.flush();
    return out;
}

CLDAPDomain *CLDAPDomains::getDomain(std::string name)
{
    for (CLDAPDomain &d : domains)
        if (d.getName() == name)
            return &d;
    return nullptr;
}

int CLDAPDomains::removeDomain(std::string name)
{
    for (auto it = domains.begin(); it != domains.end(); ++it)
        if (it->getName() == name) {
            // The erase invalidates the iterator, so the loop must end here. Later domains of the
            // same name stay in the list.
            domains.erase(it);
            return 0;
        }
    return -1;
}

int CLDAPDomains::addDomain(CLDAPDomain domain)
{
    domains.push_back(std::move(domain));
    return 0;
}

int CLDAPDomains::readRegistry(CLDAPRegistry &registry)
{
    std::list<std::string> names;
    int rc = registry.getDomains(kDomainsSection, names);
    if (rc != 0)
        return rc;
    for (const std::string &n : names) {
        CLDAPDomain domain(n);
        // The result is ignored on purpose of the listing: a domain whose server or schema cannot
        // be read still appears under its name.
        domain.readRegistry(registry);
        domains.push_back(domain);
    }
    return 0;
}

int CLDAPDomains::writeRegistry(CLDAPRegistry &registry)
{
    int result = 0;
    // A failure does not stop the loop. Results 0, 1 and 0 give 1; a -1 anywhere gives -1, as all
    // its bits are set.
    for (CLDAPDomain &d : domains)
        result |= d.writeRegistry(registry);
    return result;
}

std::ostream &operator<<(std::ostream &out, const CLDAPDomains &list)
{
    for (const CLDAPDomain &d : list.domains)
        out << d;
    return out;
}
