#include "wqnat_brokerattrs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WqnCliException.h"
#include "client/osd/at_os.h"
#include "qlnsat_api.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_memory.h"
#include "wqnat_brokerlog.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

constexpr int kDisabled = 0x6001;
constexpr int kNoAuthority = 0x604e;

constexpr const char *kBrokerSynopsis = "-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]";
constexpr const char *kBrokerLine =
    "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";

const CommandSynopsis kPush{std::string("pushbrokerattribs ") + kBrokerSynopsis, kBrokerLine};
const CommandSynopsis kPull{std::string("pullbrokerattribs ") + kBrokerSynopsis +
                                " [-v][-p][-i][-c][-n][-m][-r][-f]",
                            std::string(kBrokerLine) +
                                "-n,--name <broker name>\n"
                                "-v,--version <broker version>\n"
                                "-p,--port <broker port>\n"
                                "-i,--isznxenabled <whether ZNX is enabled> \n"
                                "-c,--clustername <broker cluster name>\n"
                                "-f,--fqhn <broker's fully qualified host name>\n"
                                "-m,--mode <broker mode>\n"
                                "-r,--registered <products registered>\n"};
const CommandSynopsis kSnapshot{
    std::string("showbackuplist [-f <file name>] [") + kBrokerSynopsis + "]",
    std::string("-f,--filename FileName\n") + kBrokerLine};

// The broker attributes in the order of requests and answers: name, type, short and long
// flag, the label of the answer line.
struct Attribute {
    const char *name;
    int32_t type;
    const char *shortFlag;
    const char *longFlag;
    const char *label;
};
const Attribute kAttributes[] = {
    {"_broker_name", QLNSAT_BATTR_TEXT, "-n", "--name", "Broker Name: "},
    {"_broker_version", QLNSAT_BATTR_TEXT, "-v", "--version", "Broker Ver: "},
    {"_broker_port", QLNSAT_BATTR_INT, "-p", "--port", "Broker Port: "},
    {"_broker_mode", QLNSAT_BATTR_INT, "-m", "--mode", "Broker Mode: "},
    {"_broker_is_znx", QLNSAT_BATTR_FLAG, "-i", "--isznxenabled", "Broker IsZNX: "},
    {"_broker_cluster_name", QLNSAT_BATTR_TEXT, "-c", "--clustername", "Broker Cluster Name: "},
    {"_broker_fqhn", QLNSAT_BATTR_TEXT, "-f", "--fqhn", "Broker FQHN: "},
    {"_broker_products_registered", QLNSAT_BATTR_TEXT, "-r", "--registered",
     "Broker Products Registered: "},
};
constexpr int kAttributeCount = sizeof kAttributes / sizeof kAttributes[0];

// The broker option of push and pull; false (after the two error lines) when it is missing.
bool takeBroker(const std::string &command, const CommandSynopsis &s, std::string &broker)
{
    try {
        takeOption("--broker", "-b", true, broker);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, command, e.getMessage(), 1);
        PrintUMIString(7001, command, s.shortUsage(), 1);
        return false;
    }
    return true;
}

// The flags of pull, in the order of the table (-n -v -p -m -i -c -f -r), each short form
// first: which attributes are asked for. A flag given with a value counts as given and ends the
// taking; the flags after it stay in the map.
void takeFlags(bool selected[kAttributeCount])
{
    for (int i = 0; i < kAttributeCount; i++) {
        const Attribute &a = kAttributes[i];
        int32_t flag = -1;
        try {
            consumeBoolCommandOption(a.shortFlag, flag);
            if (flag != 0)
                consumeBoolCommandOption(a.longFlag, flag);
        } catch (const WqnCliException &) {
            selected[i] = true;
            return;
        }
        selected[i] = flag == 0;
    }
}

// One answer line of a successful pull; records of other names or types print nothing.
void printAnswerLine(const qlnsat_broker_attrib_t &r)
{
    if (r.name == nullptr)
        return;
    for (const Attribute &a : kAttributes) {
        if (std::strcmp(r.name, a.name) != 0 || r.type != a.type)
            continue;
        if (a.type == QLNSAT_BATTR_TEXT)
            std::printf("%s%s\n", a.label, r.value.text != nullptr ? r.value.text : "");
        else if (a.type == QLNSAT_BATTR_INT)
            std::printf("%s%u\n", a.label, static_cast<unsigned>(r.value.number));
        else
            std::printf("%s%d\n", a.label, static_cast<int>(r.value.number));
        return;
    }
}

