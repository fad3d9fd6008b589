// What the plug-ins' tests share: the request text as the library writes it, hashes made with
// the system's crypt, and a child whose "/etc" is an overlay of its own, so that fixture
// password, shadow, group and terminal files can stand in for the machine's.
#ifndef AT_PLUGIN_TEST_SUPPORT_H
#define AT_PLUGIN_TEST_SUPPORT_H

#include <crypt.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/api/at_api_test_support.h"
#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/pluginframe/test_packet.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_plugin.h"

namespace plugin_test {

// The request of one user check, every double quote of a value written twice.
inline std::string quoted(const std::string &v)
{
    std::string out;
    for (char c : v) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out;
}

inline std::string request(const std::string &user, const std::string &password,
                           const std::string &domain = "")
{
    return "<command=\"Authenticate\" username=\"" + quoted(user) + "\" password=\"" +
           quoted(password) + "\" domain=\"" + quoted(domain) + "\">";
}

// A hash of the password in the scheme of prefix ("$y$", "$6$", "$1$"), with a fresh salt.
// count: the scheme's cost (0: its default).
inline std::string hash_of(const char *prefix, const std::string &password, unsigned long count = 0)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data cd{};
    if (crypt_gensalt_rn(prefix, count, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    const char *h = crypt_r(password.c_str(), salt, &cd);
    return h != nullptr && h[0] != '*' ? h : "";
}

// Makes the calling child's "/etc" an overlay whose changes land in scratch; false when it may
// not (no privilege).
inline bool private_etc(const std::string &scratch)
{
    if (!at_test::private_tmpfs_over(scratch.c_str()))
        return false;
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
        return false;
    const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
}

inline bool write_file(const std::string &path, const std::string &content, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

// The three account files of a fixture (lines without their final line break).
struct Accounts {
    std::string passwd, shadow, group;
};

// Puts the fixture's account files in place of the machine's (in a child after private_etc).
inline bool install_accounts(const Accounts &a)
{
    return write_file("/etc/passwd", a.passwd, 0644) && write_file("/etc/shadow", a.shadow, 0640) &&
           write_file("/etc/group", a.group, 0644);
}

// The deciding stacks of Debian's stock "login" service (its common-auth and common-account).
inline std::string stock_login_service()
{
    return "auth [success=1 default=ignore] pam_unix.so nullok\n"
           "auth requisite pam_deny.so\n"
           "auth required pam_permit.so\n"
           "account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so\n"
           "account requisite pam_deny.so\n"
           "account required pam_permit.so\n";
}

// Where a service names the tests' own PAM module: PAM splits a service line at blanks, and the
// build tree's path may hold some, so the module is reached through a link in the child's "/etc".
inline const std::string kTestModule = "/etc/pam_qlnstest.so";

// Gives PAM the service text as "login" (and as the fallback "other") in the calling child's
// own "/etc/pam.d" (after private_etc), with kTestModule leading to test_module when one is
// given. The modules log through syslog: a "/dev/log" of the child's own, where the machine has
// one, keeps their lines out of the machine's log.
inline bool install_pam_service(const std::string &service, const char *test_module = nullptr)
{
    struct stat st;
    if (stat("/dev/log", &st) == 0 && mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (test_module != nullptr && symlink(test_module, kTestModule.c_str()) != 0)
        return false;
    return write_file("/etc/pam.d/login", service, 0644) &&
           write_file("/etc/pam.d/other", service, 0644);
}

// Runs fn in a child with the fixture's account files in place; its result, or
// at_test::kChildCannotSetUp when the child may not make its own "/etc".
inline int with_accounts(const Accounts &a, const std::function<int()> &fn)
{
    at_test::TempDir scratch;
    return api_test::in_fresh_process("", [&] {
        if (!private_etc(scratch.path()) || !install_accounts(a))
            return at_test::kChildCannotSetUp;
        return fn();
    });
}

// A fresh authentication object of a plug-in, finished by the test.
class Object {
public:
    explicit Object(authenticate_t *a) : a_(a) {}
    ~Object()
    {
        if (a_ != nullptr) {
            at_strfini(&a_->user_name);
            at_strfini(&a_->domain_name);
            at_free(a_);
        }
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    authenticate_t *get() const { return a_; }
    authenticate_t *operator->() const { return a_; }
    std::string user() const { return a_->user_name.str ? std::string(a_->user_name.str, a_->user_name.len) : ""; }
    std::string domain() const
    {
        return a_->domain_name.str ? std::string(a_->domain_name.str, a_->domain_name.len) : "";
    }

private:
    authenticate_t *a_;
};

inline std::string host_fqdn()
{
    at_string_t s{};
    if (at_get_fqhostname(&s) != 0)
        return "";
    std::string out(s.str, static_cast<size_t>(s.len));
    at_strfini(&s);
    return out;
}

// The log holds none of the given secrets.
inline bool log_is_clean(std::initializer_list<std::string> secrets)
{
    const std::string log = at_test::log_text();
    for (const std::string &s : secrets)
        if (!s.empty() && log.find(s) != std::string::npos)
            return false;
    return true;
}

}  // namespace plugin_test

#endif  // AT_PLUGIN_TEST_SUPPORT_H
