// The LDAP domain commands.
#include "wqnat_ldapconfig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "wqnat_ldapdomain.h"
#include "wqnat_ldapregistry.h"
#include "wqnat_plugin.h"
#include "wqnat_secret.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char *const PLUGIN_NAME_LDAP = "ldap";

const char *const kAddSynopsis =
    "addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group base DN> [-f "
    "<trusted CA file name>] [-t <rfc2307 | msad>] | [-c <user object class> -a <user "
    "attribute> -q <user GID attribute> -x <group object class> -y <group attribute> -z <group "
    "GID attribute> ] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT SKIPNESTED | BOB SKIPNESTED>] [-m "
    "<admin user DN>] [-w <admin user password>] [-p <SUB | ONE | BASE>]";
const char *const kAddHelp =
    "addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group base DN> [-f "
    "<trusted CA file name>] [-t <rfc2307 | msad>] | [-c <user object class> -a <user "
    "attribute> -q <user GID attribute> -x <group object class> -y <group attribute> -z <group "
    "GID attribute>] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT SKIPNESTED | BOB SKIPNESTED>] [-m "
    "<admin user DN>] [-w <admin user password>] [-p <SUB | ONE | BASE>]\nParameters\n-d,--domain "
    "DomainType:DomainName\n-s,--server_url Server URL\n-u,--user_base_dn User Base "
    "DN\n-g,--group_base_dn Group Base DN\n-f,--server_trusted_ca_file Trusted CA file "
    "Name\n-t,--schema_type Schema Type\n-c,--user_object_class User Object "
    "Class\n-a,--user_attribute User Attribute\n-q,--user_gid_attribute User Group Id "
    "Attribute\n-x,--group_object_class Group Object Class\n-y,--group_attribute Group "
    "Attribute\n-z,--group_gid_attribute Group GID Attribute\n-k,--group_gid_attribute_type Group "
    "GID Attribute Type; <DN | UID>\n-b,--auth_type Authentication Type and if search within "
    "groups is recursive\n-m,--admin_user Admin User DN\n-w,--admin_user_password Admin User "
    "Password\n-p,--search_scope Search Scope; SUB, ONE, or BASE";
const char *const kRemoveSynopsis = "removeldapdomain -d <domain to be removed>";
const char *const kRemoveHelp =
    "removeldapdomain -d <domain to be removed>\nParameters\n-d,--domain DomainName";

bool refusedToNonAdministrator(const char *field)
{
    if (issu() != 0)
        return false;
    PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, field,
                                    "Only administrators could run this command", 1);
    return true;
}

// The start of every LDAP command: the administrator gate first (-1 after error 7140, help
// requests included), then a help request answered with the help text in plain form (0);
// otherwise 1 and the command goes on.
int gateAndHelp(const char *command, const char *gateField, const char *helpText, int helpNumber)
{
    if (refusedToNonAdministrator(gateField))
        return -1;
    if (checkForHelp()) {
        PrintUMIString(helpNumber, command, create_usage_string(helpText), 3);
        return 0;
    }
    return 1;
}

void unrecognizedTokens(const char *command)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, command, "Unrecognized tokens found.", 1);
}

// Options no reader took: error 7002 and the usage line (number and form per command); true
// when there were any.
bool leftOverTokens(const char *command, int usageNumber, const std::string &usageLine, int form)
{
    if (allCommandsConsumed() == 0)
        return false;
    unrecognizedTokens(command);
    PrintUMIString(usageNumber, command, usageLine, form);
    return true;
}

void noConfigFile()
{
    PrintI18NFormattedStringMessage(0xc000006c, "Unable to get local config file name.");
}

// The store and its domain list: 0, or 7151 after the message. A store that has no
// "DomainInfos\ldap" yet holds no LDAP domain.
int openStore(CLDAPRegistry &registry, CLDAPDomains &domains)
{
    if (registry.initialize() != 0) {
        noConfigFile();
        return 7151;
    }
    int rc = domains.readRegistry(registry);
    if (rc != 0 && rc != QLNSAT_ERR_NOTFOUND) {
        registry.finalize();
        noConfigFile();
        return 7151;
    }
    return 0;
}

