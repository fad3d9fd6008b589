/*
 * Looks up messages by number in text catalogs and returns them as wide strings. initI18n picks
 * the catalog directory from the environment or the registry and passes it to MsgInitialize, whose
 * first call settles the directory and the lock hooks. MsgGetMessage then opens the catalog that
 * fits the process locale, scans it line by line for the key and converts the UTF-8 value. All of
 * them share one static state, whose ICU converter stays open once made. The text comes from
 * malloc and belongs to the caller.
 */
#include "qxmessage.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cctype>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlnsat_memory.h"
#include "qlnsat_reg.h"

namespace {

constexpr const char *kGlobalConfig = "/etc/qx/wqn/QLNSat.conf";
constexpr const char *kDefaultBase = "/opt/QLNS/";
// A read takes at most this many bytes of a physical line; the rest is the next piece.
constexpr int kPieceBytes = 1022;

// The two flags are separate because a look-up may set up the platform before MsgInitialize has
// run; a later MsgInitialize can then still set the directory.
struct CatalogState {
    bool initialised = false;  // MsgInitialize has run
    bool platform = false;     // PlatformInitialize has run
    bool hasDirectory = false;
    std::string directory;
    // Either both hooks are set or neither is; they enclose the reading of the catalog.
    MsgLockFn before = nullptr;
    MsgLockFn after = nullptr;
    bool debug = false;
    UConverter *converter = nullptr;
};

CatalogState &state()
{
    static CatalogState s;
    return s;
}

// Diagnostics of the module; fmt is always one of the module's own literals.
__attribute__((format(printf, 1, 2))) void DEBUG_MSG(const char *fmt, ...)
{
    if (!state().debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

bool my_isspace(char c)
{
    // A fixed set of characters, so that parsing does not change with the locale as std::isspace
    // can.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Debug flag and converter: ICU's default converter, else the one named by the locale.
int PlatformInitialize()
{
    CatalogState &s = state();
    // The set-up is tried once. Later calls repeat its outcome, so a converter that could not be
    // opened is not tried again.
    if (s.platform)
        return s.converter != nullptr ? 0 : 1;
    s.platform = true;
    const char *debug = std::getenv("QXI18N_DEBUG");
    // Settled before the converter is opened, because the failure messages below depend on it.
    // Only the exact value "ON" counts.
    s.debug = debug != nullptr && std::strcmp(debug, "ON") == 0;
    UErrorCode err = U_ZERO_ERROR;
    s.converter = ucnv_open(nullptr, &err);
    if (U_FAILURE(err)) {
        if (s.converter != nullptr)
            ucnv_close(s.converter);
        s.converter = nullptr;
        // ICU calls do nothing when err already holds a failure, so it is cleared before the
        // second attempt.
        err = U_ZERO_ERROR;
        // With a null second argument setlocale only asks for the current locale and changes
        // nothing.
        const char *name = std::setlocale(LC_ALL, nullptr);
        s.converter = ucnv_open(name, &err);
        if (U_FAILURE(err)) {
            if (s.converter != nullptr)
                ucnv_close(s.converter);
            s.converter = nullptr;
            if (err == U_MEMORY_ALLOCATION_ERROR) {
                DEBUG_MSG(" %s: OUTOFMEMORY while creating ICU converter\n", "PlatformInitialize()");
            } else {
                DEBUG_MSG(" %s:Error in loading ICU Data library (qxicudt) \n", "PlatformInitialize()");
                DEBUG_MSG("%s : Set LIBRARY_PATH to ICU Data library\n", "PlatformInitialize()");
            }
            return 1;
        }
    }
    return 0;
}

// The catalog file of the process locale, of its language, or of "en"; null when none opens.
FILE *GetMessageCatalog(const char *fileName)
{
    CatalogState &s = state();
    // For the locale "de_DE.UTF-8" and no directory set, the tries are /opt/QLNS/de_DE.UTF-8/,
    // /opt/QLNS/de/ and /opt/QLNS/en/. The default base brings its own slash; a given directory
    // gets one here.
    std::string base = s.hasDirectory ? s.directory + "/" : kDefaultBase;
    const char *current = std::setlocale(LC_ALL, nullptr);
    std::string locale = current != nullptr ? current : "";
    FILE *fp = std::fopen((base + locale + "/" + fileName).c_str(), "r");
    if (fp == nullptr) {
        size_t underscore = locale.find('_');
        if (underscore != std::string::npos) {
            std::string language = locale.substr(0, underscore);
            if (language != locale)
                fp = std::fopen((base + language + "/" + fileName).c_str(), "r");
        }
    }
    if (fp == nullptr)
        fp = std::fopen((base + "en/" + fileName).c_str(), "r");
    return fp;
}

// The key of a catalog line: blank space, "0x" or "0X" if present, then hexadecimal digits up
// to the first other character. False when no digit comes or the number exceeds 32 bits.
bool parseKey(const char *text, uint32_t *key)
{
    const char *p = text;
    while (my_isspace(*p))
        p++;
    // The prefix is skipped only when a digit follows. "0x1F" gives 31, while "0x" alone is read
    // as the digit 0 up to the "x". Without a prefix the digits are hexadecimal too: "10" is 16.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint64_t value = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
        char c = *p;
        // Setting bit 0x20 turns an upper-case letter into its lower-case one, so "F" and "f" both
        // give 15.
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<uint64_t>(d);
        // Tested after every digit, so the 64-bit value cannot wrap however long the number is.
        // Leading zeros do no harm.
        if (value > 0xffffffffu)
            return false;
    }
    *key = static_cast<uint32_t>(value);
    return digits > 0;
}

// UTF-8 to UTF-16 to the converter's encoding to wide characters of the current locale.
wchar_t *ConvertMessageFromUTF8(const char *value)
{
    UConverter *converter = state().converter;
    if (*value == '\0' || converter == nullptr)
        return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    int32_t units = 0;
    // Called without a buffer to learn the length; the overflow error is the expected answer here
    // and not a failure.
    u_strFromUTF8(nullptr, 0, &units, value, -1, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err))
        return nullptr;
    std::vector<UChar> utf16(static_cast<size_t>(units) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), units + 1, &units, value, -1, &err);
    if (U_FAILURE(err) || units == 0)
        return nullptr;
    err = U_ZERO_ERROR;
    // The same two steps for the multibyte text: measure first, then convert into a buffer with
    // room for the terminating zero.
    int32_t bytes = ucnv_fromUChars(converter, nullptr, 0, utf16.data(), units, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err))
        return nullptr;
    std::vector<char> multibyte(static_cast<size_t>(bytes) + 1);
    err = U_ZERO_ERROR;
    ucnv_fromUChars(converter, multibyte.data(), bytes + 1, utf16.data(), units, &err);
    if (U_FAILURE(err))
        return nullptr;
    // mbstowcs decodes by the process locale, so the converter's encoding has to agree with it.
    // Bytes that are invalid there give -1, and the message counts as not found.
    size_t count = std::mbstowcs(nullptr, multibyte.data(), 0);
    if (count == static_cast<size_t>(-1) || count == 0)
        return nullptr;
    wchar_t *wide = static_cast<wchar_t *>(std::malloc((count + 1) * sizeof(wchar_t)));
    if (wide == nullptr)
        return nullptr;
    std::mbstowcs(wide, multibyte.data(), count + 1);
    wide[count] = L'\0';
    return wide;
}

