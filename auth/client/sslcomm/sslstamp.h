/*
 * Identity texts of files and directories, for the TLS layer's caches of what it read from
 * them: a file's inode, size, modification time and mode, so that a file replaced, rewritten,
 * added to or removed from a directory gives another text. Two texts compare equal only when
 * every file they name is unchanged; the same files seen through another mount of their file
 * system (another device number) compare equal too.
 */
#ifndef SSLSTAMP_H
#define SSLSTAMP_H

#include <string>

namespace sslstamp {

/* A labelled value (the label and the value's length come first, so no two values run into
 * each other). */
void add(std::string *stamp, const char *label, const std::string &value);
/* The file at path, links followed, or that it is missing. */
void file(std::string *stamp, const std::string &path);
/* The directory itself (an entry added, removed or renamed changes it), and with entries also
 * every entry in it, links followed, in name order. */
void dir(std::string *stamp, const std::string &path, bool entries);

}  // namespace sslstamp

#endif /* SSLSTAMP_H */
