// The broker restore of wqnat and the small path utilities it shares with other commands.
//
// restorebroker copies a snapshot of the broker's configuration and stores back: the profile's
// local configuration file, the authentication sources of the authentication and the root
// broker, the system trust directory and the credential store. Everything is read and every
// destination checked for its kind before anything is written; every file then goes into place
// through the atomic writer, the configuration last, and a failed step undoes the ones before
// it. A snapshot below a directory other users may write is refused.
#ifndef WQNAT_WQNAT_RESTORE_H
#define WQNAT_WQNAT_RESTORE_H

#include <string>

int fnrestorebroker(int argc, const char **argv);

// The restore from the snapshot directory (null: the configured one, else
// "/var/QLNSatSnapShot"). 0; -1 after a message on standard output (nothing written when it
// comes before the copies); 1 after an "Error: ..." report of a file that could not be read
// or written on standard error.
int qlnsAtRestoreBroker(const char *snapshot);

// One text value of a configuration file: 0 with out set ("" for an empty text), or -1 after
// the line "Error[Q-18-9000]: Error in reading registry" (a missing section) or the same line
// with a full stop (a missing value).
int ReadRegistry(const std::string &keyPath, const std::string &name, const std::string &file,
                 std::string &out);

// A malloc'ed absolute form of path: a path starting with "/" is copied unchanged, any other
// gets the current working directory and "/" in front. Null for a null or empty path, or when
// the working directory cannot be read. The caller frees the result.
char *get_absolute_path(const char *path);

// mode 1: path can be opened as a directory; mode 0: path can be opened for reading as a file;
// any other mode: its status can be read and it is a regular file (regular) or a directory
// (!regular). False for a null path.
bool fileOrDirExist(const char *path, bool regular, int mode);

#endif  // WQNAT_WQNAT_RESTORE_H
