/*
 * Turns the command line into a map of options that handlers empty piece by piece, prints
 * messages, and converts broker, domain and user arguments. populateCommandMap has to run before a
 * consume function can find anything; each of those erases the entry it finds, so what stays in
 * commandMap was not asked for. Message keys go through lookup, and a null from it selects the
 * caller's default text. parseAndAssignBrokerInfo splits a broker argument, makeBrokerInfoStruct
 * packs the parts into a record, and parseBrokerInfoHost splits a packed host text. Bad options
 * and user texts raise WqnCliException, while the broker parser returns a code and the domain
 * parser prints.
 */
#include "wqnclicommon.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "qlnsat_memory.h"
#include "qxmessage.h"
#include "wqnatmain.h"

std::map<std::string, std::string> commandMap;

const std::string PRODUCT_ID = "Q-18-";

namespace {

// Key of the word placed before the identifier in an error line; the printers write "ERROR" when
// the catalog gives none.
constexpr uint32_t kErrorWordKey = 0xc00000ad;

// Catalog texts are released with free, not delete, so the smart pointer needs its own deleter.
struct FreeText {
    void operator()(wchar_t *p) const { std::free(p); }
};
using CatalogText = std::unique_ptr<wchar_t, FreeText>;

// The catalog text of key; null when the catalog has none or an empty one.
CatalogText lookup(uint32_t key)
{
    CatalogText t(MsgGetMessage(WQN_CATALOG_FILE, key));
    // An empty text is dropped here so that callers need only a null test to choose their default.
    if (t != nullptr && t.get()[0] == L'\0')
        t.reset();
    return t;
}

// Only the first character decides, so a value such as "-5" is taken as an option of its own, and
// an empty token counts as a value.
bool isOptionToken(const char *t)
{
    return t[0] == '-';
}

}  // namespace

int populateCommandMap(int argc, const char **argv)
{
    // The loop begins at argv[2], so with two or fewer arguments there is nothing to store and the
    // map stays as it was.
    if (argc <= 2)
        return 0;
    for (int i = 2; i < argc; i++) {
        const char *t = argv[i];
        if (!isOptionToken(t)) {
            PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, "populateCommandMap",
                                            "Unrecognized tokens found.", 1);
            std::printf("%s\n", t);
            return -1;
        }
        // The next token is a value only if it does not start with "-": "-b x -v" stores "-b" with
        // "x" and "-v" with "".
        if (i + 1 < argc && !isOptionToken(argv[i + 1])) {
            // An earlier entry without a value counts too, so "-b -b x" also stops here.
            if (commandMap.count(t) != 0) {
                PrintI18NSimpleStringUMIMessage(0xc00000b4, 7123, "populateCommandMap",
                                                "Duplicate tokens found", 1);
                std::printf("%s\n", t);
                return -1;
            }
            commandMap[t] = argv[i + 1];
            // Steps over the value just stored; otherwise the next pass would report it as an
            // unrecognized token.
            i++;
        } else {
            commandMap[t] = "";
        }
    }
    return 0;
}

int consumeCommandOption(const std::string &name, std::string &value)
{
    auto it = commandMap.find(name);
    if (it == commandMap.end())
        throw WqnCliException("Missing option " + name + "\n");
    value = it->second;
    // The value is copied before the erase, which invalidates the iterator, and the erase comes
    // before the check, so the entry is gone even when this throws.
    commandMap.erase(it);
    if (isValueNull(value))
        throw WqnCliException("Value not specified for option " + name + "\n");
    return 0;
}

int consumeOptionalCommandOption(const std::string &name, std::string &value)
{
    auto it = commandMap.find(name);
    if (it == commandMap.end())
        return 1;
    value = it->second;
    commandMap.erase(it);
    if (isValueNull(value))
        throw WqnCliException("Value not specified for option " + name + "\n");
    return 0;
}

// Does not throw for an empty value; the caller tells the three cases apart by the result, and
// value is set to "" when the result is 1.
int consumeOptCmdOptValue(const std::string &name, std::string &value)
{
    auto it = commandMap.find(name);
    if (it == commandMap.end())
        return 2;
    value = it->second;
    commandMap.erase(it);
    return isValueNull(value) ? 1 : 0;
}

