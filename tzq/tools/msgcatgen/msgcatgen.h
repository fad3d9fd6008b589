// The message source compiler: one source (".smc", UTF-16, or UTF-8 with -ascii) into one
// binary message catalog beside it. The first pass checks the ids and lays out the ranges, the
// catalog's header and tables are written, the second pass writes the texts with their
// escapes resolved. Every message goes through the default output handle (i18nio.h).
#pragma once

#include <string>

// Exit statuses besides 0 and 15 (command line and help).
enum : int {
  MSGCATGEN_EBADHEADER = 18,  // invalid header, or category too large
  MSGCATGEN_EEMPTY = 24,      // no message in the source
  MSGCATGEN_EFAIL = -1        // every other failure
};

// The whole run over the command line (program name first). Status as above.
int msgcatgen_run(int argc, char** argv);
// The last line of a run: "BMC file created", or "Unable to create BMC file" with the status
// (none for 15).
void msgcatgen_final_message(int status);

// Compiles `source` into `catalog`; messages name the source `shown`. On any failure after the
// header was taken no catalog is left at `catalog`.
int smc_compile(const std::string& source, const std::string& catalog, const std::string& shown,
                bool verbose);

// Writes `source` (UTF-8 or ASCII text) as a UTF-16 source to a new file: `base` followed by
// `stamp` and ".tmp", or a counter before ".tmp" when that name is in use. 0 with the copy's
// name in `*copy`; -1 when a file cannot be opened (10023 printed, nothing made) or a line
// does not convert (the copy is made whole).
int smc_ascii_to_utf16(const std::string& source, const std::string& base,
                       const std::string& stamp, std::string* copy);

namespace msgcatgen {
// The usage block, after `format` (when given) as an ERROR line. 0.
int print_usage(int category, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace msgcatgen
