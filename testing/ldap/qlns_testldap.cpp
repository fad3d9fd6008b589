// A directory server for tests and a stand-in for the broker's LDAP plug-in.
#include "ldap/qlns_testldap.h"

#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace qlns::testldap {

namespace {

// Runs a real slapd as a child process and, apart from it, looks a user up the way a broker
// plug-in would from stored configuration text. The Slapd constructor writes its configuration,
// loads the entries offline, forks the server and waits until a reader thread sees the start
// message in the log; stop() ends the process first and the thread after it. findUser() turns the
// text into sections with parseConfiguration(), takes the server, schema and password from them,
// then binds, searches the user and searches the groups. It records the current stage in the
// result before entering it, so an early return shows where the lookup stopped.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

}  // namespace

// A failed load, pipe, fork or start does not throw: the constructor returns with why_ set and
// started_ false, so callers must check running() first.
Slapd::Slapd(const std::string &certFile, const std::string &keyFile, const std::string &ldif,
             const std::string &adminPassword, int ldapPort, int ldapsPort)
    : ldapPort_(ldapPort), ldapsPort_(ldapsPort)
{
    const std::string conf = dir_.file("slapd.conf"), db = dir_.file("db");
    // slapd's mdb backend does not create its directory, so this must exist before slapadd runs.
    mkdir(db.c_str(), 0700);
    std::string text;
    for (const char *schema : {"core", "cosine", "nis", "inetorgperson"})
        text += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
    text += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    text += "pidfile " + dir_.file("slapd.pid") + "\n";
    text += "TLSCertificateFile " + certFile + "\nTLSCertificateKeyFile " + keyFile + "\n";
    text += "database mdb\nmaxsize 10485760\n";
    text += std::string("suffix \"") + kSuffix + "\"\nrootdn \"" + kAdminDN + "\"\n";
    text += "rootpw " + adminPassword + "\ndirectory " + db + "\n";
    writeFile(conf, text);
    // The file holds the administrator password in plain text, hence owner-only access.
    chmod(conf.c_str(), 0600);
    const std::string data = dir_.file("data.ldif");
    // The suffix entry comes first because entries below it need an existing parent. The blank
    // line ends its record, so the caller's LDIF has to begin with a record of its own.
    writeFile(data, std::string("dn: ") + kSuffix +
                        "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
                        "o: example\n\n" + ldif);
    // The entries are loaded offline, before the server is started on the same database directory.
    testpki::ToolResult load = testpki::run_tool({QLNS_SLAPADD, "-f", conf, "-l", data});
    if (load.status != 0) {
        why_ = "slapadd: " + load.err;
        return;
    }
    const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldapPort_) +
                             "/ ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/";
    // Both ends close on exec; only the copy that dup2 puts on the child's descriptor 2 survives
    // into slapd.
    int log[2];
    if (pipe2(log, O_CLOEXEC) != 0) {
        why_ = "pipe";
        return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Linux sends this signal when the thread that forked ends, not just the whole process, so
        // the constructing thread must live as long as the server is needed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log[1], 2);
        // Level 256 logs "slapd starting" once the listeners are open; any level keeps the
        // server in the foreground, a child of the test.
        execl(QLNS_SLAPD, QLNS_SLAPD, "-f", conf.c_str(), "-h", urls.c_str(), "-d", "256",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Without this the parent would itself hold a write end, and the reader would never see end of
    // file when slapd exits.
    close(log[1]);
    if (pid_ < 0) {
        close(log[0]);
        why_ = "fork";
        return;
    }
    // The promise is shared with the thread because the constructor may time out and return while
    // the thread still has to fulfil it.
    auto up = std::make_shared<std::promise<bool>>();
    std::future<bool> ready = up->get_future();
    drain_ = std::thread([fd = log[0], up, this] {
        std::string seen;
        bool told = false;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // Once the start is reported, later log output is read and dropped, which keeps the
            // pipe from filling up.
            if (told)
                continue;
            seen.append(buf, static_cast<size_t>(n));
            // The search covers the text gathered so far, since one read may end with "slapd sta"
            // and the next begin with "rting".
            if (seen.find("slapd starting") != std::string::npos) {
                told = true;
                up->set_value(true);
            }
        }
        // End of file before the start message means the server quit, or exec failed with 127. The
        // cause is stored before the promise is set, so the constructor sees it after get().
        if (!told) {
            why_ = "slapd ended: " + seen;
            up->set_value(false);
        }
        close(fd);
    });
    // On a time-out pid_ stays set, so the destructor still ends the process and joins the thread.
    if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        why_ = "slapd did not start in time";
        return;
    }
    started_ = ready.get();
}

