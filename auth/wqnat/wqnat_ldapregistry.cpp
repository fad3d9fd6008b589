// The LDAP subtree of the local configuration file.
#include "wqnat_ldapregistry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qlnsat_api.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

// openKey joins each section path to this base, so callers pass relative paths and never start
// them with a backslash. The global file read by getProfileDir does not go through it.
const char *const LDAP_BASE_SECTION = "Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap";

namespace {

// A key of the store, given back when it goes.
class Key {
public:
    // reg must stay open for as long as this object lives, because the destructor hands it to the
    // library along with the key.
    explicit Key(qlnsat_reg_t reg) : reg_(reg) {}
    ~Key()
    {
        if (key_ != nullptr)
            _WQNRegCloseKey(reg_, key_);
    }
    // Two copies would hold the same key and close it twice.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    qlnsat_reg_key_t *out() { return &key_; }
    qlnsat_reg_key_t get() const { return key_; }
    // Gives the key back now: the close's code.
    int close()
    {
        int rc = key_ != nullptr ? _WQNRegCloseKey(reg_, key_) : 0;
        // Cleared even when the close failed, so that the destructor does not close the key a
        // second time.
        key_ = nullptr;
        return rc;
    }

private:
    qlnsat_reg_t reg_;
    qlnsat_reg_key_t key_ = nullptr;
};

}  // namespace

// With create false a missing path is left to the library's open code; with create true the path
// is made. For example, DomainInfos\ldap becomes LDAP_BASE_SECTION, a backslash, then
// DomainInfos\ldap. The caller owns the key and holds it in a Key.
int CLDAPRegistry::openKey(const std::string &section, bool create, qlnsat_reg_key_t *key)
{
    // An empty section names the base itself.
    const std::string path =
        section.empty() ? std::string(LDAP_BASE_SECTION) : std::string(LDAP_BASE_SECTION) + "\\" + section;
    return _WQNRegOpenKey(handle, QLNSAT_REG_ROOT_KEY, path.c_str(), create ? 1 : 0, key);
}

int CLDAPRegistry::initialize()
{
    // A second call keeps the open handle; opening again would overwrite it and lose the first
    // one.
    if (opened)
        return 0;
    char *file = nullptr;
    if (qlnsAtGetLocalConfigFileName(at_handle, &file) != 0 || file == nullptr) {
        qlnsAtFree(file);
        PrintI18NFormattedStringMessage(0xc000006c,
                                        "Unable to retrieve local configuration filename.");
        return 7151;
    }
    // Write access is demanded even for commands that just list, since reading a schema can itself
    // write: CLDAPSchema::readRegistry converts a plain-text password.
    if (access(file, R_OK | W_OK) != 0) {
        qlnsAtFree(file);
        PrintI18NFormattedStringMessage(0xc000006c, "Cannot access the configuartion file.");
        return 7151;
    }
    int rc = _WQNRegOpen(file, 2, &handle);
    if (rc == 0)
        opened = true;
    // The name is needed until the open has returned, so it is released here for both outcomes.
    qlnsAtFree(file);
    return rc;
}

int CLDAPRegistry::finalize()
{
    if (!opened)
        return 0;
    // Cleared before the close, so even after a failed close a further finalize returns 0 and
    // initialize opens the file anew.
    opened = false;
    int rc = _WQNRegClose(handle);
    handle = nullptr;
    return rc;
}

int CLDAPRegistry::getRegistryValue(std::string section, std::string valueName,
                                    std::string &value, int type)
{
    Key key(handle);
    int rc = openKey(section, false, key.out());
    if (rc != 0)
        return rc;
    if (type == LDAP_REG_STRING) {
        char *text = nullptr;
        rc = _WQNRegGetStringValue(handle, key.get(), valueName.c_str(), &text);
        // A successful read with no text counts as an empty string, because building a std::string
        // from a null pointer is undefined.
        if (rc == 0)
            value = text != nullptr ? text : "";
        qlnsAtFree(text);
        return rc;
    }
    if (type == LDAP_REG_INTEGER) {
        int32_t number = 0;
        rc = _WQNRegGetIntegerValue(handle, key.get(), valueName.c_str(), &number);
        // Integers are treated as switches: 1 gives "1", while 0, 2 and -1 all give "0".
        if (rc == 0)
            value = number == 1 ? "1" : "0";
        return rc;
    }
    return 0;
}