bool oneOf(const std::string &value, std::initializer_list<const char *> allowed)
{
    for (const char *a : allowed)
        if (value == a)
            return true;
    return false;
}

// A domain name becomes a section name: it may hold no section separator and no control
// character.
bool usableDomainName(const std::string &name)
{
    for (unsigned char c : name)
        if (c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Whether the server may take the section "ServerInfos\<name>" and the CA copy of that name:
// free, or already holding the same URL and the same CA file.
bool serverNameFits(CLDAPRegistry &registry, const CLDAPServer &server, const std::string &name)
{
    const std::string section = "ServerInfos\\" + name;
    std::string url;
    if (registry.getRegistryValue(section, "URL", url, LDAP_REG_STRING) != 0)
        return true;
    std::string caName;
    registry.getRegistryValue(section, "TrustedCACertsFile", caName, LDAP_REG_STRING);
    if (url != server.getURL() || caName != server.getCACertFilename())
        return false;
    if (server.getCACertFile().empty())
        return true;
    std::string dir;
    char *stored = nullptr, *given = nullptr;
    if (CLDAPServer::certDirectory(dir) != 0 ||
        CLDAPServer::get_file_contents(dir + "/" + name, &stored) != 0)
        return true;  // no copy yet: this one will be it
    bool same = CLDAPServer::get_file_contents(server.getCACertFile(), &given) == 0 &&
                std::string(stored) == given;
    std::free(stored);
    std::free(given);
    return same;
}

// Options of addldapdomain.
struct AddOptions {
    std::string domain, url, userBaseDN, groupBaseDN, authType, adminUser, password, scope,
        caFile, schemaType, userObjClass, userAttr, userGIDAttr, groupObjClass, groupAttr,
        groupGIDAttr, groupGIDAttrType;
    bool typedPassword = false;
    ~AddOptions() { wipeSecret(password); }
};

// Steps of reading the options; throws WqnCliException. 7153 after error 7154 for an unknown
// schema type, else 0.
int readAddOptions(int argc, const char **argv, AddOptions &o)
{
    takeOption("--domainname", "-d", true, o.domain);
    takeOption("--server_url", "-s", true, o.url);
    takeOption("--user_base_dn", "-u", true, o.userBaseDN);
    takeOption("--group_base_dn", "-g", true, o.groupBaseDN);
    o.authType = "FLAT";
    takeOption("--auth_type", "-b", false, o.authType);
    takeOption("-m", "--admin_user", false, o.adminUser);
    if (consumeSecretOption("-w", o.password) == 1)
        consumeSecretOption("--admin_user_password", o.password);
    if (!o.password.empty()) {
        static const char *const passwordOptions[] = {"-w", "--admin_user_password", nullptr};
        blankArgument(argc, argv, passwordOptions, o.password);
        o.typedPassword = true;
    }
    o.scope = "SUB";
    takeOption("-p", "--search_scope", false, o.scope);
    if (o.url.rfind("ldaps://", 0) == 0)
        takeOption("--server_trusted_ca_file", "-f", true, o.caFile);
    takeOption("-t", "--schema_type", false, o.schemaType);
    if (o.schemaType == "rfc2307") {
        o.userObjClass = "posixAccount";
        o.userAttr = "uid";
        o.userGIDAttr = "gidNumber";
        o.groupObjClass = "posixGroup";
        o.groupAttr = "cn";
        o.groupGIDAttr = "memberUID";
    } else if (o.schemaType == "msad") {
        o.userObjClass = "user";
        o.userAttr = o.authType == "BOB" ? "sAMAccountName" : "cn";
        o.userGIDAttr = "memberOf";
        o.groupObjClass = "group";
        o.groupAttr = "cn";
        o.groupGIDAttr = "cn";
    } else if (!o.schemaType.empty()) {
        PrintI18NSimpleStringUMIMessage(0xc00000e9, 7154, "addldapdomain",
                                        "Invalid schema type. Must be rfc2307 or msad.", 1);
        return 7153;
    } else {
        takeOption("--user_object_class", "-c", true, o.userObjClass);
        takeOption("--user_attribute", "-a", true, o.userAttr);
        takeOption("--user_gid_attribute", "-q", true, o.userGIDAttr);
        takeOption("--group_object_class", "-x", true, o.groupObjClass);
        takeOption("--group_attribute", "-y", true, o.groupAttr);
        takeOption("--group_gid_attribute", "-z", true, o.groupGIDAttr);
        takeOption("--group_gid_attribute_type", "-k", false, o.groupGIDAttrType);
    }
    return 0;
}

// Validation before the store is opened: 0, or 7151 after the value's label message.
int validateAddOptions(const AddOptions &o)
{
    if (!CLDAPServer::isValidLDAPURL(o.url) || !CLDAPServer::hasUsableServerName(o.url)) {
        PrintI18NFormattedStringMessage(0x400000ef, "Invalid LDAP server URL. LDAP server URL "
                                                    "must starts with either ldap:// or ldaps://.");
        return 7151;
    }
    if (!oneOf(o.authType, {"BOB", "FLAT", "BOB SKIPNESTED", "FLAT SKIPNESTED"})) {
        PrintI18NFormattedStringMessage(
            0x40000113, "Invalid authentication type. Acceptable values are BOB or FLAT.");
        return 7151;
    }
    if (!oneOf(o.scope, {"SUB", "BASE", "ONE"})) {
        PrintI18NFormattedStringMessage(
            0x40000114, "Invalid search scope. Acceptable values are SUB, BASE, or ONE.");
        return 7151;
    }
    if (!oneOf(o.groupGIDAttrType, {"", "DN", "UID"})) {
        PrintI18NFormattedStringMessage(
            0xc0000172, "Invalid value of GroupGIDAttrType. Acceptable values are DN or UID.");
        return 7151;
    }
    return 0;
}

void unableToAdd() { PrintI18NFormattedStringMessage(0xc00000ea, "Unable to add LDAP domain."); }

bool sectionExists(CLDAPRegistry &registry, const std::string &section)
{
    std::list<std::string> names;
    return registry.getDomains(section, names) == 0;
}

bool sectionEmpty(CLDAPRegistry &registry, const std::string &section)
{
    std::list<std::string> names;
    return registry.getDomains(section, names) == 0 && names.empty();
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The domains live in the LDAP plug-in's own section, which every plug-in command reads as a
// plug-in: without the plug-in registered there, a domain would make that section unreadable
// for all of them (and name a plug-in in the authentication sequence that cannot serve it).
bool ldapPluginRegistered()
{
    qlnsat_plugininfo_t **handle = nullptr;
    const int rc = getPluginHandle(PLUGIN_NAME_LDAP, &handle, 1, nullptr);
    releasePluginHandle(handle);
    return rc == 0;
}

// What an added domain brought into the store, so that a failed add or a later remove can take
// it out again: the domain's section, its server's section and CA copy, and the parents made
// for them.
struct Made {
    std::string domain, server, caCopy;
    bool domainsParent = false, domainInfos = false, serverInfos = false, serverSection = false,
         caCopyMade = false;
};

// Takes out, latest first, what the add made.
void undo(CLDAPRegistry &registry, const Made &m)
{
    registry.removeSection("DomainInfos\\ldap", m.domain);
    if (m.serverSection)
        registry.removeSection("ServerInfos", m.server);
    if (m.domainsParent && sectionEmpty(registry, "DomainInfos\\ldap"))
        registry.removeSection("DomainInfos", "ldap");
    if (m.domainInfos && sectionEmpty(registry, "DomainInfos"))
        registry.removeSection("", "DomainInfos");
    if (m.serverInfos && sectionEmpty(registry, "ServerInfos"))
        registry.removeSection("", "ServerInfos");
    if (m.caCopyMade)
        unlink(m.caCopy.c_str());
}

// The steps after the store is open; the caller closes it.
int addDomain(CLDAPRegistry &registry, CLDAPDomains &domains, AddOptions &o)
{
    if (domains.getDomain(o.domain) != nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc00000ec, 7155, "addldapdomain",
                                        "Given LDAP domain already exist.", 1);
        return 7153;
    }
    if (!o.adminUser.empty() && o.password.empty()) {
        PrintI18NFormattedStringMessage(0xc00000a7, "Enter password for ");
        // The rest of the prompt reaches the terminal once echo is off (the reader flushes it),
        // so that an answer typed at once is never echoed.
        std::printf("%s: ", o.adminUser.c_str());
        char *typed = readPassword("");
        if (typed == nullptr || typed[0] == '\0') {
            delete[] typed;
            PrintI18NFormattedStringMessage(0xc0000160, "Invalid password.");
            return 7151;
        }
        o.password = typed;
        explicit_bzero(typed, o.password.size());
        delete[] typed;
    }
    CLDAPSchema schema(o.userBaseDN, o.userObjClass, o.userAttr, o.userGIDAttr, o.groupBaseDN,
                       o.groupObjClass, o.groupAttr, o.groupGIDAttr, o.groupGIDAttrType,
                       o.authType, o.adminUser, o.password, o.scope);
    CLDAPServer server(o.url, !o.caFile.empty(), false, o.caFile);
    if (!o.adminUser.empty()) {
        // A domain whose administrator cannot bind would fail every authentication the plug-in
        // tries: the bind is tried first, and nothing is stored when it fails.
        std::string why;
        const int bound = server.checkBind(o.adminUser, o.password, why);
        if (bound != 0) {
            PrintUMIString(7153, "addldapdomain",
                           "Unable to bind to the LDAP server as " + o.adminUser + ": " + why +
                               " (" + std::to_string(bound) + ")",
                           1);
            unableToAdd();
            return 7153;
        }
    }
    // Two domains on one host keep their own servers: a host whose section holds another server
    // names this one after its port too.
    if (!serverNameFits(registry, server, server.getServerName())) {
        const std::string other = server.getServerName() + "_" + server.getPort();
        if (!serverNameFits(registry, server, other)) {
            unableToAdd();
            return 7153;
        }
        server.setServerName(other);
    }
    Made made;
    made.domain = o.domain;
    made.server = server.getServerName();
    made.domainInfos = !sectionExists(registry, "DomainInfos");
    made.domainsParent = !sectionExists(registry, "DomainInfos\\ldap");
    made.serverInfos = !sectionExists(registry, "ServerInfos");
    made.serverSection = !sectionExists(registry, "ServerInfos\\" + made.server);
    std::string copies;
    if (!server.getCACertFile().empty() && CLDAPServer::certDirectory(copies) == 0) {
        made.caCopy = copies + "/" + made.server;
        made.caCopyMade = !fileExists(made.caCopy);
    }
    int rc = server.copyCert();
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0x4000016d, "Unable to copy the certificate.");
        if (made.caCopyMade)
            unlink(made.caCopy.c_str());
        return rc;
    }
    CLDAPDomain domain(o.domain, server, schema);
    if (domain.writeRegistry(registry) != 0) {
        // A value the library refused: no half-written domain stays behind.
        undo(registry, made);
        unableToAdd();
        return 7153;
    }
    rc = qlnsAtSetAuthSequence(at_handle, PLUGIN_NAME_LDAP);
    if (rc != 0) {
        undo(registry, made);
        PrintI18NFormattedStringMessage(0x4000015f,
                                        "Unable to add 'ldap' from Authentication Plugin Sequence.");
        return rc;
    }
    PrintI18NFormattedStringMessage(0xc00000eb, "Successfully added LDAP domain.");
    return 0;
}

