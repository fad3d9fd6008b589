// The identity deployment package: its four stored forms, the action file parser, the command
// line of one action and the local interface addresses the host-keyed form is keyed with.
#include "wqnatpkg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_util.h"
#include "wqnclicommon.h"

namespace {

// Put in front of the content of a host-keyed package before it is scrambled: unscrambling with
// another host's address gives bytes that do not start with it.
constexpr char kMarker[] = "#QLNS-IDENTITY-PACKAGE#\n";
// The count leaves out the terminating NUL, so only the marker's text goes into the package and is
// compared when it is read back.
constexpr size_t kMarkerLength = sizeof kMarker - 1;
static_assert(kMarkerLength == 24, "the package marker is 24 bytes");

// Tests fixed characters rather than calling isspace, so the locale has no say and a byte above
// 127, such as part of a UTF-8 sequence, is never trimmed off a line.
bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// n must not exceed the block, since that many bytes are overwritten before it is freed.
// explicit_bzero is used because a plain memset just before free may be optimised away.
void wipeFree(char *p, size_t n)
{
    if (p == nullptr)
        return;
    explicit_bzero(p, n);
    std::free(p);
}

// The counterpart of wipeFree for blocks the qlnsAt functions returned; these go back through
// qlnsAtFree and must not be mixed with malloc's.
void wipeLibrary(char *p, size_t n)
{
    if (p == nullptr)
        return;
    explicit_bzero(p, n);
    qlnsAtFree(p);
}

// A NUL-terminated copy of n bytes in allocMem's memory.
char *copyText(const char *text, size_t n)
{
    // The extra byte is for the NUL, so the owner of such a copy wipes its length plus one. A copy
    // of no bytes is an empty string, not null.
    char *copy = static_cast<char *>(allocMem(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

bool isLoopback(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
    }
    return false;
}

bool isUnspecified(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (a.ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr) != 0;
    return false;
}

// The target host forward-resolved to one address (a numeric address taken as it is).
bool resolveTarget(const std::string &host, sockaddr_storage &out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return false;
    bool found = false;
    for (addrinfo *ai = list; ai != nullptr && !found; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            ai->ai_addrlen <= sizeof out) {
            std::memset(&out, 0, sizeof out);
            std::memcpy(&out, ai->ai_addr, ai->ai_addrlen);
            found = true;
        }
    }
    freeaddrinfo(list);
    return found;
}

// Text as an action file holds it: well-formed UTF-8 without control characters (C0, DEL and
// C1) but the tab, carriage return and line feed of its lines.
bool isActionText(const char *text, size_t length)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text);
    // U8_NEXT indexes with int32_t, so a longer text is turned down instead of having its length
    // cut short.
    const int32_t n = length <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(length) : -1;
    if (n < 0)
        return false;
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        // U8_NEXT sets c negative on an ill-formed sequence. u_iscntrl is also true of format
        // characters and of the Unicode line and paragraph separators, so a zero width joiner
        // (U+200D) fails as well.
        if (c < 0 || (u_iscntrl(c) && c != '\t' && c != '\r' && c != '\n'))
            return false;
    }
    return true;
}

// The values the options of a package take.
enum class Form {
    Flag,    // none
    Switch,  // none, or a word
    Text,    // any text without control characters
    Word,    // letters
    Digits,  // decimal digits
    Hash,    // 40 hexadecimal digits
    Level,   // low, medium or high, by its beginning (as setuptrust takes it)
    Broker,  // host, host:port, [address]:port or host:exchange port:service
};

// One option a section accepts. The key is written without the two dashes parseContent puts before
// it, and verify skips them when it compares.
struct KnownOption {
    const char *key;
    Form form;
};

