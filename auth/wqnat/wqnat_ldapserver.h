// The LDAP server of one LDAP domain: its URL, whether SSL is used, whether it is the default
// server and the trusted CA certificate file the broker's LDAP plug-in needs for "ldaps://". It
// keeps its section "ServerInfos\<server name>" of the LDAP subtree and copies the CA file to
// <credential store>/trusted/pluggins/ldap/<server name>, where the plug-in looks for it.
#ifndef WQNAT_WQNAT_LDAPSERVER_H
#define WQNAT_WQNAT_LDAPSERVER_H

#include <ostream>
#include <string>

#include "wqnat_ldapregistry.h"

class CLDAPServer {
public:
    CLDAPServer() = default;
    CLDAPServer(std::string url, bool sslEnabled, bool isDefault, std::string caCertFile)
        : url(std::move(url)), sslEnabled(sslEnabled), isDefault(isDefault),
          caCertFile(std::move(caCertFile))
    {
    }
    explicit CLDAPServer(std::string url) : url(std::move(url)) {}
    CLDAPServer(const CLDAPServer &) = default;
    CLDAPServer &operator=(const CLDAPServer &) = default;
    virtual ~CLDAPServer() = default;

    virtual std::string getURL() const { return url; }
    // -1 and the URL kept when isValidLDAPURL refuses the new one; else 0.
    virtual int setURL(std::string newURL);
    // Reads "ServerInfos\<serverName>": 0, or 1 when "URL", "SSLEnabled" or (with SSL) the CA
    // file name could not be read. Members not read keep their values.
    virtual int readRegistry(CLDAPRegistry &registry, std::string serverName);
    // Writes the server's section: 0, or 1 at the first failing write.
    virtual int writeRegistry(CLDAPRegistry &registry);
    virtual void setIsDefault(bool value) { isDefault = value; }
    virtual bool getIsDefault() const { return isDefault; }
    // The host part of the URL (a bracketed IPv6 address with its brackets), or the name given
    // to setServerName.
    virtual std::string getServerName() const;
    // 0 when there is no CA file or it was copied; 7176 otherwise.
    virtual int copyCert();
    // Binds to the server as user with password, as the broker's LDAP plug-in will: over TLS
    // trusting only the given CA file for "ldaps://", each step bounded by kBindSeconds. 0, or
    // libldap's result with its text in why.
    int checkBind(const std::string &user, const std::string &password, std::string &why) const;
    static constexpr int kBindSeconds = 15;

    // True when the URL begins with "ldap://" or "ldaps://" (case-sensitive).
    static bool isValidLDAPURL(std::string candidate);
    // True when the host part of the URL can name a section and a file: letters, digits, "."
    // and "-", or a bracketed IPv6 address.
    static bool hasUsableServerName(const std::string &candidate);
    // The URL's port, else 636 for "ldaps://" and 389 for "ldap://".
    std::string getPort() const;
    // Names the server's section and CA copy with name in place of the URL's host.
    void setServerName(std::string name) { serverName = std::move(name); }

    // The last path component of the CA file.
    std::string getCACertFilename() const;
    bool getSSLEnabled() const { return sslEnabled; }
    const std::string &getCACertFile() const { return caCertFile; }
    // The directory of the CA copies: <store>/trusted/pluggins/ldap (without creating it).
    static int certDirectory(std::string &dir);
    // The whole file into a malloc'ed, NUL-terminated buffer: 0, or -1 (also for an empty file).
    static int get_file_contents(const std::string &path, char **buffer);
    // The text up to its first NUL as the whole file (mode 0644, a link at the path is never
    // followed): 0, or -1.
    static int write_cred_file(const std::string &path, const char *text);

    friend std::ostream &operator<<(std::ostream &out, const CLDAPServer &server);

private:
    std::string url;
    bool sslEnabled = false;
    bool isDefault = false;
    std::string caCertFile;
    std::string serverName;  // empty: the URL's host
};

#endif  // WQNAT_WQNAT_LDAPSERVER_H