// Removes a domain with what its add made: its server's section and CA copy when no other
// domain names that server, and the parents left empty.
int removeDomain(CLDAPRegistry &registry, CLDAPDomain &domain)
{
    Made made;
    made.domain = domain.getName();
    registry.getRegistryValue("DomainInfos\\ldap\\" + made.domain, "Server", made.server,
                              LDAP_REG_STRING);
    if (domain.remove(registry) != 0)
        return 1;
    bool shared = made.server.empty();
    std::list<std::string> names;
    registry.getDomains("DomainInfos\\ldap", names);
    for (const std::string &n : names) {
        std::string other;
        if (registry.getRegistryValue("DomainInfos\\ldap\\" + n, "Server", other,
                                      LDAP_REG_STRING) == 0 &&
            other == made.server)
            shared = true;
    }
    made.serverSection = !shared;
    std::string copies;
    if (!shared && CLDAPServer::certDirectory(copies) == 0) {
        made.caCopy = copies + "/" + made.server;
        made.caCopyMade = fileExists(made.caCopy);
    }
    made.domainsParent = made.domainInfos = made.serverInfos = true;
    undo(registry, made);
    return 0;
}

}  // namespace

int fnaddldapdomain(int argc, const char **argv)
{
    const char *const command = "addldapdomain";
    int start = gateAndHelp(command, "fnaddldapdomains", kAddHelp, 7153);
    if (start <= 0)
        return start;
    const std::string usageLine = create_usage_string(kAddSynopsis);
    AddOptions o;
    try {
        int rc = readAddOptions(argc, argv, o);
        if (o.typedPassword)
            warnPasswordOnCommandLine();
        if (rc != 0)
            return rc;
    } catch (const WqnCliException &e) {
        if (o.typedPassword)
            warnPasswordOnCommandLine();
        PrintUMIString(7005, command, e.getMessage(), 1);
        PrintUMIString(7153, command, usageLine, 1);
        return 7153;
    }
    if (leftOverTokens(command, 7153, usageLine, 1))
        return 7002;
    int rc = validateAddOptions(o);
    if (rc != 0)
        return rc;
    if (!usableDomainName(o.domain)) {
        unableToAdd();
        return 7153;
    }
    CLDAPRegistry registry;
    CLDAPDomains domains;
    rc = openStore(registry, domains);
    if (rc != 0)
        return rc;
    if (!ldapPluginRegistered()) {
        registry.finalize();
        PrintUMIString(7153, command, "The LDAP plug-in is not registered on this broker.", 1);
        unableToAdd();
        return 7153;
    }
    rc = addDomain(registry, domains, o);
    registry.finalize();
    return rc;
}