// The part before and after the first "=" of a line (changed in place); false without "=".
bool SplitPair(char *line, char **key, char **value)
{
    // Only the first "=" separates: "0x10 = a=b" gives the value "a=b". The key keeps its trailing
    // blank, at which parseKey stops.
    char *eq = std::strchr(line, '=');
    if (eq == nullptr)
        return false;
    *eq = '\0';
    *key = line;
    *value = Trim(eq + 1);
    return true;
}

void printRegistryFailure(const char *first, const char *second)
{
    std::printf("%s\n%s\n", first, second);
}

}  // namespace

// Moves the trimmed text to the front, so the caller's pointer stays valid: "  ab \n" becomes "ab"
// in place. The ranges can overlap, hence memmove.
char *Trim(char *text)
{
    char *start = text;
    while (my_isspace(*start))
        start++;
    size_t n = std::strlen(start);
    while (n > 0 && my_isspace(start[n - 1]))
        n--;
    std::memmove(text, start, n);
    text[n] = '\0';
    return text;
}

wchar_t *MsgScanCatalog(FILE *fp, uint32_t key)
{
    char line[1024];
    // fgets counts the NUL in its size, hence the + 1. A value that runs past the piece is cut
    // there, and the rest is examined as a line of its own.
    while (std::fgets(line, kPieceBytes + 1, fp) != nullptr) {
        Trim(line);
        if (line[0] == '\0' || line[0] == '#')
            continue;
        char *k = nullptr, *value = nullptr;
        uint32_t lineKey = 0;
        // A line without "=" or with an unreadable key is passed over and does not end the search.
        if (!SplitPair(line, &k, &value) || !parseKey(k, &lineKey) || lineKey != key)
            continue;
        // The first line with the key decides, even when its text cannot be converted and null
        // comes back. Closing fp is left to the caller.
        return ConvertMessageFromUTF8(value);
    }
    return nullptr;
}