// What the command of each section takes, by the long names the handlers read.
const std::vector<std::pair<std::string, std::vector<KnownOption>>> &knownOptions()
{
    // Shared by configab and configrb, which take the same options.
    static const std::vector<KnownOption> broker = {
        {"mode", Form::Word},           {"identity", Form::Text},    {"password", Form::Text},
        {"root_domain", Form::Text},    {"root_broker", Form::Broker}, {"enable_znx", Form::Switch},
        {"start_broker", Form::Switch}, {"broker_admin_password", Form::Text}};
    // Built on the first call and kept for the life of the program, so verify may hold pointers
    // into it. The section names must match those parseContent accepts: one that is added there
    // but not here makes verify refuse the package.
    static const std::vector<std::pair<std::string, std::vector<KnownOption>>> table = {
        {"setuptrust",
         {{"broker", Form::Broker}, {"securitylevel", Form::Level}, {"hash", Form::Hash},
          {"hashfile", Form::Text}}},
        {"configab", broker},
        {"configrb", broker},
        {"createpd",
         {{"pdrtype", Form::Word}, {"domain", Form::Text}, {"credexpiry", Form::Digits},
          {"domain_admin_password", Form::Text}}},
        {"addprpl",
         {{"userinfo", Form::Text}, {"domain", Form::Text}, {"prplname", Form::Text},
          {"pdrtype", Form::Word}, {"password", Form::Text}, {"credexpiry", Form::Digits},
          {"prpltype", Form::Word}, {"can_proxy", Form::Flag}, {"can_accept_proxy", Form::Flag},
          {"is_broker_admin", Form::Flag}, {"is_domain_admin", Form::Flag}}},
        {"authenticate",
         {{"userinfo", Form::Text}, {"domain", Form::Text}, {"prplname", Form::Text},
          {"password", Form::Text}, {"broker", Form::Broker}}},
    };
    return table;
}

// Letters and digits of ASCII only, whatever the locale says of other bytes.
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBrokerChar(char c)
{
    // strchr also finds the terminating NUL of its string, so without the first test '\0' would
    // count as a broker character. This checks single characters, not the shape of the whole
    // address.
    return isLetter(c) || isDigit(c) || (c != '\0' && std::strchr(".-_:[]%", c) != nullptr);
}

// A non-empty text of such characters only.
bool allOf(const char *text, bool (*is)(char))
{
    for (const char *p = text; *p != '\0'; p++)
        if (!is(*p))
            return false;
    // The loop passes over an empty text without finding fault; this is what turns it down.
    return *text != '\0';
}

// Judges one option value for verify. A null value means the line had no '=', which only Flag and
// Switch allow; Flag in turn refuses a value, while Switch takes a word of letters.
bool wellFormed(Form form, const char *value)
{
    if (value == nullptr)
        return form == Form::Flag || form == Form::Switch;
    // The content was checked for control bytes as a whole; a tab inside a value is one too.
    if (form == Form::Flag || std::strchr(value, '\t') != nullptr)
        return false;
    switch (form) {
    case Form::Switch:
    case Form::Word:
        return allOf(value, isLetter);
    case Form::Digits:
        return allOf(value, isDigit);
    case Form::Hash:
        return std::strlen(value) == 40 && allOf(value, isHexDigit);
    case Form::Level:
        return allOf(value, isLetter) && (std::strncmp(value, "low", 3) == 0 ||
                                              std::strncmp(value, "medium", 6) == 0 ||
                                              std::strncmp(value, "high", 4) == 0);
    case Form::Broker:
        return allOf(value, isBrokerChar);
    // Only Text gets here, as Flag has been dealt with above; whatever is not empty will do.
    default:
        return *value != '\0';
    }
}

}  // namespace

std::string addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = "";
    const void *raw = nullptr;
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr;
    if (raw == nullptr || inet_ntop(address.ss_family, raw, text, sizeof text) == nullptr)
        return "";
    return text;
}