int consumeBoolCommandOption(const std::string &name, int32_t &flag)
{
    auto it = commandMap.find(name);
    if (it == commandMap.end()) {
        flag = -1;
        return -1;
    }
    // Set before the possible throw, because checkForHelp swallows the exception and then relies
    // on flag being 0.
    flag = 0;
    bool withValue = !isValueNull(it->second);
    commandMap.erase(it);
    if (withValue)
        throw WqnCliException("Option " + name + " does not expect a value\n");
    return 0;
}

int checkForHelp()
{
    int32_t flag = -1;
    try {
        consumeBoolCommandOption("-h", flag);
    } catch (const WqnCliException &) {
        // "-h" with a value still asks for help.
    }
    // Returns before "--help" is looked up, so when both forms were given "--help" stays in the
    // map.
    if (flag == 0)
        return 1;
    try {
        consumeBoolCommandOption("--help", flag);
    } catch (const WqnCliException &) {
    }
    return flag == 0 ? 1 : 0;
}

int allCommandsConsumed()
{
    // Despite the name, 0 is the result that means everything was consumed.
    return static_cast<int>(commandMap.size());
}

bool isValueNull(const std::string &text)
{
    // An option typed with "" as its value cannot be told from one without a value, since both are
    // stored as an empty string.
    return text.empty();
}

std::string create_usage_string(const std::string &synopsis)
{
    return std::string("Usage: ") + g_at_cli_name + " " + synopsis;
}

void PrintUMIString(int number, const std::string &header, const std::string &text, int kind)
{
    if (kind != 1) {
        std::printf("\n%s %s %s\n", PROGRAM_NAME.c_str(), header.c_str(), text.c_str());
        return;
    }
    CatalogText word = lookup(kErrorWordKey);
    // The catalog word is wide and needs %ls, which converts it by the current locale; the
    // fallback is a narrow literal and needs %s, hence two calls.
    if (word != nullptr)
        std::printf("\n%s %s %ls %s%d %s\n", PROGRAM_NAME.c_str(), header.c_str(), word.get(),
                    PRODUCT_ID.c_str(), number, text.c_str());
    else
        std::printf("\n%s %s %s %s%d %s\n", PROGRAM_NAME.c_str(), header.c_str(), "ERROR",
                    PRODUCT_ID.c_str(), number, text.c_str());
}

// Leaves the line open, so the caller has to end it, as printUMIMessage does with its end text.
void PrintUMIWideString(int number, const std::string &header, const wchar_t *text, int kind)
{
    CatalogText word = kind == 1 ? lookup(kErrorWordKey) : nullptr;
    if (word != nullptr)
        std::printf("\n%s %s %ls %s%d %ls", PROGRAM_NAME.c_str(), header.c_str(), word.get(),
                    PRODUCT_ID.c_str(), number, text);
    else
        std::printf("\n%s %s %s %s%d %ls", PROGRAM_NAME.c_str(), header.c_str(), "ERROR",
                    PRODUCT_ID.c_str(), number, text);
}

namespace {

// Common path of the two UMI printers, which differ only in end. A catalog text is wide and a
// default text narrow, so each goes to its own printer.
void printUMIMessage(uint32_t key, int number, const std::string &header,
                     const std::string &defaultText, const char *end)
{
    CatalogText t = lookup(key);
    if (t != nullptr)
        PrintUMIWideString(number, header, t.get(), 1);
    else
        PrintUMIString(number, header, defaultText, 1);
    std::fputs(end, stdout);
}

}  // namespace

void PrintI18NSimpleStringUMIMessage(uint32_t key, int number, const std::string &header,
                                     const std::string &defaultText, int)
{
    printUMIMessage(key, number, header, defaultText, "\n");
}

void PrintI18NFormattedStringUMIMessage(uint32_t key, int number, const std::string &header,
                                        const std::string &defaultText, int)
{
    printUMIMessage(key, number, header, defaultText, "\t");
}

void PrintI18NSimpleStringMessage(uint32_t key, const std::string &defaultText, int newline)
{
    CatalogText t = lookup(key);
    if (t != nullptr) {
        std::printf("%ls", t.get());
        // Flushed at once, so that the text appears even though no newline may follow.
        std::fflush(stdout);
    } else {
        std::fputs(defaultText.c_str(), stdout);
    }
    if (newline != 0) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
}

