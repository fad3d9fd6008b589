// The schema of one LDAP domain.
#include "wqnat_ldapschema.h"

#include <cstring>

#include "qlnsat_api.h"
#include "wqnat_secret.h"
#include "wqnclicommon.h"

// Ties each stored value name to its member, so that get, readRegistry and writeRegistry share one
// list. The order matters: readRegistry requires the first 14 entries and treats the last,
// GroupGIDAttrType, as optional. A new required field goes before that last entry, with both the
// array size and the 14 in readRegistry raised. The admin password is left out because it is
// stored scrambled.
const CLDAPSchema::Field CLDAPSchema::kStringFields[15] = {
    {"UserAttr", &CLDAPSchema::userAttr},
    {"UserGIDAttr", &CLDAPSchema::userGIDAttr},
    {"GroupAttr", &CLDAPSchema::groupAttr},
    {"GroupGIDAttr", &CLDAPSchema::groupGIDAttr},
    {"PasswordAttr", &CLDAPSchema::passwordAttr},
    {"UserObjClass", &CLDAPSchema::userObjClass},
    {"GroupObjClass", &CLDAPSchema::groupObjClass},
    {"AuxUserObjClass", &CLDAPSchema::auxUserObjClass},
    {"AuxGroupObjClass", &CLDAPSchema::auxGroupObjClass},
    {"UserBaseDN", &CLDAPSchema::userBaseDN},
    {"GroupBaseDN", &CLDAPSchema::groupBaseDN},
    {"AuthType", &CLDAPSchema::authType},
    {"AdminUser", &CLDAPSchema::adminUser},
    {"SearchScope", &CLDAPSchema::searchScope},
    {"GroupGIDAttrType", &CLDAPSchema::groupGIDAttrType},
};

// Inside each pair of parentheses the name means the parameter, not the member it initialises.
// PasswordAttr, AuxUserObjClass and AuxGroupObjClass have no parameter here and keep the members'
// defaults.
CLDAPSchema::CLDAPSchema(std::string userBaseDN, std::string userObjClass, std::string userAttr,
                         std::string userGIDAttr, std::string groupBaseDN,
                         std::string groupObjClass, std::string groupAttr,
                         std::string groupGIDAttr, std::string groupGIDAttrType,
                         std::string authType, std::string adminUser,
                         std::string adminUserPassword, std::string searchScope)
    : userAttr(std::move(userAttr)), userGIDAttr(std::move(userGIDAttr)),
      groupAttr(std::move(groupAttr)), groupGIDAttr(std::move(groupGIDAttr)),
      userObjClass(std::move(userObjClass)), groupObjClass(std::move(groupObjClass)),
      userBaseDN(std::move(userBaseDN)), groupBaseDN(std::move(groupBaseDN)),
      authType(std::move(authType)), adminUser(std::move(adminUser)),
      adminUserPassword(std::move(adminUserPassword)), searchScope(std::move(searchScope)),
      groupGIDAttrType(std::move(groupGIDAttrType))
{
}

// Runs for each copy too, such as the temporary domain that CLDAPDomains::readRegistry copies into
// its list.
CLDAPSchema::~CLDAPSchema() { wipeSecret(adminUserPassword); }

// Names match case-sensitively. The result refers to the member itself, so it must not outlive the
// schema or be kept across a change to it.
const std::string &CLDAPSchema::get(const char *valueName) const
{
    // Static, so the reference returned for an unknown name stays valid after the call.
    static const std::string none;
    if (std::strcmp(valueName, "AdminUserPassword") == 0)
        return adminUserPassword;
    for (const Field &f : kStringFields)
        if (std::strcmp(valueName, f.name) == 0)
            return this->*(f.member);
    return none;
}

// An empty name selects the plug-in-wide default. For corp the result is
// DomainInfos\ldap\corp\AuthMechanisms\Simple, a section below the one that holds the domain's
// Server value.
std::string CLDAPSchema::sectionOf(const std::string &domainName)
{
    return domainName.empty() ? std::string("AuthMechanisms\\Simple")
                              : "DomainInfos\\ldap\\" + domainName + "\\AuthMechanisms\\Simple";
}

// Scrambles the password in memory and stores it as the binary value: the code of the scramble
// or of the write.
int CLDAPSchema::storePassword(CLDAPRegistry &registry, const std::string &section)
{
    unsigned char *scrambled = nullptr;
    int length = 0;
    int rc = qlnsAtObInCtx(reinterpret_cast<const unsigned char *>(adminUserPassword.data()),
                           static_cast<int>(adminUserPassword.size()), &scrambled, &length);
    // A scramble that reports success but yields no bytes counts as failure 1, so an empty value
    // is not stored as the password.
    if (rc == 0 && (scrambled == nullptr || length <= 0))
        rc = 1;
    if (rc == 0)
        rc = registry.setBinaryValue(section, "AdminUserPassword", scrambled,
                                     static_cast<uint32_t>(length));
    qlnsAtFree(scrambled);
    return rc;
}

