// The routines the credential, trust and package commands share: the no-echo line reader and
// the password reader built on it, the two prompt callbacks handed to the library during an
// authentication, the hexadecimal digit and certificate-hash helpers, a digit test, the
// reverse name of a host, the principal-name comparison and the whole-file read and write.
//
// They keep no state beyond one call, except the address buffer of IP2FQDN, and run on the
// tool's only thread. Failures are told by the result; the caller picks the message number.
#ifndef WQNAT_WQNAT_UTIL_H
#define WQNAT_WQNAT_UTIL_H

#include <cstddef>
#include <string>

// Reads one line from standard input with terminal echo off (restored on every way out, a
// signal included); what the caller printed is flushed once echo is off. The number of
// characters stored (the newline is not), or -1 when size - 1 characters came without a
// newline ("Error: Input long" is printed) or when input ended before any character. The
// buffer is NUL-terminated on success.
int get_input(char *buffer, int size);

// The prompt callback of an authentication: shows at most 1024 bytes of the prompt, reads the
// answer without echo. 0 with *answer a malloc'ed copy (null for an empty answer) and
// *answerLength its length; -1 when nothing usable was read (*answerLength -1) or an out
// parameter is null (error 7005 printed).
int auth_clbk(void *context, const char *prompt, int promptLength, char **answer,
              int *answerLength);
// Releases (wiped) one answer produced by auth_clbk.
void free_clbk(void *context, char *answer);

// The value of one hexadecimal digit; callers pass checked digits only.
unsigned char hex2byte(char c);
// The 20 bytes as 40 lower-case hexadecimal digits and a newline, on standard output.
void printRootHash(const unsigned char *hash);
// True when every character is a decimal digit (the empty text included).
bool isInteger(const std::string &text);
// The host's reverse name, whole (a caller that wants the short host cuts it, since a first
// label alone may name several hosts): 0 with name set, -1 when the host does not resolve or
// its address has no name. Not re-entrant.
int IP2FQDN(const char *host, std::string &name);
// True when the parts of a and b before their first '@' are equal byte for byte.
bool normalized_compare(const std::string &a, const std::string &b);

// The data as the whole file, owner-only, through the tree's atomic writer: a new file beside
// it, flushed and renamed over the name, so that a link standing there is replaced and never
// followed, and a failure leaves what stood there. 0, or -1 after "Error Opening File:" (no
// file could be made beside it) or "Failed to write to file : ", each with the path.
int writeToFile(const char *path, const char *data, size_t length);
// The whole regular file in a malloc'ed buffer with a NUL after it, its size without the NUL:
// 0, or -1 after a message (nothing to free then). Anything but a regular file (a FIFO, a
// device, a directory) is refused without waiting for a writer.
int readFromFile(const char *path, char **data, size_t *length);

// The prompt (when not empty), then a line read as get_input reads it. A new[] copy that the
// caller wipes and releases with delete[], or null when nothing could be read.
char *readPassword(const char *prompt);

#endif  // WQNAT_WQNAT_UTIL_H
