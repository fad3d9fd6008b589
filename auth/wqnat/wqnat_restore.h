// The broker restore of wqnat and the small path utilities it shares with other commands.
#ifndef WQNAT_WQNAT_RESTORE_H
#define WQNAT_WQNAT_RESTORE_H

// A malloc'ed absolute form of path: a path starting with "/" is copied unchanged, any other
// gets the current working directory and "/" in front. Null for a null or empty path, or when
// the working directory cannot be read. The caller frees the result.
char *get_absolute_path(const char *path);

// mode 1: path can be opened as a directory; mode 0: path can be opened for reading as a file;
// any other mode: its status can be read and it is a regular file (regular) or a directory
// (!regular). False for a null path.
bool fileOrDirExist(const char *path, bool regular, int mode);

#endif  // WQNAT_WQNAT_RESTORE_H