// The order matters: the reader ends at end of file, which comes when slapd has gone, so joining
// before the kill would wait forever. A second call finds pid_ at -1 and the thread joined, and
// does nothing.
void Slapd::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            ;
        pid_ = -1;
    }
    if (drain_.joinable())
        drain_.join();
}

Slapd::~Slapd() { stop(); }

// Reads line by line and skips what it does not recognise instead of failing. Values before the
// first header land in the section with the empty name, and a repeated name overwrites the earlier
// value.
std::map<std::string, Section> parseConfiguration(const std::string &text)
{
    std::map<std::string, Section> sections;
    std::istringstream in(text);
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            // Creates the section even if it has no values, so that findUser() can tell an empty
            // section from an absent one.
            sections[current];
            continue;
        }
        if (line.empty() || line.front() != '"')
            continue;
        size_t close = line.find("\"=", 1);
        if (close == std::string::npos)
            continue;
        const std::string name = line.substr(1, close - 1);
        const std::string raw = line.substr(close + 2);
        Value v;
        if (raw.rfind("dword:", 0) == 0) {
            // The digits are hexadecimal: dword:00000010 is stored as 16.
            v.kind = Value::Dword;
            v.number = std::strtoul(raw.c_str() + 6, nullptr, 16);
        } else if (raw.rfind("hex:", 0) == 0) {
            v.kind = Value::Binary;
            std::istringstream bytes(raw.substr(4));
            std::string byte;
            while (std::getline(bytes, byte, ','))
                if (!byte.empty())
                    v.bytes.push_back(static_cast<unsigned char>(std::strtoul(byte.c_str(), nullptr, 16)));
        } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            const std::string quoted = raw.substr(1, raw.size() - 2);
            // A backslash is dropped and the character after it taken literally, so a doubled one
            // yields a single one. A lone backslash at the very end is kept.
            for (size_t i = 0; i < quoted.size(); i++) {
                if (quoted[i] == '\\' && i + 1 < quoted.size())
                    i++;
                v.text += quoted[i];
            }
        } else {
            continue;
        }
        sections[current][name] = v;
    }
    return sections;
}