// Lists the IPv4 and IPv6 interface addresses except loopback and unspecified ones, in the order
// getifaddrs gives them. Returns 0 with at least one address, which the caller frees with
// delete[]. On failure, which includes finding no usable address, the result is not 0, the count
// is 0 and the pointer null.
int getAllIPs(int *count, sockaddr_storage **addresses)
{
    *count = 0;
    *addresses = nullptr;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return errno != 0 ? errno : -1;
    std::vector<sockaddr_storage> kept;
    for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (ifa->ifa_addr == nullptr)
            continue;
        // The storage starts zeroed and takes only the bytes of the family's own structure;
        // copying sizeof a would read past the shorter source.
        sockaddr_storage a{};
        if (ifa->ifa_addr->sa_family == AF_INET)
            std::memcpy(&a, ifa->ifa_addr, sizeof(sockaddr_in));
        else if (ifa->ifa_addr->sa_family == AF_INET6)
            std::memcpy(&a, ifa->ifa_addr, sizeof(sockaddr_in6));
        else
            continue;
        if (!isLoopback(a) && !isUnspecified(a))
            kept.push_back(a);
    }
    freeifaddrs(list);
    if (kept.empty())
        return -1;
    *addresses = new sockaddr_storage[kept.size()];
    std::memcpy(*addresses, kept.data(), kept.size() * sizeof(sockaddr_storage));
    *count = static_cast<int>(kept.size());
    return 0;
}

void *allocMem(size_t size)
{
    // malloc(0) may return null, which would look like a failure, so at least one byte is asked
    // for. The block is not zeroed.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        PrintI18NFormattedStringMessage(0xc00000c2, "Failed to allocate memory of size : ");
        std::printf("%zu\n", size);
    }
    return p;
}

bool local_issu()
{
    return issu() != 0;
}

wqnatpkg::wqnatpkg(const char *fileName, OBTYPE mode)
    : fileName_(fileName != nullptr ? fileName : ""), mode_(mode)
{
}

wqnatpkg::~wqnatpkg()
{
    releaseActions();
    releaseStored();
    releaseContent();
}

// Drops the scrambled bytes in the way their owner calls for. A block read from a file is wiped
// with one byte beyond its length; for a library block just the reported length is known to exist.
// The fields are reset, so a second call does nothing.
void wqnatpkg::releaseStored()
{
    if (storedOwner_ == Owner::Malloc)
        wipeFree(stored_, storedLength_ + 1);
    else if (storedOwner_ == Owner::Library)
        wipeLibrary(stored_, storedLength_);
    stored_ = nullptr;
    storedLength_ = 0;
    storedOwner_ = Owner::None;
}

void wqnatpkg::releaseContent()
{
    // Lines cut out of the content hold NULs: the whole length is wiped.
    if (contentOwner_ == Owner::Malloc)
        wipeFree(content_, contentLength_ + 1);
    else if (contentOwner_ == Owner::Library)
        wipeLibrary(content_, contentBlock_);
    // Content of Owner::Caller is neither wiped nor freed, just forgotten.
    content_ = nullptr;
    contentLength_ = 0;
    contentBlock_ = 0;
    contentOwner_ = Owner::None;
    position_ = nullptr;
    text_ = false;
}

// owned_ holds each action once and is the only list freed from; the five section lists borrow the
// same pointers. Any pointer obtained from getAction is dead after this.
void wqnatpkg::releaseActions()
{
    for (pkg_action *a : owned_) {
        for (unsigned i = 0; i < a->count; i++) {
            std::free(a->options[i].name);
            // Values may be passwords, so they are wiped; names are simply freed.
            if (a->options[i].value != nullptr)
                wipeFree(a->options[i].value, std::strlen(a->options[i].value));
        }
        std::free(a->options);
        std::free(a->name);
        std::free(a);
    }
    owned_.clear();
    trust_.clear();
    broker_.clear();
    domains_.clear();
    principals_.clear();
    auths_.clear();
    argc_ = 0;
    // argv_ points into the strings just freed and must not outlive them.
    std::memset(argv_, 0, sizeof argv_);
}

int wqnatpkg::setData(const char *content, unsigned length)
{
    releaseContent();
    content_ = const_cast<char *>(content);
    contentLength_ = length;
    contentOwner_ = Owner::Caller;
    return 0;
}

int wqnatpkg::setHostId(const char *host)
{
    if (host == nullptr || *host == '\0')
        return -1;
    host_ = host;
    hasHost_ = true;
    return 0;
}

