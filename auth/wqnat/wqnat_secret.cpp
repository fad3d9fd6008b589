// Secrets typed on a command line: wiping, blanking in the argument vector, the warning.
#include "wqnat_secret.h"

#include <cstdio>
#include <cstring>

#include "wqnclicommon.h"

void wipeSecret(std::string &text)
{
    // clear alone would leave the characters in the buffer; explicit_bzero is a write the compiler
    // may not drop, and it has to run while size still tells the length.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

void blankArgument(int argc, const char **argv, const char *const *options,
                   const std::string &value, const std::string &part, size_t at)
{
    for (int i = 2; i + 1 < argc; i++) {
        bool option = false;
        for (const char *const *o = options; *o != nullptr; o++)
            option = option || std::strcmp(argv[i], *o) == 0;
        if (!option || value != argv[i + 1])
            continue;
        // Overwriting in place keeps the length and the terminator. A part that would reach past
        // the typed text is left alone.
        char *text = const_cast<char *>(argv[i + 1]);
        if (part.empty())
            std::memset(text, 'x', std::strlen(text));
        else if (at + part.size() <= std::strlen(text))
            std::memset(text + at, 'x', part.size());
    }
}

int consumeSecretOption(const std::string &name, std::string &value)
{
    std::string secret;
    auto it = commandMap.find(name);
    if (it != commandMap.end() && !it->second.empty()) {
        secret = it->second;
        // The map's entry is zeroed but keeps its length, so it is still there for
        // consumeOptionalCommandOption to find. What that hands over is then zeros, which the swap
        // exchanges for the saved secret before the wipe.
        explicit_bzero(it->second.data(), it->second.size());
    }
    int rc = consumeOptionalCommandOption(name, value);
    if (rc == 0)
        value.swap(secret);
    wipeSecret(secret);
    return rc;
}

void warnPasswordOnCommandLine()
{
    // Keeps the warning behind the output already printed when both streams go to the same place.
    std::fflush(stdout);
    std::fputs("Warning: a password given on the command line can be seen by other users; leave "
               "it out to be asked for it.\n",
               stderr);
    std::fflush(stderr);
}
