/*
 * Handles four commands that read, change, purge and remove the session cache through library
 * calls on the shared at_handle. Each handler answers a help request first, then takes the options
 * it knows, if any, and only then asks allCommandsConsumed, since whatever is still left at that
 * point counts as unrecognised. No session cache call is made until these checks have passed. The
 * outcome is printed between printHeader and printFooter and becomes the handler's result, 0 for
 * success; deleteexpiredsessions hands back the library's own code, while the others map a failure
 * to a 717x number.
 */
#include "wqnat_scache.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "qlnsat_api.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The library's code for a session cache that has not been set up. The show and delete handlers
// test for it before the general failure branch, which would otherwise report it with a less exact
// message.
constexpr int kNotInitialised = 0x6016;
// The largest storage value the library takes; a larger one it would silently ignore.
constexpr long kMaxStorage = 15;
// Limits what is stored, not what is read: readAnswerWord still consumes the whole of a longer
// word, so its tail cannot be taken for the next answer.
constexpr size_t kMaxAnswer = 1022;

const char kSetSynopsis[] =
    "setsessioncacheparams {[-n <session cache name>] [-m <max sessions>] [-u {on|off}] "
    "[-s {1|2|3}]}";
const char kSetHelp[] =
    "setsessioncacheparams {[-n <session cache name>] [-m <max sessions>] [-u {on|off}] "
    "[-s {1|2|3}]}\nParameters\n-n Session cache name\n"
    "-m Maximum number of sessions to be held in the cache\n"
    "-u Flag to turn on or off the session cache usage\n"
    "-s Session cache storage type. Takes one of the following values:\n"
    "     1 --> in-memory cache only (default).\n"
    "     2 --> on-disk cache only.\n"
    "     3 --> both in-memory and on-disk.\n";
const char kRemoveSynopsis[] = "removesessioncache [-n <session cache name>] [-k] [-s]";
const char kRemoveHelp[] =
    "removesessioncache [-n <session cache name>] [-k] [-s]\nParameters\n"
    "-k Keep configuration information\n-s Silent option\n-n Session cache name\n";

// The usage as a plain line.
void printUsage(const std::string &header, const std::string &usage)
{
    PrintUMIString(7001, header, usage, 0);
}

// A positive decimal count within int; throws message for anything else.
int positiveNumber(const std::string &text, const std::string &message, long max = INT_MAX)
{
    // strtol gives 0 for text without digits, so "abc" fails the same lower bound as "0". The
    // range is checked while the value is still a long: where long has 64 bits, 4294967396 is
    // rejected here, while narrowing it first would leave 100.
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 1 || v > max)
        throw WqnCliException(message);
    return static_cast<int>(v);
}

// The words of a storage value: "in-memory" and/or the kind of on-disk store.
void printStorageWords(int storage)
{
    // Only a value with the disk bit set and the memory bit clear loses the word "in-memory"; 0
    // and values without the disk bit count as memory. So 5 prints "in-memory" alone, since the
    // database bit matters only beside the disk bit, 6 prints "on-disk (db based)" and 11 prints
    // "in-memory,on-disk (file based)".
    bool memory = storage == 0 || (storage & QLNSAT_SCACHE_MEMORY) != 0 ||
                  (storage & QLNSAT_SCACHE_DISK) == 0;
    if (memory)
        PrintI18NSimpleStringMessage(0x4000016a, "in-memory", 0);
    if ((storage & QLNSAT_SCACHE_DISK) != 0) {
        if (memory)
            std::fputs(",", stdout);
        if ((storage & QLNSAT_SCACHE_DB) != 0)
            PrintI18NSimpleStringMessage(0x4000016b, "on-disk (db based)", 0);
        else
            PrintI18NSimpleStringMessage(0x4000016c, "on-disk (file based)", 0);
    }
}

}  // namespace

int reportUnrecognisedTokens(const std::string &header, const std::string &usage,
                             const std::string &defaultText)
{
    PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, header, defaultText, 1);
    printUsage(header, usage);
    return 7002;
}

bool readAnswerWord(std::FILE *in, std::string &word)
{
    word.clear();
    int c;
    // getc returns an unsigned char value or EOF, and EOF is tested first, so isspace gets an
    // argument it accepts. c has to be an int to keep EOF apart from a real character.
    while ((c = std::getc(in)) != EOF && std::isspace(c))
        ;
    if (c == EOF)
        return false;
    // The loop starts with the character that ended the blank skipping. The blank that ends the
    // word is consumed as well; anything after it stays in the stream.
    for (; c != EOF && !std::isspace(c); c = std::getc(in))
        if (word.size() < kMaxAnswer)
            word.push_back(static_cast<char>(c));
    return true;
}

int fnshowscacheparams(int, const char **)
{
    const std::string header = "showsessioncacheparams ";
    const std::string usage = create_usage_string("showsessioncacheparams");
    if (checkForHelp()) {
        printUsage(header, usage);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    qlnsat_scache_params_t *params = nullptr;
    int rc = qlnsAtSessionCacheGetParams(at_handle, 0, &params);
    printHeader("showsessioncacheparams");
    int result = 0;
    if (rc == kNotInitialised) {
        PrintI18NSimpleStringUMIMessage(0x40000142, 7172, header, "Session cache not initialized", 1);
        result = 7172;
    } else if (rc != 0 || params == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc0000138, 7172, header,
                                        "Failed to retrieve session cache parameters.", 1);
        result = 7172;
    } else {
        if (params->cache_name != nullptr) {
            PrintI18NFormattedStringMessage(0x4000013a, "Session cache name:");
            std::printf("%s\n", params->cache_name);
        }
        PrintI18NFormattedStringMessage(0x40000148, "Maximum cache size:");
        std::printf("%u\n", static_cast<unsigned>(params->max_size));
        if (params->in_use != 0)
            PrintI18NFormattedStringMessage(0x40000143, "Session cache in use:   yes");
        else
            PrintI18NFormattedStringMessage(0x4000013c, "Session cache in use:   no");
        std::fputs("\n", stdout);
        PrintI18NSimpleStringMessage(0x40000169, "Session cache storage:   ", 0);
        std::fputs("\t", stdout);
        printStorageWords(params->storage);
        std::fputs("\n", stdout);
    }
    qlnsAtFree(params);
    printFooter();
    return result;
}