// Scrambles content_ in the way mode_ selects and writes the result to the file. Content comes
// from setData, or from an earlier read, and OBTYPE_HOST also needs setHostId first. Returns -1
// for a refused request, 7038 when memory runs out, the library's code if scrambling fails, and
// otherwise what writeToFile returns.
int wqnatpkg::obfuscate()
{
    // Leaves room for the marker, so that 24 plus the content length still fits the int the
    // library takes. The limit holds for every mode, though only the host-keyed one adds the
    // marker.
    if (content_ == nullptr || contentLength_ > static_cast<unsigned>(INT_MAX) - kMarkerLength)
        return -1;
    unsigned char *out = nullptr;
    int outLength = 0;
    int rc;
    const auto *data = reinterpret_cast<const unsigned char *>(content_);
    const int length = static_cast<int>(contentLength_);
    switch (mode_) {
    case OBTYPE_CONTEXT:
        rc = qlnsAtObInCtx(data, length, &out, &outLength);
        break;
    case OBTYPE_FIXED:
        rc = qlnsAtOb(data, length, &out, &outLength);
        break;
    case OBTYPE_HOST: {
        if (!hasHost_ || host_.empty())
            return -1;
        sockaddr_storage target{};
        if (!resolveTarget(host_, target))
            return -1;
        // A name of this host itself is keyed to its first usable interface address, which is
        // what the host will try when it reads the package.
        if (isLoopback(target)) {
            int count = 0;
            sockaddr_storage *local = nullptr;
            if (getAllIPs(&count, &local) != 0 || count == 0) {
                delete[] local;
                return -1;
            }
            target = local[0];
            delete[] local;
        }
        const std::string seed = addressText(target);
        if (seed.empty())
            return -1;
        // For 100 bytes of content total is 124. The NUL at buffer[124] is not passed on to be
        // scrambled, but it is included in the wipe.
        const size_t total = kMarkerLength + contentLength_;
        char *buffer = static_cast<char *>(allocMem(total + 1));
        if (buffer == nullptr)
            return 7038;
        std::memcpy(buffer, kMarker, kMarkerLength);
        std::memcpy(buffer + kMarkerLength, content_, contentLength_);
        buffer[total] = '\0';
        rc = qlnsAtObSeed(reinterpret_cast<unsigned char *>(buffer), static_cast<int>(total),
                          reinterpret_cast<const unsigned char *>(seed.data()),
                          static_cast<int>(seed.size()), &out, &outLength);
        // The buffer holds the content in the clear, so it is wiped whether or not scrambling
        // worked.
        wipeFree(buffer, total + 1);
        break;
    }
    default:
        // A plain package would carry its passwords in the clear: never written.
        return -1;
    }
    if (rc != 0) {
        qlnsAtFree(out);
        return rc;
    }
    // The previous stored form is let go only now, so a failure above leaves it untouched.
    releaseStored();
    stored_ = reinterpret_cast<char *>(out);
    storedLength_ = static_cast<unsigned>(outLength);
    storedOwner_ = Owner::Library;
    return writeToFile(fileName_.c_str(), stored_, storedLength_);
}

