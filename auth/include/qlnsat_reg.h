/*
 * The configuration functions of the authentication library: a registry-like view of one
 * configuration store (on Unix a configuration file such as "/etc/qx/wqn/QLNSat.conf", with
 * its lock file, the path followed by ".lock").
 *
 * Calling order: _WQNRegOpen; key operations, each key opened with _WQNRegOpenKey or
 * _WQNRegCreateKey below the root key or another open key and closed with _WQNRegCloseKey;
 * then _WQNRegClose, which also gives back keys still open (their handles are then gone).
 * Every change is written to the file by the call that makes it; every read sees what other
 * processes wrote before it.
 *
 * Paths are section names joined by backslashes ("Security\Authentication"), never starting
 * with one. Names and texts cannot hold a line break, value names no double quote (0x6002).
 * Texts and names returned are allocated by the library and freed with qlnsAtFree; an empty
 * text is returned as a null pointer. Results: 0, or a code of qlnsat_errors.h (and 1 or 2
 * where said). Failures leave their error records on the calling thread's error stack.
 *
 * A registry handle may be used by several threads (the store locks itself); its key handles
 * belong to it and must not outlive it.
 */
#ifndef QLNSAT_REG_H
#define QLNSAT_REG_H

#include <stdint.h>

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

typedef void *qlnsat_reg_t;     /* a registry handle (an open configuration store) */
typedef void *qlnsat_reg_key_t; /* a key handle (one section) */

/* The root of the store; it needs no opening or closing. */
#define QLNSAT_REG_ROOT_KEY ((qlnsat_reg_key_t)(intptr_t)-1)

/* Value types reported by _WQNRegEnumerateValues. */
#define QLNSAT_REG_STRING 0
#define QLNSAT_REG_INTEGER 1
#define QLNSAT_REG_BINARY 2
#define QLNSAT_REG_OTHER 3

/* Opens the store on source (type 2: a file; other types name the Windows registry and are
 * files on Unix). 0x6003 unusable path; 1 no memory; 2 the file does not exist, cannot be read
 * or does not parse. */
QLNSAT_API int _WQNRegOpen(const char *source, int type, qlnsat_reg_t *reg);
/* Closes the store; a null handle is ignored; 0. */
QLNSAT_API int _WQNRegClose(qlnsat_reg_t reg);

/* The key of the path below key; missing sections are created (and written) when create is
 * set, else 0x6016. 1 unusable path; 0x6003 no memory. *out is null after a failure. */
QLNSAT_API int _WQNRegOpenKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *path,
                              int create, qlnsat_reg_key_t *out);
/* _WQNRegOpenKey that always creates. */
QLNSAT_API int _WQNRegCreateKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *path,
                                qlnsat_reg_key_t *out);
/* Gives the key back (the root key: nothing to do). A failure is written to the library log. */
QLNSAT_API int _WQNRegCloseKey(qlnsat_reg_t reg, qlnsat_reg_key_t key);
/* Removes the subsection name of key; without recursive, only one without subsections. */
QLNSAT_API int _WQNRegDeleteKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                int recursive);

QLNSAT_API int _WQNRegGetStringValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     char **value);
QLNSAT_API int _WQNRegGetIntegerValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                      int32_t *value);
/* The bytes with one zero byte after them. */
QLNSAT_API int _WQNRegGetBinaryValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     unsigned char **data, int *len);
/* A null text stores an empty one. */
QLNSAT_API int _WQNRegSetStringValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     const char *value);
QLNSAT_API int _WQNRegSetIntegerValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                      int32_t value);
/* At least one byte. */
QLNSAT_API int _WQNRegSetBinaryValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     const unsigned char *data, int len);
QLNSAT_API int _WQNRegDeleteValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name);

/* Index 0 gives the first value (subsection) of key, any other index the next one after the
 * previous call; 0x604F after the last. */
QLNSAT_API int _WQNRegEnumerateValues(qlnsat_reg_t reg, qlnsat_reg_key_t key, int index,
                                      char **name, int *type);
QLNSAT_API int _WQNRegEnumerateSections(qlnsat_reg_t reg, qlnsat_reg_key_t key, int index,
                                        char **name);

QLNSAT_END_DECLS

#endif /* QLNSAT_REG_H */
