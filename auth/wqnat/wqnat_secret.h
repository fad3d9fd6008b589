// Handling of the secrets typed on a command line: the option map's copy is cleared when a
// secret is taken out of it, the typed text is blanked in the argument vector so that the
// process list no longer shows it, the user is warned once, and copies are wiped before they go.
#ifndef WQNAT_WQNAT_SECRET_H
#define WQNAT_WQNAT_SECRET_H

#include <cstddef>
#include <string>

// Clears a text that held a secret before it is released.
void wipeSecret(std::string &text);

// Blanks, in the argument vector, the value typed after one of the options (a null-terminated
// list), or when part is given that part of it starting at offset at.
void blankArgument(int argc, const char **argv, const char *const *options,
                   const std::string &value, const std::string &part = "", size_t at = 0);

// consumeOptionalCommandOption for an option whose value is secret: the option map's own copy
// is cleared before the map lets it go.
int consumeSecretOption(const std::string &name, std::string &value);

// The warning that a password given on the command line can be seen by others, on standard
// error.
void warnPasswordOnCommandLine();

#endif  // WQNAT_WQNAT_SECRET_H
