#include "wqnclicommon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qxmessage.h"
#include "wqnatmain.h"

std::map<std::string, std::string> commandMap;

const std::string PRODUCT_ID = "Q-18-";

namespace {

constexpr uint32_t kErrorWordKey = 0xc00000ad;

struct FreeText {
    void operator()(wchar_t *p) const { std::free(p); }
};
using CatalogText = std::unique_ptr<wchar_t, FreeText>;

// The catalog text of key; null when the catalog has none or an empty one.
CatalogText lookup(uint32_t key)
{
    CatalogText t(MsgGetMessage(WQN_CATALOG_FILE, key));
    if (t != nullptr && t.get()[0] == L'\0')
        t.reset();
    return t;
}

bool isOptionToken(const char *t)
{
    return t[0] == '-';
}

}  // namespace

int populateCommandMap(int argc, const char **argv)
{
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
        if (i + 1 < argc && !isOptionToken(argv[i + 1])) {
            if (commandMap.count(t) != 0) {
                PrintI18NSimpleStringUMIMessage(0xc00000b4, 7123, "populateCommandMap",
                                                "Duplicate tokens found", 1);
                std::printf("%s\n", t);
                return -1;
            }
            commandMap[t] = argv[i + 1];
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
    return static_cast<int>(commandMap.size());
}

bool isValueNull(const std::string &text)
{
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
    if (word != nullptr)
        std::printf("\n%s %s %ls %s%d %s\n", PROGRAM_NAME.c_str(), header.c_str(), word.get(),
                    PRODUCT_ID.c_str(), number, text.c_str());
    else
        std::printf("\n%s %s %s %s%d %s\n", PROGRAM_NAME.c_str(), header.c_str(), "ERROR",
                    PRODUCT_ID.c_str(), number, text.c_str());
}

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