// Only the first call settles the directory and hooks, even if it passes null; later arguments are
// ignored. The result tells whether there is a converter, not whether the directory exists.
int MsgInitialize(const char *directory, MsgLockFn before, MsgLockFn after)
{
    CatalogState &s = state();
    if (!s.initialised) {
        s.initialised = true;
        if (directory != nullptr) {
            s.directory = directory;
            s.hasDirectory = true;
        }
        // One hook alone is dropped, so a lock is never taken without the call that releases it.
        if (before != nullptr && after != nullptr) {
            s.before = before;
            s.after = after;
        }
    }
    return PlatformInitialize();
}

wchar_t *MsgGetMessage(const char *fileName, uint32_t key)
{
    CatalogState &s = state();
    // Without MsgInitialize (the library was not initialised) look-ups still search below the
    // default base, and need the converter and the debug flag all the same.
    PlatformInitialize();
    if (s.before != nullptr)
        s.before();
    FILE *fp = GetMessageCatalog(fileName);
    if (fp == nullptr) {
        DEBUG_MSG("%s : Error while opening a file **%s**\n", "MsgGetMessage", fileName);
        // Each return after before() has to call after(), or the caller's lock would stay held.
        if (s.after != nullptr)
            s.after();
        return nullptr;
    }
    wchar_t *text = MsgScanCatalog(fp, key);
    std::fclose(fp);
    if (s.after != nullptr)
        s.after();
    return text;
}

// A non-empty KQR_CATALOG_DIR comes first and is used as it is, then KQR_HOME_DIR with "/catalog"
// added, and last the InstallDir value of the registry.
void initI18n()
{
    const char *catalog = std::getenv("KQR_CATALOG_DIR");
    const char *home = std::getenv("KQR_HOME_DIR");
    if (catalog != nullptr && *catalog != '\0') {
        MsgInitialize(catalog, nullptr, nullptr);
        return;
    }
    if (home != nullptr) {
        MsgInitialize((std::string(home) + "/catalog").c_str(), nullptr, nullptr);
        return;
    }
    qlnsat_reg_t reg = nullptr;
    qlnsat_reg_key_t key = nullptr;
    char *installDir = nullptr;
    // The digit at the end of the printed text tells which step failed: 1 opening the registry, 2
    // opening the key, 3 reading the value.
    if (_WQNRegOpen(kGlobalConfig, 0, &reg) != 0) {
        printRegistryFailure("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.",
                             "CLI will display default messages.1 ");
        // Gives back the load the loader counted for the open (a null handle is accepted).
        _WQNRegClose(reg);
    } else if (_WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, "Security\\Authentication", 0, &key) != 0) {
        printRegistryFailure("Error[Q-18-9000]: Error in reading registry, Catalog can not be read. ",
                             "CLI will display default messages.2 ");
        _WQNRegClose(reg);
    } else {
        if (_WQNRegGetStringValue(reg, key, "InstallDir", &installDir) != 0 || installDir == nullptr)
            printRegistryFailure("Error[Q-18-9000]: Error in reading registry, Catalog can not be read.",
                                 "CLI will display default messages.3");
        // Both are closed whether or not the value was read, the key before the registry it
        // belongs to.
        _WQNRegCloseKey(reg, key);
        _WQNRegClose(reg);
    }
    if (installDir != nullptr) {
        // Copied first, because the registry's string is given back with qlnsAtFree before the
        // directory is used.
        std::string dir = installDir;
        qlnsAtFree(installDir);
        MsgInitialize(dir.c_str(), nullptr, nullptr);
    } else {
        // A null directory leaves hasDirectory false, so look-ups go to kDefaultBase.
        MsgInitialize(nullptr, nullptr, nullptr);
    }
}
