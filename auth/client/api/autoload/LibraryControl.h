/*
 * The loader library (libqlnsat4L_t.so, single-threaded libqlnsat4L.so): opens the
 * authentication library on command and counts the loads it hands out, so that every part of
 * a process shares one open copy. Its one export is qlnsatLibraryControl; the loader interface
 * finds it by name after opening the loader library, which stays open for the life of the
 * process.
 *
 * Commands, compared exactly and in this order:
 *   "Load"                 open the authentication library (or hand out its handle again) and
 *                          count one load
 *   "<any>|home[|libpath]" the same, with the home directory (whose "lib" holds the library)
 *                          and the library directory to search; the second bar of the caller's
 *                          text is overwritten with a terminating zero
 *   "LoadAdmin"            open the administration library; not counted
 *   "Unload"               drop one load; the last one closes both libraries (handle is only
 *                          tested for null there)
 * Answers 0, or 0x6001 (unknown command, nothing to unload), 0x6002 (last unload with a null
 * handle address), 0x6003, 0x6016 (cannot be found or opened). After a failure the caller's
 * handle variable is untouched. Commands of all threads are serialised (threaded build).
 */
#ifndef QLNSAT_LIBRARYCONTROL_H
#define QLNSAT_LIBRARYCONTROL_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

QLNSAT_API int qlnsatLibraryControl(char *command, void **handle);

typedef int (*qlnsatLibraryControl_fn)(char *command, void **handle);

#define QLNSAT_LIBRARY_CONTROL_NAME "qlnsatLibraryControl"

QLNSAT_END_DECLS

#endif /* QLNSAT_LIBRARYCONTROL_H */