// What push and pull share after the options: the outcome between header and footer. The
// library's failure is the result; a disabled exchange is not a failure of the command.
int exchangeOutcome(const char *title, int rc, uint32_t disabledId, const char *disabled,
                    uint32_t failedId, const char *failed, uint32_t doneId, const char *done,
                    const qlnsat_broker_attrib_t *answer, int answerCount)
{
    printHeader(title);
    if (rc == kDisabled) {
        PrintI18NFormattedStringMessage(disabledId, disabled);
    } else if (rc != 0) {
        PrintI18NFormattedStringMessage(failedId, failed);
    } else {
        PrintI18NFormattedStringMessage(doneId, done);
        for (int i = 0; answer != nullptr && i < answerCount; i++)
            printAnswerLine(answer[i]);
    }
    printFooter();
    return rc == kDisabled ? 0 : rc;
}

// The snapshot's output: the named file is replaced only once the answer is complete. The
// answer goes through the tree's atomic writer to a new owner-only file beside it that is
// renamed over the name at the end, so a link standing there is replaced, never followed, and a
// failed run leaves what stood there as it was.
class SnapshotOutput {
public:
    ~SnapshotOutput() { at_os_atomic_abort(&file_); }

    // Without a name the standard output. False when the file cannot be made.
    bool open(const std::string &name)
    {
        if (name.empty())
            return true;
        opened_ = at_os_atomic_begin_i(&file_, name.c_str(), nullptr, 0600) == 0;
        return opened_;
    }

    // The whole text and, for a file, its rename over the name; false when that fails.
    bool write(const char *text)
    {
        const size_t n = std::strlen(text);
        if (!opened_) {
            bool ok = std::fwrite(text, 1, n, stdout) == n;
            return std::fflush(stdout) == 0 && ok;
        }
        opened_ = false;
        if (at_os_atomic_write(&file_, text, n) != 0) {
            at_os_atomic_abort(&file_);
            return false;
        }
        return at_os_atomic_commit(&file_) == 0;
    }

private:
    at_os_atomic_file_t file_{-1, nullptr, nullptr, 0};
    bool opened_ = false;
};

void snapshotFailed(FILE *stream = stderr)
{
    lclPrintI18NSimpleStringMessage(0xc000006b, "showbackuplist command failed", stream);
}

}  // namespace

int fnpushbrokerattribs(int, const char **)
{
    const CommandSynopsis &s = kPush;
    if (s.answeredHelp())
        return 0;
    std::string brokerText;
    if (!takeBroker("pushbrokerattribs", s, brokerText))
        return 7001;
    if (int rest = s.leftovers())
        return rest;
    LibraryMemory<qlnsat_brokerinfo_t> broker;
    parseAndAssignBrokerInfo(brokerText, broker.out(), nullptr, nullptr, nullptr, nullptr);
    int rc = qlnsAtPushBrokerAttrs(at_handle, broker.get(), nullptr, 0);
    return exchangeOutcome("PushBrokerAttrs", rc, 0xc0000175,
                           "pushbrokerattribs is currently disabled.", 0xc0000147,
                           "Push brokerattribs failed!", 0x40000145,
                           "Push brokerattribs succeeded! ", nullptr, 0);
}

