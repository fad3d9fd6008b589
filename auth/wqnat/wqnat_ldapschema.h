// The schema of one LDAP domain under the simple authentication mechanism: what the broker's
// LDAP plug-in needs to find users and groups (object classes, attributes, base DNs, the
// authentication type, the search scope and the administrator account). It lives in
// "DomainInfos\ldap\<domain>\AuthMechanisms\Simple" (the plug-in-wide default in
// "AuthMechanisms\Simple"); the administrator password is stored only in the library's
// in-context scrambled form, and held in plain text only between a command's input and the
// write. The class checks no values; the add command does.
#ifndef WQNAT_WQNAT_LDAPSCHEMA_H
#define WQNAT_WQNAT_LDAPSCHEMA_H

#include <ostream>
#include <string>

#include "wqnat_ldapregistry.h"

class CLDAPSchema {
public:
    CLDAPSchema() = default;
    CLDAPSchema(std::string userBaseDN, std::string userObjClass, std::string userAttr,
                std::string userGIDAttr, std::string groupBaseDN, std::string groupObjClass,
                std::string groupAttr, std::string groupGIDAttr, std::string groupGIDAttrType,
                std::string authType, std::string adminUser, std::string adminUserPassword,
                std::string searchScope);
    CLDAPSchema(const CLDAPSchema &) = default;
    CLDAPSchema &operator=(const CLDAPSchema &) = default;
    // The password in memory is wiped.
    ~CLDAPSchema();

    // 0; 1 when one of the first 14 values could not be read; or the code of the password step.
    // Afterwards no plain password is held, and one stored in plain text is stored scrambled.
    int readRegistry(CLDAPRegistry &registry, std::string domainName);
    // The plug-in-wide default schema.
    int readRegistry(CLDAPRegistry &registry);
    // 0; 1 when a string value could not be written; or the code of the password step.
    int writeRegistry(CLDAPRegistry &registry, std::string domainName);

    // The values as the store names them, in the order of the data model.
    const std::string &get(const char *valueName) const;

    friend std::ostream &operator<<(std::ostream &out, const CLDAPSchema &schema);

private:
    // Value names and fields of the 16 values, in the order they are written.
    struct Field {
        const char *name;
        std::string CLDAPSchema::*member;
    };
    static const Field kStringFields[15];

    static std::string sectionOf(const std::string &domainName);
    int storePassword(CLDAPRegistry &registry, const std::string &section);

    std::string userAttr;
    std::string userGIDAttr;
    std::string groupAttr;
    std::string groupGIDAttr;
    std::string passwordAttr;
    std::string userObjClass;
    std::string groupObjClass;
    std::string auxUserObjClass;
    std::string auxGroupObjClass;
    std::string userBaseDN;
    std::string groupBaseDN;
    std::string authType;
    std::string adminUser;
    std::string adminUserPassword;
    std::string searchScope;
    std::string groupGIDAttrType;
};

#endif  // WQNAT_WQNAT_LDAPSCHEMA_H