int CLDAPSchema::readRegistry(CLDAPRegistry &registry, std::string domainName)
{
    const std::string section = sectionOf(domainName);
    bool complete = true;
    // Stops at the first value that cannot be read; fields after it keep what they held. The bound
    // 14 leaves out GroupGIDAttrType, the table's last entry.
    for (size_t i = 0; i < 14 && complete; i++)
        complete = registry.getRegistryValue(section, kStringFields[i].name,
                                             this->*(kStringFields[i].member),
                                             LDAP_REG_STRING) == 0;
    // The code is ignored, so a section without this value still counts as complete.
    registry.getRegistryValue(section, "GroupGIDAttrType", groupGIDAttrType, LDAP_REG_STRING);
    if (!complete)
        return 1;
    // FLAT anywhere in the type is enough. Such a domain needs no stored admin password, so the
    // password values are not looked at.
    if (authType.find("FLAT") != std::string::npos) {
        wipeSecret(adminUserPassword);
        return 0;
    }
    unsigned char *bytes = nullptr;
    uint32_t length = 0;
    // Just a test that the binary form exists: the bytes are released at once and
    // adminUserPassword is not filled from them.
    if (registry.getBinaryValue(section, "AdminUserPassword", &bytes, &length) == 0) {
        qlnsAtFree(bytes);
        return 0;
    }
    int rc = registry.getRegistryValue(section, "AdminUserPassword", adminUserPassword,
                                       LDAP_REG_STRING);
    // An empty string is a valid state with code 0: it is what writeRegistry stores when there is
    // no password.
    if (rc != 0 || adminUserPassword.empty())
        return rc;
    // The older plain-text form: stored scrambled from now on.
    rc = storePassword(registry, section);
    // Wiped whether or not the store succeeded, so after this path the object no longer holds the
    // password; the result is the code of storing it.
    wipeSecret(adminUserPassword);
    return rc;
}

int CLDAPSchema::readRegistry(CLDAPRegistry &registry) { return readRegistry(registry, ""); }

int CLDAPSchema::writeRegistry(CLDAPRegistry &registry, std::string domainName)
{
    const std::string section = sectionOf(domainName);
    // Empty fields are written as well, as readRegistry takes a missing value among the first 14
    // for an incomplete schema. The first failure ends the loop and leaves the earlier values
    // stored.
    for (const Field &f : kStringFields)
        if (registry.setRegistryValue(section, f.name, this->*(f.member), LDAP_REG_STRING) != 0)
            return 1;
    if (!adminUserPassword.empty())
        return storePassword(registry, section);
    // Replaces a password left from before with an empty string, which readRegistry accepts as no
    // password.
    return registry.setRegistryValue(section, "AdminUserPassword", "", LDAP_REG_STRING);
}

std::ostream &operator<<(std::ostream &out, const CLDAPSchema &schema)
{
    struct Line {
        uint32_t key;
        const char *label;
        bool extraTab;
        const std::string &value;
    };
    // Always ten stars, so the output shows that a password is held but not its length. Both
    // strings are static because Line keeps references.
    static const std::string stars = "**********", empty;
    const Line lines[] = {
        {0x400000de, "User Base DN :", true, schema.userBaseDN},
        {0x400000df, "User Object Class :", false, schema.userObjClass},
        {0x400000e0, "User Attribute :", false, schema.userAttr},
        {0x400000e1, "User GID Attribute :", false, schema.userGIDAttr},
        {0x400000e2, "Group Base DN :", true, schema.groupBaseDN},
        {0x400000e3, "Group Object Class :", false, schema.groupObjClass},
        {0x400000e4, "Group Attribute :", false, schema.groupAttr},
        {0x400000e5, "Group GID Attribute :", false, schema.groupGIDAttr},
        {0x40000173, "Group GID Attribute Type:", false, schema.groupGIDAttrType},
        {0x4000010f, "Auth Type :", false, schema.authType},
        {0x40000110, "Admin User :", false, schema.adminUser},
        {0x40000111, "Admin User Password :", false,
         schema.adminUserPassword.empty() ? empty : stars},
        {0x40000112, "Search Scope :", false, schema.searchScope},
    };
    for (const Line &l : lines) {
        // The label bypasses out, so out is emptied before each one; otherwise labels and values
        // could appear out of order.
        out.flush();
        PrintI18NFormattedStringMessage(l.key, l.label);
        out << (l.extraTab ? "\t" : "") << l.value << std::endl;
    }
    return out;
}
