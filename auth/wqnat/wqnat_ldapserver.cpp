// The LDAP server of one LDAP domain.
#include "wqnat_ldapserver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ldap.h>

#include "qlnsat_api.h"
#include "qlnsat_cert.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char *const kServerSection = "ServerInfos";

// Makes the directory (0755) when it is not there; one that is there must be a real
// directory, never a link. False when neither holds.
bool ensureDirectory(const std::string &dir)
{
    // lstat reports a symbolic link as the link itself, so a link fails S_ISDIR even when it
    // points to a directory.
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // The plug-in may run as another user: the directories are searchable whatever the umask.
    if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) {
        std::printf("Unable to make direct %s", dir.c_str());
        return false;
    }
    return true;
}

// The LDAP client library, loaded by the one command that binds rather than linked into the
// tool: linked, it and what it pulls in (a TLS library, SASL, ...) cost every command of the
// tool some milliseconds at start. It is found by its soname, through the same search the
// dynamic linker made for it as a linked library.
struct LdapCalls {
    // decltype takes each pointer's type from the declaration in ldap.h. Its operand is never
    // evaluated, so naming the function here adds no link dependency on the library.
    decltype(&ldap_initialize) initialize;
    decltype(&ldap_set_option) set_option;
    decltype(&ldap_sasl_bind_s) sasl_bind_s;
    decltype(&ldap_unbind_ext_s) unbind_ext_s;
    decltype(&ldap_err2string) err2string;
};

// F is deduced from the field passed in, so the cast always matches the field's declared type.
template <class F>
bool resolve(void *library, const char *name, F &fn)
{
    fn = reinterpret_cast<F>(dlsym(library, name));
    return fn != nullptr;
}

// Null when the library or one of its calls cannot be had; loaded once.
const LdapCalls *ldapCalls()
{
    // The initialiser of this static runs once, and its result is kept even when it is null: after
    // a failed load, later calls return null without trying again.
    static const LdapCalls *const calls = []() -> const LdapCalls * {
        // RTLD_NOW binds all of the library's symbols at load, so an unresolved one shows up here
        // as a null handle and not in the middle of a bind.
        void *library = dlopen(WQNAT_LDAP_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        // Static because its address outlives the lambda. On success the library stays open, since
        // these pointers lead into its code.
        static LdapCalls loaded;
        // The chain stops at the first missing symbol. The partly filled table is then never
        // handed out, so a caller that gets a table can use every pointer in it.
        if (!resolve(library, "ldap_initialize", loaded.initialize) ||
            !resolve(library, "ldap_set_option", loaded.set_option) ||
            !resolve(library, "ldap_sasl_bind_s", loaded.sasl_bind_s) ||
            !resolve(library, "ldap_unbind_ext_s", loaded.unbind_ext_s) ||
            !resolve(library, "ldap_err2string", loaded.err2string)) {
            dlclose(library);
            return nullptr;
        }
        return &loaded;
    }();
    return calls;
}

}  // namespace

bool CLDAPServer::isValidLDAPURL(std::string candidate)
{
    return candidate.find("ldap://") == 0 || candidate.find("ldaps://") == 0;
}

// The name accepted here becomes a registry section in writeRegistry and a file name in copyCert,
// so neither "/" nor "\" may pass.
bool CLDAPServer::hasUsableServerName(const std::string &candidate)
{
    if (!isValidLDAPURL(candidate))
        return false;
    const std::string name = CLDAPServer(candidate).getServerName();
    if (name.empty())
        return false;
    if (name.front() == '[') {
        // "[]" has two characters and holds no address. For an unclosed bracket getServerName
        // returns the rest of the URL, which the test for a final "]" catches.
        if (name.size() < 3 || name.back() != ']')
            return false;
        for (size_t i = 1; i + 1 < name.size(); i++)
            if (!std::isxdigit(static_cast<unsigned char>(name[i])) && name[i] != ':' &&
                name[i] != '.')
                return false;
        return true;
    }
    // Both would pass the character test below, but as file names they mean the directory itself
    // and its parent.
    if (name == "." || name == "..")
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    // What follows the host: nothing, a port, or a path after "/".
    const size_t start = candidate.find("//") + 2 + name.size();
    if (start < candidate.size() && candidate[start] == ':') {
        size_t end = candidate.find('/', start);
        std::string port = candidate.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                                : end - start - 1);
        if (port.empty() || port.size() > 5)
            return false;
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
    } else if (start < candidate.size() && candidate[start] != '/') {
        return false;
    }
    return true;
}

int CLDAPServer::setURL(std::string newURL)
{
    if (!isValidLDAPURL(newURL))
        return -1;
    // A name given to setServerName is not cleared here and still takes precedence over the new
    // URL's host.
    url = std::move(newURL);
    return 0;
}