// Turns stored_ into content_, dropping the old content first. The result belongs to the library
// and is released through qlnsAtFree. On failure content_ stays null and the message is printed
// here, so parse adds none.
int wqnatpkg::unobfuscate()
{
    releaseContent();
    unsigned char *out = nullptr;
    int outLength = 0;
    size_t block = 0;  // the size of the library's block, which may exceed the content
    int rc = -1;
    const auto *data = reinterpret_cast<const unsigned char *>(stored_);
    // A length beyond INT_MAX becomes 0, which skips the switch and leaves rc at -1.
    const int length = storedLength_ <= static_cast<unsigned>(INT_MAX) ? static_cast<int>(storedLength_) : 0;
    if (stored_ != nullptr && length > 0) {
        switch (mode_) {
        case OBTYPE_CONTEXT:
            rc = qlnsAtUnObInCtx(data, length, &out, &outLength);
            break;
        case OBTYPE_FIXED:
            rc = qlnsAtUnOb(data, length, &out, &outLength);
            break;
        case OBTYPE_HOST: {
            int count = 0;
            sockaddr_storage *local = nullptr;
            if (getAllIPs(&count, &local) != 0)
                break;
            // Which interface address the package was keyed with is not known, so each is tried
            // until one gives text that starts with the marker. rc stays -1 if none does.
            for (int i = 0; i < count && rc != 0; i++) {
                const std::string seed = addressText(local[i]);
                if (seed.empty())
                    continue;
                unsigned char *plain = nullptr;
                int plainLength = 0;
                if (qlnsAtUnObSeed(data, length, reinterpret_cast<const unsigned char *>(seed.data()),
                                   static_cast<int>(seed.size()), &plain, &plainLength) != 0) {
                    qlnsAtFree(plain);
                    continue;
                }
                // A return of 0 from the library does not prove the seed was right; the marker
                // does. The length must exceed the marker's, so a package with nothing after it is
                // refused.
                if (plain != nullptr && plainLength > static_cast<int>(kMarkerLength) &&
                    std::memcmp(plain, kMarker, kMarkerLength) == 0) {
                    block = static_cast<size_t>(plainLength);
                    outLength = plainLength - static_cast<int>(kMarkerLength);
                    // Source and target overlap when the content is longer than the marker, hence
                    // memmove. With 100 bytes unscrambled, outLength is 76, the NUL goes to
                    // plain[76] and block keeps the 100 for the later wipe.
                    std::memmove(plain, plain + kMarkerLength, static_cast<size_t>(outLength));
                    plain[outLength] = '\0';
                    out = plain;
                    rc = 0;
                } else {
                    wipeLibrary(reinterpret_cast<char *>(plain), static_cast<size_t>(plainLength));
                }
            }
            delete[] local;
            break;
        }
        default:
            // An unscrambled action file is never carried out.
            rc = -1;
            break;
        }
    }
    if (rc != 0) {
        qlnsAtFree(out);
        PrintI18NSimpleStringUMIMessage(0xc00000c8, 7138, "readpkg", "Failed to read the package", 1);
        return rc;
    }
    content_ = reinterpret_cast<char *>(out);
    contentLength_ = static_cast<unsigned>(outLength);
    contentBlock_ = block > static_cast<size_t>(outLength) ? block : static_cast<size_t>(outLength);
    contentOwner_ = Owner::Library;
    return 0;
}

// Reads the file, unscrambles it and splits it into actions. Earlier actions go first, so a failed
// parse leaves none of them behind. Returns 0, -1 for a file that can't be read or is not valid,
// or 7038 when memory runs out.
int wqnatpkg::parse()
{
    releaseActions();
    releaseStored();
    size_t length = 0;
    char *bytes = nullptr;
    if (readFromFile(fileName_.c_str(), &bytes, &length) != 0)
        return -1;
    // Handed to the object at once, so that every return below leaves the block to releaseStored.
    stored_ = bytes;
    storedOwner_ = Owner::Malloc;
    if (length > static_cast<size_t>(INT_MAX)) {
        storedLength_ = 0;
        return invalid();
    }
    storedLength_ = static_cast<unsigned>(length);
    if (length == 0)
        return invalid();
    if (unobfuscate() != 0)
        return -1;
    return parseContent();
}

// Parses plain text given by the caller, with no file read and no unscrambling. It works on a
// copy, because getline writes NULs into the content. The text must not lie in this object's own
// buffers, which are released before the copy is made.
int wqnatpkg::parseText(const char *content, size_t length)
{
    releaseActions();
    releaseStored();
    releaseContent();
    if (content == nullptr || length > static_cast<size_t>(INT_MAX))
        return invalid();
    content_ = copyText(content, length);
    if (content_ == nullptr)
        return 7038;
    contentLength_ = static_cast<unsigned>(length);
    contentOwner_ = Owner::Malloc;
    return parseContent();
}