int CLDAPRegistry::setRegistryValue(std::string section, std::string valueName,
                                    std::string value, int type)
{
    Key key(handle);
    // Create is true, so the first value written to a new domain also makes its section.
    int rc = openKey(section, true, key.out());
    if (rc != 0)
        return rc;
    if (type == LDAP_REG_STRING)
        return _WQNRegSetStringValue(handle, key.get(), valueName.c_str(), value.c_str());
    // strtol stops at the first character that is no digit: "12abc" stores 12 and "abc" stores 0.
    if (type == LDAP_REG_INTEGER)
        return _WQNRegSetIntegerValue(handle, key.get(), valueName.c_str(),
                                      static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10)));
    return -1;
}

int CLDAPRegistry::getBinaryValue(std::string section, std::string valueName,
                                  unsigned char **data, uint32_t *length)
{
    Key key(handle);
    int rc = openKey(section, false, key.out());
    if (rc != 0)
        return rc;
    int n = 0;
    rc = _WQNRegGetBinaryValue(handle, key.get(), valueName.c_str(), data, &n);
    // A caller that needs no size may pass null; after a failure length keeps its old value.
    if (rc == 0 && length != nullptr)
        *length = static_cast<uint32_t>(n);
    return rc;
}

int CLDAPRegistry::setBinaryValue(std::string section, std::string valueName,
                                  const unsigned char *data, uint32_t length)
{
    Key key(handle);
    int rc = openKey(section, true, key.out());
    if (rc != 0)
        return rc;
    // The library takes the size as an int, so length must not exceed 2147483647.
    return _WQNRegSetBinaryValue(handle, key.get(), valueName.c_str(), data,
                                 static_cast<int>(length));
}

int CLDAPRegistry::removeSection(std::string section, std::string subsection)
{
    Key key(handle);
    // The parent is opened without creating it, so a removal below a missing section gives the
    // open's code and adds nothing to the file.
    int rc = openKey(section, false, key.out());
    if (rc != 0)
        return rc;
    return _WQNRegDeleteKey(handle, key.get(), subsection.c_str(), 1);
}

int CLDAPRegistry::getDomains(std::string section, std::list<std::string> &names)
{
    Key key(handle);
    int rc = openKey(section, false, key.out());
    if (rc != 0)
        return rc;
    // Indexes run from 0 until the library gives a nonzero code. With two subsections, calls 0 and
    // 1 each append a name and call 2 ends the loop.
    for (int index = 0;; index++) {
        char *entry = nullptr;
        if (_WQNRegEnumerateSections(handle, key.get(), index, &entry) != 0) {
            qlnsAtFree(entry);
            break;
        }
        names.emplace_back(entry != nullptr ? entry : "");
        qlnsAtFree(entry);
    }
    // Closed by hand so that the close's code can be returned; the names are already in the list
    // even when it is not 0.
    return key.close();
}

// Opens and closes its own handle, so it works without initialize. On a failure dir is untouched,
// two lines go to standard output, and the failing step's code is returned.
int CLDAPRegistry::getProfileDir(std::string &dir)
{
    qlnsat_reg_t global = nullptr;
    int rc = _WQNRegOpen("/etc/qx/wqn/QLNSat.conf", 0, &global);
    if (rc != 0) {
        std::printf("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n");
        std::printf("CLI will display default messages. \n");
        return rc;
    }
    {
        // The inner block makes the key close before _WQNRegClose takes away the handle it belongs
        // to.
        Key key(global);
        rc = _WQNRegOpenKey(global, QLNSAT_REG_ROOT_KEY,
                            "Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM", 0,
                            key.out());
        if (rc != 0) {
            std::printf("Error[Q-18-9000]: Error in reading registry, Catalog can not be read. \n");
            std::printf("CLI will display default messages. \n");
        } else {
            char *text = nullptr;
            rc = _WQNRegGetStringValue(global, key.get(), "ProfileDir", &text);
            if (rc == 0) {
                dir = text != nullptr ? text : "";
            } else {
                std::printf("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n");
                std::printf("CLI will display default messages.\n");
            }
            qlnsAtFree(text);
        }
    }
    _WQNRegClose(global);
    return rc;
}