std::string CLDAPServer::getServerName() const
{
    if (!serverName.empty())
        return serverName;
    // The constructors do not check the URL, so one without "//" can arrive here; it is returned
    // whole.
    size_t slashes = url.find("//");
    if (slashes == std::string::npos)
        return url;
    const size_t start = slashes + 2;
    if (start < url.size() && url[start] == '[') {
        // An IPv6 address: its colons belong to it.
        size_t close = url.find(']', start);
        return close == std::string::npos ? url.substr(start) : url.substr(start, close - start + 1);
    }
    if (url.find(':') == std::string::npos)
        return url.substr(start);
    // The search begins after the slashes, so the colon of "ldap:" is not taken for the port
    // separator.
    size_t colon = url.find(':', start);
    return colon == std::string::npos ? url.substr(start) : url.substr(start, colon - start);
}

std::string CLDAPServer::getPort() const
{
    const size_t start = url.find("//");
    if (start != std::string::npos) {
        // A temporary built from the URL alone ignores any name set with setServerName, whose
        // length would put the port's offset in the wrong place.
        std::string host = CLDAPServer(url).getServerName();
        size_t at = start + 2 + host.size();
        if (at + 1 < url.size() && url[at] == ':' && url[at + 1] != '/') {
            size_t end = url.find('/', at);
            return url.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        }
    }
    return url.find("ldaps://") == 0 ? "636" : "389";
}

std::string CLDAPServer::getCACertFilename() const
{
    size_t slash = caCertFile.rfind('/');
    return slash == std::string::npos ? caCertFile : caCertFile.substr(slash + 1);
}

int CLDAPServer::readRegistry(CLDAPRegistry &registry, std::string name)
{
    const std::string section = std::string(kServerSection) + "\\" + name;
    if (registry.getRegistryValue(section, "URL", url, LDAP_REG_STRING) != 0)
        return 1;
    std::string work;
    // A failure here is kept in result and not returned at once, so "IsDefault" is still read.
    int result = registry.getRegistryValue(section, "SSLEnabled", work, LDAP_REG_INTEGER) != 0;
    sslEnabled = std::strtol(work.c_str(), nullptr, 10) != 0;
    std::string flag;
    // This value is optional: when it cannot be read, isDefault stays as it was and the result is
    // not affected.
    if (registry.getRegistryValue(section, "IsDefault", flag, LDAP_REG_INTEGER) == 0)
        isDefault = std::strtol(flag.c_str(), nullptr, 10) != 0;
    // writeRegistry stores only the last path component, so after a read caCertFile holds a file
    // name without its directory.
    if (sslEnabled && result == 0 &&
        registry.getRegistryValue(section, "TrustedCACertsFile", caCertFile, LDAP_REG_STRING) != 0)
        result = 1;
    return result;
}

int CLDAPServer::writeRegistry(CLDAPRegistry &registry)
{
    // copyCert names its file with the same getServerName, so a call to setServerName must come
    // before both or the section and the copy get different names.
    const std::string section = std::string(kServerSection) + "\\" + getServerName();
    // The values are written in this order up to the first failure; those already written stay in
    // the registry.
    if (registry.setRegistryValue(section, "URL", url, LDAP_REG_STRING) != 0 ||
        registry.setRegistryValue(section, "SSLEnabled", sslEnabled ? "1" : "0", LDAP_REG_INTEGER) != 0 ||
        registry.setRegistryValue(section, "SSLType", "0", LDAP_REG_INTEGER) != 0 ||
        registry.setRegistryValue(section, "IsDefault", isDefault ? "1" : "0", LDAP_REG_INTEGER) != 0 ||
        registry.setRegistryValue(section, "TrustedCACertsFile", getCACertFilename(), LDAP_REG_STRING) != 0 ||
        registry.setRegistryValue(section, "TrustedCACertsPresent", caCertFile.empty() ? "0" : "1",
                                  LDAP_REG_INTEGER) != 0)
        return 1;
    return 0;
}

int CLDAPServer::certDirectory(std::string &dir)
{
    LibraryMemory<qlnsat_store_details_t> details;
    if (qlnsAtGetStoreDetails(at_handle, details.out()) != 0 || details.get() == nullptr)
        return 7176;
    // The caller's string is changed only once the store details are there, so a 7176 leaves it as
    // it was.
    dir.clear();
    if (details->store_type == QLNSAT_STORE_FILE && details->utf8_dir_name != nullptr)
        dir = details->utf8_dir_name;
    // The spelling "pluggins" is part of the path in which the plug-in looks; changing it would
    // put the copies where they are not found.
    dir += "/trusted/pluggins/ldap";
    return 0;
}