// Checks the parsed actions against knownOptions: the text must have passed isActionText, and each
// option must be known to its section with a value of the right form. Call it after a parse that
// returned 0, since with no actions at all only the text is judged.
int wqnatpkg::verify() const
{
    bool whole = text_;
    for (const pkg_action *a : owned_) {
        const std::vector<KnownOption> *known = nullptr;
        for (const auto &[section, options] : knownOptions())
            if (section == a->name)
                known = &options;
        for (unsigned i = 0; whole && known != nullptr && i < a->count; i++) {
            const pkg_option &o = a->options[i];
            bool found = false;
            // Skips the two dashes parseContent put before the key. A key that is not in the table
            // leaves found false and fails the package.
            for (const KnownOption &k : *known)
                if (std::strcmp(o.name + 2, k.key) == 0)
                    found = wellFormed(k.form, o.value);
            whole = found;
        }
        whole = whole && known != nullptr;
    }
    if (!whole) {
        PrintI18NSimpleStringUMIMessage(0xc00000c8, 7138, "readpkg", "Failed to read the package", 1);
        return -1;
    }
    return 0;
}

// The common exit for a malformed package: drops the actions built so far, so no half-read package
// can be carried out, and returns -1 for the caller to pass on.
int wqnatpkg::invalid()
{
    releaseActions();
    PrintI18NFormattedStringMessage(0xc00000c9, "Invalid File : ");
    std::printf("%s\n", fileName_.c_str());
    return -1;
}

// Returns the next line that is not blank, trimmed at both ends, or null at the end. Lines are cut
// in place: "  domain = x \r\n" comes back as "domain = x". The pointer leads into content_ and
// dies with it, and the content can be walked only once.
char *wqnatpkg::getline()
{
    while (position_ != nullptr && content_ != nullptr) {
        char *end = content_ + contentLength_;
        if (position_ >= end) {
            position_ = nullptr;
            return nullptr;
        }
        char *line = position_;
        char *feed = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (feed != nullptr) {
            *feed = '\0';
            // A feed that is the last byte has no line after it, so the walk ends instead of
            // pointing at the end of the content.
            position_ = feed + 1 < end ? feed + 1 : nullptr;
        } else {
            position_ = nullptr;
        }
        // A NUL inside the content ends the line there.
        size_t n = std::strlen(line);
        while (n > 0 && isWhite(line[n - 1]))
            line[--n] = '\0';
        while (isWhite(*line))
            line++;
        if (*line != '\0')
            return line;
    }
    return nullptr;
}

