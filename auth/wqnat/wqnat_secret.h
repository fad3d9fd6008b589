// Handling of the secrets a command line may carry (passwords): the option map's copy is
// cleared when it is read, the value typed is blanked in the process's argument vector, a
// warning tells the user that the command line can be seen by others, and every copy is wiped
// before it is released. Single-threaded, as the tool is.
#ifndef WQNAT_WQNAT_SECRET_H
#define WQNAT_WQNAT_SECRET_H

#include <cstddef>
#include <string>

// Clears a text that held a secret and empties it.
void wipe(std::string &text);
// Blanks, in the argument vector (from position 2), the value typed after one of the options
// (a null-terminated list) or, when part is given, that part of it starting at byte at, so
// that the process's command line no longer shows it.
void blankArgument(int argc, const char **argv, const char *const *options,
                   const std::string &value, const std::string &part = "", size_t at = 0);
// consumeOptionalCommandOption for an option whose value is secret: the option map's own copy
// is cleared before the map lets it go.
int consumeSecretOption(const std::string &name, std::string &value);
// On standard error: a password given on the command line can be seen by other users.
void warnPasswordOnCommandLine();

#endif  // WQNAT_WQNAT_SECRET_H