int fnsetscacheparams(int, const char **)
{
    const std::string header = "setsessioncacheparams";
    const std::string usage = create_usage_string(kSetSynopsis);
    if (checkForHelp()) {
        printUsage(header, create_usage_string(kSetHelp));
        return 0;
    }
    std::string name;
    // -1 marks a setting the user did not give; only the options found below replace it. The name
    // stays null until -n is seen.
    qlnsat_scache_params_t params{nullptr, -1, -1, -1};
    try {
        std::string value;
        bool named = consumeOptionalCommandOption("-n", name) == 0;
        bool sized = consumeOptionalCommandOption("-m", value) == 0;
        if (sized)
            params.max_size = positiveNumber(value, "invalid value with -m");
        bool used = consumeOptionalCommandOption("-u", value) == 0;
        if (used) {
            if (value == "on")
                params.in_use = 1;
            else if (value == "off")
                params.in_use = 0;
            else
                throw WqnCliException("invalid value with -u");
        }
        bool stored = consumeOptionalCommandOption("-s", value) == 0;
        if (stored)
            params.storage = positiveNumber(value, "invalid value with -s", kMaxStorage);
        // A name by itself is not enough: at least one of size, use and storage has to be given.
        // The check comes before the library call, so a refused command writes nothing.
        if (!sized && !used && !stored)
            throw WqnCliException("atleast one of -m or -u should be specified");
        // The structure borrows the buffer of name, which is therefore declared outside the try
        // block and lives until after the library call.
        if (named)
            params.cache_name = name.data();
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, header, e.getMessage(), 1);
        printUsage(header, usage);
        return 7001;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    int rc = qlnsAtSessionCacheInit(at_handle, &params, 0);
    printHeader("setsessioncacheparams");
    int result = 0;
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000137, 7171, header,
                                        "Failed to initialize the session cache parameters", 1);
        result = 7171;
    } else {
        PrintI18NSimpleStringMessage(0x40000136, "Successfully updated the session cache parameters", 1);
    }
    printFooter();
    return result;
}

int fndeleteexpiredsessions(int, const char **)
{
    const std::string header = "deleteexpiredsessions";
    const std::string usage = create_usage_string("deleteexpiredsessions");
    if (checkForHelp()) {
        printUsage(header, usage);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    int rc = qlnsAtDeleteExpiredSessions(at_handle);
    printHeader("DeleteExpiredSessions");
    if (rc == kNotInitialised)
        PrintI18NSimpleStringUMIMessage(0x40000142, 7172, "deleteexpiredsessions ",
                                        "Session cache not initialized", 1);
    else if (rc != 0)
        PrintI18NSimpleStringMessage(0x4000016e, "Delete Expired Sessions Failed", 1);
    else
        PrintI18NSimpleStringMessage(0x4000016f, "Delete Expired Sessions Successful", 1);
    printFooter();
    return rc;
}

int fnremovescache(int, const char **)
{
    const std::string header = "removesessioncache ";
    const std::string errorHeader = "removesessioncache";
    const std::string usage = create_usage_string(kRemoveSynopsis);
    if (checkForHelp()) {
        printUsage(header, create_usage_string(kRemoveHelp));
        return 0;
    }
    std::string name;
    // consumeBoolCommandOption sets these to 0 when the option is present, so 0 means yes and the
    // initial -1 means not given.
    int32_t keep = -1, silent = -1;
    try {
        consumeOptionalCommandOption("-n", name);
        consumeBoolCommandOption("-k", keep);
        consumeBoolCommandOption("-s", silent);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, errorHeader, e.getMessage(), 1);
        printUsage(header, usage);
        return 7001;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage);

    // With -s no question is asked and this preset answer confirms the removal.
    std::string answer = "y";
    if (silent != 0) {
        std::fputs("\n", stdout);
        PrintI18NSimpleStringMessage(0x4000013f,
                                     "Do you really want to delete the session cache(y/n) ? ", 0);
        // The question has no newline, so it might stay in the buffer while the tool waits for
        // input.
        std::fflush(stdout);
        if (!readAnswerWord(stdin, answer))
            answer.clear();
    }
    printHeader("removesessioncache");
    int result = 0;
    // The whole word has to be exactly y: Y, yes and the empty answer left at end of input all
    // abort, and an abort gives the same 7173 as a failed removal.
    if (answer == "y") {
        int rc = qlnsAtSessionCacheRemove(at_handle, name.c_str(), keep == 0 ? 1 : 0);
        if (rc != 0) {
            PrintI18NSimpleStringUMIMessage(0xc000013d, 7173, errorHeader,
                                            "Failed to remove the session cache", 1);
            result = 7173;
        } else {
            PrintI18NSimpleStringMessage(0x4000013e, "Successfully removed the session cache", 1);
        }
    } else {
        std::fputs("\n", stdout);
        PrintI18NSimpleStringMessage(0x40000140, "Aborted session cache removal", 1);
        result = 7173;
    }
    printFooter();
    return result;
}