// Builds the actions from the lines: a bracketed line opens a section, and each other line adds an
// option to the one last opened. The 7038 returns leave the actions built so far in owned_, to be
// freed by the next releaseActions.
int wqnatpkg::parseContent()
{
    // Judged before the lines are cut out of the content, which ends a line at a NUL.
    text_ = content_ != nullptr && isActionText(content_, contentLength_);
    position_ = content_;
    pkg_action *current = nullptr;
    bool brokerSeen = false;
    for (char *line = getline(); line != nullptr; line = getline()) {
        const size_t n = std::strlen(line);
        if (line[0] == '[') {
            // Three characters is the least that can hold a name: "[]" is refused, and "[x]" gives
            // n - 2 = 1 character.
            if (n < 3 || line[n - 1] != ']')
                return invalid();
            const std::string name(line + 1, n - 2);
            std::deque<pkg_action *> *list = nullptr;
            if (name == "setuptrust") {
                list = &trust_;
            } else if (name == "configab" || name == "configrb") {
                // Both section names share this flag, so a package may configure one broker in
                // all, not one of each kind.
                if (brokerSeen)
                    return invalid();
                brokerSeen = true;
                list = &broker_;
            } else if (name == "createpd") {
                list = &domains_;
            } else if (name == "addprpl") {
                list = &principals_;
            } else if (name == "authenticate") {
                list = &auths_;
            } else {
                return invalid();
            }
            auto *action = static_cast<pkg_action *>(allocMem(sizeof(pkg_action)));
            if (action == nullptr)
                return 7038;
            action->options = static_cast<pkg_option *>(allocMem(kMaxOptions * sizeof(pkg_option)));
            if (action->options == nullptr) {
                std::free(action);
                return 7038;
            }
            action->count = 0;
            action->name = copyText(name.data(), name.size());
            // Owned before the name is checked. With count at 0 and options allocated,
            // releaseActions can free it even if the name is null.
            owned_.push_back(action);
            if (action->name == nullptr)
                return 7038;
            // Put at the front, where getAction also takes from, so of several sections of one
            // kind the last in the file is handed out first.
            list->push_front(action);
            current = action;
            continue;
        }
        // An option before any section has nothing to belong to, and options holds no more than
        // kMaxOptions entries.
        if (current == nullptr || current->count >= kMaxOptions)
            return invalid();
        const char *key = line;
        size_t keyLength = n;
        const char *value = nullptr;
        size_t valueLength = 0;
        // The first '=' splits the line, so a value may contain more of them: password = "a=b"
        // gives the key password and the value a=b. A line without one is an option with no value.
        if (const char *eq = std::strchr(line, '='); eq != nullptr) {
            keyLength = static_cast<size_t>(eq - line);
            while (keyLength > 0 && isWhite(key[keyLength - 1]))
                keyLength--;
            value = eq + 1;
            while (isWhite(*value))
                value++;
            valueLength = std::strlen(value);
            // One pair of quotes is taken off, which lets a value keep blanks at its ends. The
            // closing quote is dropped by the length alone. Both "" and a single quote mark come
            // to length 0 and are refused below.
            if (valueLength > 0 && value[0] == '"' && value[valueLength - 1] == '"') {
                value++;
                valueLength = valueLength >= 2 ? valueLength - 2 : 0;
            }
            if (keyLength == 0 || valueLength == 0)
                return invalid();
        }
        pkg_option &option = current->options[current->count];
        // Two dashes and the NUL make the 3 extra bytes: domain, with 6 letters, takes 9 and
        // becomes --domain.
        option.name = static_cast<char *>(allocMem(keyLength + 3));
        if (option.name == nullptr)
            return 7038;
        option.name[0] = '-';
        option.name[1] = '-';
        std::memcpy(option.name + 2, key, keyLength);
        option.name[keyLength + 2] = '\0';
        option.value = nullptr;
        if (value != nullptr) {
            option.value = copyText(value, valueLength);
            if (option.value == nullptr) {
                // This option is not counted yet, so releaseActions would not reach its name; it
                // has to be freed here.
                std::free(option.name);
                return 7038;
            }
        }
        // Counted only once name and value are both set, so releaseActions never meets a
        // half-built option.
        current->count++;
    }
    if (current != nullptr && current->count == 0)
        return invalid();
    return 0;
}

// Takes the next action off a section list, or gives null when it is empty. The action stays in
// owned_, so the caller must not free it.
wqnatpkg::pkg_action *wqnatpkg::getAction(std::deque<pkg_action *> &list)
{
    if (list.empty())
        return nullptr;
    pkg_action *a = list.front();
    list.pop_front();
    return a;
}

// Lays the action out as a command line and hands it to populateCommandMap. A createpd section
// with domain = x becomes wqnat createpd --domain x. The arguments point into the action's own
// strings, so they last only until releaseActions or the next call. A null action or one without
// options gives -1.
int wqnatpkg::prepareCLIArgs(pkg_action *action)
{
    std::memset(argv_, 0, sizeof argv_);
    argc_ = 0;
    if (action == nullptr || action->count == 0)
        return -1;
    argv_[argc_++] = "wqnat";
    argv_[argc_++] = action->name;
    // An option without a value takes one slot and one with a value two, so up to 2 + 2 *
    // kMaxOptions entries are filled, and argv_ must have room for them.
    for (unsigned i = 0; i < action->count && i < kMaxOptions; i++) {
        argv_[argc_++] = action->options[i].name;
        if (action->options[i].value != nullptr)
            argv_[argc_++] = action->options[i].value;
    }
    // Emptied first, so that options of the action prepared before don't carry over into this one.
    commandMap.clear();
    return populateCommandMap(argc_, argv_);
}
