// The TLS session cache commands of wqnat: show and change the cache's settings, delete the
// expired sessions of the on-disk store, remove the cache.
#ifndef WQNAT_WQNAT_SCACHE_H
#define WQNAT_WQNAT_SCACHE_H

#include <cstdio>
#include <string>

int fnshowscacheparams(int argc, const char **argv);
int fnsetscacheparams(int argc, const char **argv);
int fndeleteexpiredsessions(int argc, const char **argv);
int fnremovescache(int argc, const char **argv);

// Error 7002 under the header for options no handler took (the catalog text, else defaultText),
// then the usage as a plain line; 7002, the handler's result.
int reportUnrecognisedTokens(const std::string &header, const std::string &usage,
                             const std::string &defaultText = "Unrecognized tokens found");

// One answer word from in: blanks before it skipped, the word ends at a blank or the end of
// input. At most 1022 characters are kept (the rest of a longer word is read and dropped);
// false when the input ended before any word.
bool readAnswerWord(std::FILE *in, std::string &word);

#endif  // WQNAT_WQNAT_SCACHE_H