int CLDAPServer::copyCert()
{
    if (caCertFile.empty())
        return 0;
    // The source is read before any directory is made, so an unreadable or empty CA file leaves
    // the store untouched. From here on the buffer belongs to this method, and each exit must free
    // it.
    char *buffer = nullptr;
    if (get_file_contents(caCertFile, &buffer) != 0)
        return 7176;
    std::string dir;
    if (certDirectory(dir) != 0) {
        std::free(buffer);
        return 7176;
    }
    // The two levels above the copies' own directory, then that directory.
    const std::string ldapDir = dir;
    // "/s/trusted/pluggins/ldap" gives "/s/trusted/pluggins" here and "/s/trusted" next.
    const std::string plugins = ldapDir.substr(0, ldapDir.rfind('/'));
    const std::string trusted = plugins.substr(0, plugins.rfind('/'));
    // Parents come first because mkdir makes one level only. The store's own directory must
    // already exist.
    for (const std::string &d : {trusted, plugins, ldapDir})
        if (!ensureDirectory(d)) {
            std::free(buffer);
            return 7176;
        }
    int rc = write_cred_file(ldapDir + "/" + getServerName(), buffer);
    std::free(buffer);
    return rc == 0 ? 0 : 7176;
}

int CLDAPServer::get_file_contents(const std::string &path, char **buffer)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    // Starting at -1 sends a failed seek into the same branch as an empty file.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return -1;
    }
    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (data == nullptr) {
        std::fclose(f);
        return -1;
    }
    size_t got = std::fread(data, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    // The terminator follows the bytes really read, which may be fewer than size, so the text
    // never runs into uninitialised memory.
    data[got] = '\0';
    *buffer = data;
    return 0;
}

int CLDAPServer::write_cred_file(const std::string &path, const char *text)
{
    // O_NOFOLLOW guards only the last component of the path; for copyCert the directories above it
    // were checked by ensureDirectory.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The check is made on the open descriptor, so it concerns the very file that is written. A
    // device or a FIFO at the path is refused.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // The mode given to open is reduced by the umask and applies only to a new file; this also
    // sets it on an existing one.
    fchmod(fd, 0644);
    size_t left = std::strlen(text);
    // write may take only part of the text: if 600 of 1000 bytes go out, the next round starts at
    // byte 600 with 400 left.
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, otherwise the loop could repeat without progress.
        if (n <= 0) {
            close(fd);
            return -1;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

std::ostream &operator<<(std::ostream &out, const CLDAPServer &server)
{
    // The labels are printed by a function that is not given this stream. Flushing before each one
    // keeps labels and values in order when both end up in the same place.
    out.flush();
    PrintI18NFormattedStringMessage(0x400000f0, "Server URL :");
    out << "\t" << server.url << "\n";
    out.flush();
    PrintI18NFormattedStringMessage(0x400000dd, "SSL Enabled :");
    out << "\t" << (server.sslEnabled ? "Yes" : "No") << std::endl;
    if (server.sslEnabled) {
        PrintI18NFormattedStringMessage(0x400000ed, "CA Certificates PEM File :");
        out << server.caCertFile << std::endl;
    }
    return out;
}

int CLDAPServer::checkBind(const std::string &user, const std::string &password,
                           std::string &why) const
{
    const LdapCalls *api = ldapCalls();
    if (api == nullptr) {
        why = "the LDAP client library cannot be loaded";
        return LDAP_LOCAL_ERROR;
    }
    LDAP *ld = nullptr;
    // This only parses the URL and makes the handle. The connection is opened by the bind below,
    // so options set in between still apply to it.
    int rc = api->initialize(&ld, url.c_str());
    if (rc != LDAP_SUCCESS) {
        why = api->err2string(rc);
        return rc;
    }
    const int version = LDAP_VERSION3;
    struct timeval limit = {kBindSeconds, 0};
    api->set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The first limit covers connecting, the second waiting for an answer.
    api->set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    api->set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    // Without this libldap could follow a referral, and the result would no longer be this
    // server's alone.
    api->set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (sslEnabled) {
        // DEMAND ends the handshake when the server's certificate does not verify. Zero for NEWCTX
        // asks for a client context.
        const int demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
        // NEWCTX must come last: it builds the handle's TLS context from the CA file and the
        // certificate requirement set before it.
        if (api->set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caCertFile.c_str()) != LDAP_OPT_SUCCESS ||
            api->set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
            api->set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) != LDAP_OPT_SUCCESS) {
            api->unbind_ext_s(ld, nullptr, nullptr);
            why = "the trusted CA file cannot be used";
            return LDAP_PARAM_ERROR;
        }
    }
    // The password is passed with its length, so it needs no terminator. The cast is there because
    // bv_val is not const.
    struct berval cred;
    cred.bv_val = const_cast<char *>(password.data());
    cred.bv_len = password.size();
    rc = api->sasl_bind_s(ld, user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    // The text is set on success as well, so a caller must judge by the result and not by whether
    // why is empty.
    why = api->err2string(rc);
    // This also frees the handle, so each return after a successful initialize needs it.
    api->unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}