namespace {

// Keeps a value from being read as filter syntax: a*b becomes a\2ab. The buffer fits exactly a
// backslash, two hex digits and the terminator.
std::string escapeFilter(const std::string &value)
{
    std::string out;
    char buf[4];
    for (unsigned char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            std::snprintf(buf, sizeof buf, "\\%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int scopeOf(const std::string &scope)
{
    if (scope == "BASE")
        return LDAP_SCOPE_BASE;
    if (scope == "ONE")
        return LDAP_SCOPE_ONELEVEL;
    // Any other text, the empty string of a missing value included, searches the whole subtree.
    return LDAP_SCOPE_SUBTREE;
}

struct Handle {
    LDAP *ld = nullptr;
    ~Handle()
    {
        if (ld != nullptr)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

// Frees a search result on every return path, including a result libldap hands over together with
// an error code. In findUser() these are declared after the Handle and so are released before the
// connection.
struct Messages {
    LDAPMessage *m = nullptr;
    ~Messages()
    {
        if (m != nullptr)
            ldap_msgfree(m);
    }
};

}  // namespace

Lookup findUser(const std::string &configuration, const std::string &domain,
                const std::string &caDirectory, const Unscramble &unscramble,
                const std::string &user, int timeoutSeconds)
{
    Lookup r;
    r.step = "config";
    const std::string base = "Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap";
    auto sections = parseConfiguration(configuration);
    // A missing section and a missing value both read as "", so the checks below need only test
    // for emptiness.
    auto text = [&](const std::string &section, const char *name) -> std::string {
        auto s = sections.find(section);
        if (s == sections.end())
            return "";
        auto v = s->second.find(name);
        return v == s->second.end() ? "" : v->second.text;
    };
    const std::string domainSection = base + "\\DomainInfos\\ldap\\" + domain;
    const std::string server = text(domainSection, "Server");
    const std::string serverSection = base + "\\ServerInfos\\" + server;
    const std::string schema = domainSection + "\\AuthMechanisms\\Simple";
    const std::string url = text(serverSection, "URL");
    // Checking that the schema section exists here also means the operator[] lookups below never
    // create it.
    if (server.empty() || url.empty() || sections.count(schema) == 0) {
        r.detail = "domain, server or schema section missing";
        return r;
    }
    std::string password;
    auto pw = sections[schema].find("AdminUserPassword");
    // Only a binary value is unscrambled; a string is taken as the plain password, and a missing
    // value leaves it empty.
    if (pw != sections[schema].end())
        password = pw->second.kind == Value::Binary ? unscramble(pw->second.bytes) : pw->second.text;

    r.step = "init";
    Handle h;
    r.code = ldap_initialize(&h.ld, url.c_str());
    if (r.code != LDAP_SUCCESS)
        return r;
    int version = LDAP_VERSION3;
    timeval limit{timeoutSeconds, 0};
    ldap_set_option(h.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(h.ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(h.ld, LDAP_OPT_TIMEOUT, &limit);
    // Keeps libldap from following referrals to servers other than the configured one.
    ldap_set_option(h.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (url.rfind("ldaps://", 0) == 0) {
        // The CA copy is the only trust anchor, and the server's name is checked against the URL.
        const std::string ca = caDirectory + "/" + server;
        int demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
        // NEWCTX has to come last, because it builds the TLS context from the options set before
        // it. The nonexistent directory replaces any default CA directory.
        if (ldap_set_option(h.ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()) != LDAP_OPT_SUCCESS ||
            ldap_set_option(h.ld, LDAP_OPT_X_TLS_CACERTDIR, "/nonexistent") != LDAP_OPT_SUCCESS ||
            ldap_set_option(h.ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
            ldap_set_option(h.ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) != LDAP_OPT_SUCCESS) {
            r.detail = "TLS options refused";
            return r;
        }
    }
    r.step = "bind";
    berval cred{static_cast<ber_len_t>(password.size()), password.data()};
    const std::string admin = text(schema, "AdminUser");
    r.code = ldap_sasl_bind_s(h.ld, admin.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
    if (r.code != LDAP_SUCCESS) {
        r.detail = ldap_err2string(r.code);
        return r;
    }
    r.step = "user";
    const std::string scopeText = text(schema, "SearchScope");
    const std::string userFilter = "(&(objectClass=" + escapeFilter(text(schema, "UserObjClass")) +
                                   ")(" + text(schema, "UserAttr") + "=" + escapeFilter(user) + "))";
    Messages users;
    // A limit of two is enough to tell one match from several. With exactly two the check below
    // rejects them; with three the server reports the size limit exceeded and the code is returned
    // as an error.
    r.code = ldap_search_ext_s(h.ld, text(schema, "UserBaseDN").c_str(), scopeOf(scopeText),
                               userFilter.c_str(), nullptr, 0, nullptr, nullptr, &limit, 2,
                               &users.m);
    if (r.code != LDAP_SUCCESS)
        return r;
    LDAPMessage *entry = ldap_first_entry(h.ld, users.m);
    if (entry == nullptr || ldap_next_entry(h.ld, entry) != nullptr) {
        r.code = LDAP_NO_SUCH_OBJECT;
        r.detail = "no single user entry";
        return r;
    }
    char *dn = ldap_get_dn(h.ld, entry);
    r.userDN = dn != nullptr ? dn : "";
    ldap_memfree(dn);

    r.step = "group";
    // Groups may list members by full DN or by plain login name; the type setting "DN" selects the
    // first, anything else the second.
    const std::string member = text(schema, "GroupGIDAttrType") == "DN" ? r.userDN : user;
    const std::string groupFilter = "(&(objectClass=" + escapeFilter(text(schema, "GroupObjClass")) +
                                    ")(" + text(schema, "GroupGIDAttr") + "=" +
                                    escapeFilter(member) + "))";
    std::string groupAttr = text(schema, "GroupAttr");
    char *attrs[] = {groupAttr.data(), nullptr};
    Messages groups;
    r.code = ldap_search_ext_s(h.ld, text(schema, "GroupBaseDN").c_str(), scopeOf(scopeText),
                               groupFilter.c_str(), attrs, 0, nullptr, nullptr, &limit, 100,
                               &groups.m);
    if (r.code != LDAP_SUCCESS)
        return r;
    for (LDAPMessage *g = ldap_first_entry(h.ld, groups.m); g != nullptr;
         g = ldap_next_entry(h.ld, g)) {
        // Values come with a length and are copied by it, so they need no terminator. An entry
        // without the attribute gives null and adds nothing.
        berval **values = ldap_get_values_len(h.ld, g, groupAttr.c_str());
        for (int i = 0; values != nullptr && values[i] != nullptr; i++)
            r.groups.emplace_back(values[i]->bv_val, values[i]->bv_len);
        ldap_value_free_len(values);
    }
    // Only this step marks success; a user in no group also gets here, with an empty list.
    r.step = "done";
    r.code = 0;
    return r;
}

}  // namespace qlns::testldap