int fnpullbrokerattribs(int, const char **)
{
    const CommandSynopsis &s = kPull;
    if (s.answeredHelp())
        return 0;
    std::string brokerText;
    if (!takeBroker("pullbrokerattribs", s, brokerText))
        return 7001;
    bool selected[kAttributeCount] = {};
    takeFlags(selected);
    if (int rest = s.leftovers())
        return rest;
    LibraryMemory<qlnsat_brokerinfo_t> broker;
    parseAndAssignBrokerInfo(brokerText, broker.out(), nullptr, nullptr, nullptr, nullptr);
    qlnsat_broker_attrib_t request[kAttributeCount]{};
    static char empty[] = "";
    int count = 0;
    for (int i = 0; i < kAttributeCount; i++) {
        if (!selected[i])
            continue;
        qlnsat_broker_attrib_t &r = request[count++];
        r.name = const_cast<char *>(kAttributes[i].name);
        r.type = kAttributes[i].type;
        if (r.type == QLNSAT_BATTR_TEXT)
            r.value.text = empty;
        else
            r.value.number = 0;
        r.reserved = nullptr;
    }
    LibraryMemory<qlnsat_broker_attrib_t> answer;
    int answerCount = 0;
    int rc = qlnsAtPullBrokerAttrs(at_handle, broker.get(), request, count, answer.out(),
                                   &answerCount);
    return exchangeOutcome("PullBrokerAttrs", rc, 0xc0000174,
                           "pullbrokerattribs is currently disabled.", 0xc0000146,
                           "Pull brokerattribs failed!", 0x40000144,
                           "Pull brokerattribs succeeded!", answer.get(), answerCount);
}

int fnshowbackuplist(int, const char **)
{
    const CommandSynopsis &s = kSnapshot;
    if (s.answeredHelp())
        return 0;
    std::string fileName, brokerText;
    try {
        takeOption("--filename", "-f", false, fileName);
        takeOption("--broker", "-b", false, brokerText);
    } catch (const WqnCliException &) {
        s.usageToStderr();
        return -1;
    }
    if (int rest = s.leftovers())
        return rest;
    SnapshotOutput output;
    if (!output.open(fileName)) {
        lclPrintI18NSimpleStringMessage(0xc0000048, "Unable to open file", stderr);
        return -1;
    }

    // The target: the given broker, or this host's broker on its current port (0, the
    // library's default port, when its attributes cannot be read).
    std::string host;
    int port = 0;
    if (!brokerText.empty()) {
        LibraryMemory<qlnsat_brokerinfo_t> parsed;
        parseAndAssignBrokerInfo(brokerText, parsed.out(), nullptr, nullptr, nullptr, nullptr);
        if (parsed.get() == nullptr || parsed->host == nullptr) {
            snapshotFailed();
            return 7150;
        }
        host = parsed->host;
        port = parsed->port;
    } else {
        host = "localhost";
        LibraryMemory<broker_attribs_t> local;
        if (qlnsAtGetAuthBrokerAttribs(at_handle, local.out()) == 0 && local.get() != nullptr)
            port = local->current_port;
    }

    LibraryMemory<char> credential;
    if (issu() != 0) {
        qlnsat_userinfo_t user{};
        parseAndAssignDomain(&user.domain, "localhost:");
        if (qlnsAtAuthenticate(at_handle, &user, nullptr, credential.out()) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc0000073, 7006, "authenticate",
                                            "Authentication Failed", 1);
            return 7006;
        }
    }

    lclPrintI18NSimpleStringMessage(0xc00000b6, "taking snapshot ... ", stdout);

    // A broker that accepts no direct connections is reached through the local exchange: the
    // default target becomes the empty host without port. A broker given by name stays.
    if (brokerText.empty()) {
        int noDirect = 0;
        if (qlnsAtGetDisableIPAcceptor(at_handle, &noDirect) != 0)
            noDirect = 0;
        if (noDirect == 1) {
            host.clear();
            port = 0;
        }
    }

    qlnsat_brokerinfo_t target{host.data(), port};
    LibraryMemory<char> answer;
    int rc = qlnsAtSnapShot(at_handle, &target, credential.get(), 1, answer.out());
    if (rc != 0) {
        lclPrintI18NSimpleStringMessage(0xc00000b8, "Snapshot failed", stderr);
        if (rc == kNoAuthority) {
            lclPrintI18NSimpleStringMessage(0xc00000b9, "Insufficient Authority", stderr);
            return 7140;
        }
        snapshotFailed();
        return 7150;
    }
    if (answer.get() == nullptr || answer.get()[0] == '\0' || !output.write(answer.get())) {
        snapshotFailed();
        return 7150;
    }
    return 0;
}