int fnremoveldapdomain(int, const char **)
{
    const char *const command = "removeldapdomain";
    int start = gateAndHelp(command, "fnremoveldapdomains", kRemoveHelp, 7152);
    if (start <= 0)
        return start;
    const std::string usageLine = create_usage_string(kRemoveSynopsis);
    std::string name;
    try {
        takeOption("--domainname", "-d", true, name);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, command, e.getMessage(), 1);
        PrintUMIString(7152, command, usageLine, 1);
        return 7152;
    }
    if (leftOverTokens(command, 7152, usageLine, 1))
        return 7002;
    CLDAPRegistry registry;
    CLDAPDomains domains;
    int rc = openStore(registry, domains);
    if (rc != 0)
        return rc;
    CLDAPDomain *domain = domains.getDomain(name);
    if (domain == nullptr) {
        PrintI18NFormattedStringMessage(0xc00000e8, "Given LDAP domain does not exist.");
        rc = 7152;
    } else if (removeDomain(registry, *domain) != 0) {
        PrintI18NFormattedStringMessage(0xc00000e6, "Unable to remove LDAP domain.");
        rc = 7152;
    } else {
        PrintI18NFormattedStringMessage(0xc00000e7, "Successfully removed LDAP domain.");
        rc = 0;
        if (domains.getSize() <= 1) {
            rc = qlnsAtDeleteAuthSequence(at_handle, PLUGIN_NAME_LDAP);
            if (rc != 0)
                PrintI18NFormattedStringMessage(
                    0x4000015e, "Unable to remove 'ldap' from Authentication Plugin Sequence.");
        }
    }
    registry.finalize();
    return rc;
}

int fnlistldapdomains(int, const char **)
{
    const char *const command = "listldapdomains";
    int start = gateAndHelp(command, "fnlistldapdomains", "listldapdomains", 7161);
    if (start <= 0)
        return start;
    const std::string usageLine = create_usage_string("listldapdomains");
    if (leftOverTokens(command, 7001, usageLine, 3))
        return 7002;
    CLDAPRegistry registry;
    CLDAPDomains domains;
    int rc = openStore(registry, domains);
    if (rc != 0)
        return rc;
    printHeader(command);
    PrintI18NFormattedStringMessage(0xc0000044, "Found:");
    std::cout << domains.getSize() << "\n\n" << domains;
    std::cout.flush();
    printFooter();
    registry.finalize();
    return 0;
}
