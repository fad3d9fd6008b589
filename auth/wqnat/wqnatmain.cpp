/*
 * Takes one wqnat command from raw arguments to exit status. wqnatMain drops -j, initialises the
 * library into at_handle, and settles help, category and unknown words from the tables before it
 * looks at whether initialisation worked. A real command then needs the library, a parsed option
 * map and, after its handler, a successful termination. Handlers share at_handle and the name set
 * at the start, and their message numbers, such as 7043, are squeezed into one byte by
 * wqnatExitStatus. wqnatFinishOutput works on the finished status and can only turn a success into
 * a failure.
 */
#include "wqnatmain.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnsat_brokeradmin.h"
#include "qlnsat_init.h"
#include "qxmessage.h"
#include "wqnclicommon.h"

#ifndef WQNAT_VERSION
#error "WQNAT_VERSION names the product's build version"
#endif

const char *g_at_cli_name = "wqnat";
std::string PROGRAM_NAME = "wqnat";
void *at_handle = nullptr;
bool IS_ROOT = false;
bool IS_BROKER = false;

namespace {

constexpr int kAllCategory = 6;

void setProgramName()
{
    const char *name = std::getenv("KQR_CLI_NAME");
    // g_at_cli_name may point straight into the environment, so that variable must not be changed
    // while the name is in use; PROGRAM_NAME holds a copy.
    g_at_cli_name = name != nullptr && *name != '\0' ? name : "wqnat";
    PROGRAM_NAME = g_at_cli_name;
}

// "-j" and the value after it (a next argument that does not begin with "-") leave the
// vector; what moves into a removed place is not examined again.
void removeJOption(std::vector<char *> &args)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (std::strcmp(args[i], "-j") != 0)
            continue;
        // For wqnat showversion -j -j, the first -j at index 2 goes alone (n is 1), the second
        // moves to index 2 while i steps to 3, and so it stays for the command to see.
        size_t n = i + 1 < args.size() && args[i + 1][0] != '-' ? 2 : 1;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
}

}  // namespace

int initAtHandle(unsigned int flags)
{
    std::setlocale(LC_ALL, "");
    int rc = qlnsAtInitEx(nullptr, &at_handle, nullptr, flags, 0, 0);
    if (rc != 0) {
        // A null handle is what isBrokerInstalled and the termination step in wqnatMain test for.
        at_handle = nullptr;
        PrintI18NSimpleStringUMIMessage(0xc000002f, 7115, "initAtHandle",
                                        "Failed To Initialize Authentication Library.", 1);
        return -1;
    }
    initI18n();
    return 0;
}

bool isBrokerInstalled()
{
    if (at_handle == nullptr)
        return false;
    int type = 0;
    qlnsAtQueryBrokerType(at_handle, &type);
    return type != 0;
}

int wqnatExitStatus(int result)
{
    if (result >= 7001 && result <= 7255)
        return result - 7000;
    // -1 gives 255 by the mask alone; 256 would give 0 and read as success, so it becomes 255.
    int status = result & 0xff;
    return result != 0 && status == 0 ? 255 : status;
}

int wqnatMain(int argc, char **argv)
{
    setProgramName();
    std::vector<char *> args(argv, argv + argc);
    removeJOption(args);
    argc = static_cast<int>(args.size());
    // Added after argc is taken, so the terminating null is not counted. The vector must not grow
    // after this, because av points into its storage.
    args.push_back(nullptr);
    const char **av = const_cast<const char **>(args.data());

    IS_ROOT = issu() != 0;
    IS_BROKER = false;
    // The FIPS command starts the library without the stored setting (initialisation flag 4):
    // a stored "on" that this host cannot enter would otherwise end the process before the
    // administrator could turn it off again.
    const unsigned int initFlags = argc > 1 && std::strcmp(av[1], "setfipsmode") == 0 ? 4U : 0U;
    int initialised = initAtHandle(initFlags) == 0;
    if (initialised)
        IS_BROKER = isBrokerInstalled();

    // Comes after IS_ROOT and IS_BROKER are set, since those two decide whether administration
    // commands are listed.
    init_usage(1);
    init();
    init_category();

    if (argc <= 1) {
        usage(0);
        return 1;
    }
    if (std::strncmp(av[1], "--help", 6) == 0) {
        usage(0);
        return 0;
    }
    const char *word = av[1];
    if (std::strncmp(av[1], "help", 4) == 0) {
        if (argc < 3) {
            usage(0);
            return 1;
        }
        word = av[2];
    }
    auto category = wqnAtCategory.find(word);
    if (category != wqnAtCategory.end()) {
        init_usage(category->second);
        usage(category->second);
        return category->second == kAllCategory ? 0 : 1;
    }
    WqnCommandHandler handler = nullptr;
    // Looks up the first word itself, not the one after help: help bogus finds no command and ends
    // in the usage screen with 1.
    auto found = wqnAtCommands.find(av[1]);
    if (found != wqnAtCommands.end()) {
        handler = found->second;
    } else if ((found = wqnAtHiddenCommands.find(av[1])) != wqnAtHiddenCommands.end()) {
        handler = found->second;
    } else {
        usage(0);
        return 1;
    }
    // Checked only here, so help, category screens and unknown words work without the library.
    if (!initialised) {
        PrintI18NSimpleStringMessage(0xc00000a2, "Error initialising the AT Library", 1);
        return 115;
    }
    if (populateCommandMap(argc, av) != 0)
        return wqnatExitStatus(-1);

    int result = handler(argc, av);

    // A failed termination replaces the handler's result, even a failure, with 116.
    if (at_handle != nullptr && qlnsAtTerminate(at_handle) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a3, 7116, "main", "Error terminating the AT Library",
                                        1);
        return 116;
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return wqnatExitStatus(result);
}

int wqnatFinishOutput(int status)
{
    // The report is flushed while the command runs, so a write error is known from the
    // stream's error flag. The stream stays open: what the library's finalisation may still
    // print must not meet a closed stream.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: standard output could not be written\n", g_at_cli_name);
        if (status == 0)
            return 1;
    }
    return status;
}

int fnshowversion(int, const char **)
{
    std::string usageLine = create_usage_string("showversion");
    if (checkForHelp() == 1) {
        PrintUMIString(7001, "showversion", usageLine, 3);
        return 0;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, "showversion",
                                        "Unrecognized tokens found.", 1);
        PrintUMIString(7001, "showversion", usageLine, 3);
        return 7002;
    }
    std::printf("%s version: %s\n", g_at_cli_name, WQNAT_VERSION);
    return 0;
}

void printHeader(const std::string &title)
{
    std::printf("\n%s\n----------------------\n----------------------\n\n", title.c_str());
}

void printFooter()
{
    std::fputs("\n----------------------\n", stdout);
}