void PrintI18NFormattedStringMessage(uint32_t key, const std::string &defaultText)
{
    CatalogText t = lookup(key);
    if (t != nullptr)
        std::printf("%ls\t", t.get());
    else
        std::printf("%s\t", defaultText.c_str());
    std::fflush(stdout);
}

int issu()
{
    return geteuid() == 0 ? 1 : 0;
}

namespace {

// The decimal value of a port text as the C library reads it, held within int.
int portValue(const std::string &text)
{
    if (text.empty())
        return 0;
    // Reading stops at the first character that is no digit: "1918x" gives 1918 and "abc" gives 0.
    // No port range is enforced here.
    long v = std::strtol(text.c_str(), nullptr, 10);
    // long can be wider than int, so the value is clamped before the cast: with a 64-bit long,
    // "99999999999" becomes INT_MAX.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// The domain texts handed out; they stay until the process ends.
std::deque<std::string> &domainTexts()
{
    // A deque does not move its elements on push_back, so pointers into earlier texts stay valid;
    // a vector could relocate short strings and leave records dangling.
    static std::deque<std::string> texts;
    return texts;
}

}  // namespace

int parseAndAssignBrokerInfo(const std::string &argument, qlnsat_brokerinfo_t **record,
                             std::string *host, std::string *port, std::string *znxPort,
                             std::string *serviceId)
{
    std::string h, rest;
    // Brackets keep the colons of a host apart from the separators: "[::1]:1918" gives host "::1"
    // and rest ":1918". Without them the first colon ends the host.
    size_t close = argument.find(']');
    if (close != std::string::npos) {
        size_t open = argument.find('[');
        if (open == std::string::npos)
            return WQN_BROKER_PARSE_ERROR;
        h = open < close ? argument.substr(open + 1, close - open - 1) : "";
        size_t colon = argument.find(':', close);
        if (colon != std::string::npos)
            rest = argument.substr(colon);
    } else {
        size_t colon = argument.find(':');
        h = argument.substr(0, colon);
        if (colon != std::string::npos)
            rest = argument.substr(colon);
    }
    std::string first, second;
    if (!rest.empty()) {
        // rest starts with its colon, so the search begins at 1. For ":2010:svc" next is 5, first
        // is "2010" and second is "svc"; anything from a third colon on is dropped.
        size_t next = rest.find(':', 1);
        first = rest.substr(1, next == std::string::npos ? std::string::npos : next - 1);
        if (next != std::string::npos) {
            size_t further = rest.find(':', next + 1);
            second = rest.substr(next + 1,
                                 further == std::string::npos ? std::string::npos : further - next - 1);
        }
    }
    std::string p, znx, id;
    // The meaning of the first part depends on the second: "h:1918" sets the port, "h:2010:svc"
    // sets znx and id, and "h::svc" sets only the id.
    if (!first.empty() && !second.empty()) {
        znx = first;
        id = second;
    } else {
        p = first;
        id = second;
    }
    // Built before the four texts are assigned, so a failure leaves them untouched. The caller
    // owns the new record; a previous pointer in *record is overwritten without being freed.
    if (record != nullptr) {
        *record = makeBrokerInfoStruct(h, p, znx, id);
        if (*record == nullptr)
            return WQN_BROKER_PARSE_ERROR;
    }
    if (host != nullptr)
        *host = h;
    if (port != nullptr)
        *port = p;
    if (znxPort != nullptr)
        *znxPort = znx;
    if (serviceId != nullptr)
        *serviceId = id;
    return 0;
}

qlnsat_brokerinfo_t *makeBrokerInfoStruct(const std::string &host, const std::string &port,
                                          const std::string &znxPort,
                                          const std::string &serviceId)
{
    if (host.empty())
        return nullptr;
    // Host "h" with "2010" and "svc" becomes "h!2010!svc". The plain port is not part of the text
    // and goes into record->port.
    std::string text = host;
    if (!znxPort.empty())
        text += "!" + znxPort;
    if (!serviceId.empty()) {
        if (znxPort.empty())
            text += ":";
        text += "!" + serviceId;
    }
    // The chain allocation takes its length as int; this bound keeps size plus the terminator
    // within INT_MAX.
    if (text.size() >= static_cast<size_t>(INT_MAX))
        return nullptr;
    auto *record = static_cast<qlnsat_brokerinfo_t *>(qlnsAtAlloc(sizeof(qlnsat_brokerinfo_t)));
    if (record == nullptr)
        return nullptr;
    record->host = nullptr;
    record->port = 0;
    // Chained to the record, so the text must not be freed separately; freeing the record releases
    // both.
    char *copy = static_cast<char *>(qlnsAtChainAlloc(record, static_cast<int>(text.size()) + 1));
    if (copy == nullptr) {
        qlnsAtFree(record);
        return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    record->host = copy;
    record->port = portValue(port);
    return record;
}

int parseBrokerInfoHost(const std::string &hostText, std::string &host, std::string &znxPort,
                        std::string &serviceId)
{
    if (hostText.empty())
        return 0;
    // "h!2010!svc" gives "h", "2010" and "svc"; further "!" characters stay in serviceId. host
    // must not be the same string as hostText, because it is assigned before the rest is read.
    size_t bang = hostText.find('!');
    if (bang == std::string::npos) {
        host = hostText;
    } else {
        host = hostText.substr(0, bang);
        size_t second = hostText.find('!', bang + 1);
        znxPort = hostText.substr(bang + 1,
                                  second == std::string::npos ? std::string::npos : second - bang - 1);
        if (second != std::string::npos)
            serviceId = hostText.substr(second + 1);
    }
    // The brackets let the host be joined with ":port" again and still be read correctly by
    // parseAndAssignBrokerInfo.
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return 0;
}

void parseAndAssignDomain(qlnsat_domaininfo_t *record, const std::string &argument)
{
    const std::string text = argument.empty() ? "unixpwd" : argument;
    std::vector<std::string> pieces;
    size_t at = 0;
    // Empty pieces are skipped and reading stops after two: "a::b:c" gives "a" and "b", and ":x"
    // makes "x" the type. at may equal the size after a trailing colon, where substr still yields
    // an empty piece.
    while (at <= text.size() && pieces.size() < 2) {
        size_t colon = text.find(':', at);
        std::string piece = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!piece.empty())
            pieces.push_back(piece);
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    if (pieces.empty()) {
        PrintI18NSimpleStringUMIMessage(0xc000002d, 7114, "parseAndAssignDomain",
                                        "Error Parsing Domain Name,Domain Type not specified.", 1);
        return;
    }
    std::deque<std::string> &texts = domainTexts();
    // The record points into this stored copy and does not own it, so these pointers must not be
    // freed. Each successful call adds to the store.
    texts.push_back(pieces[0]);
    record->domaintype = texts.back().data();
    if (pieces.size() > 1) {
        texts.push_back(pieces[1]);
        record->domainname = texts.back().data();
    } else {
        record->domainname = nullptr;
    }
}

int parseUserInfo(const std::string &argument, std::string &field, int index)
{
    if (argument.empty() || argument.find('@') == std::string::npos)
        throw WqnCliException("incorrect input format");
    // Never npos, since an "@" was found above. Whichever separator comes first decides the form,
    // so in "bob@a/b" the "/" belongs to the domain.
    size_t sep = argument.find_first_of("/@");
    std::string fields[3];
    fields[0] = argument.substr(0, sep);
    if (argument[sep] == '@') {
        if (sep == 0)
            throw WqnCliException("incorrect input format");
        fields[2] = argument.substr(sep + 1);
    } else {
        // The last "@" ends the password, which may therefore contain one: "bob/p@ss@dom" gives
        // "p@ss" and "dom".
        size_t last = argument.rfind('@');
        if (last == argument.size() - 1)
            throw WqnCliException("incorrect input format");
        fields[1] = argument.substr(sep + 1, last - sep - 1);
        fields[2] = argument.substr(last + 1);
    }
    // The index is tested before it is used on the array. Asking for the password of "bob@dom"
    // ends here too, as that field is empty.
    if (index < 0 || index > 2 || fields[index].empty())
        throw WqnCliException("invalid option");
    field = fields[index];
    return 0;
}

void takeOption(const std::string &longName, const std::string &shortName, bool mandatory,
                std::string &value)
{
    // Only 1 means absent; a long option with an empty value throws instead of falling back. When
    // both forms were given, the short one stays in the map and is counted by allCommandsConsumed.
    if (consumeOptionalCommandOption(longName, value) != 1)
        return;
    // A missing mandatory option is reported under its short name, and a missing optional one
    // leaves value unchanged.
    if (mandatory)
        consumeCommandOption(shortName, value);
    else
        consumeOptionalCommandOption(shortName, value);
}
