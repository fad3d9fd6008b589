/*
 * The configuration store: the library's only way of keeping settings. A tree of named
 * sections addressed by backslash-separated paths ("Security\Authentication\Logging", never
 * starting with a backslash), each holding named values of three types: text, 32-bit integer
 * and bytes. One store object fronts one source (a configuration file on every platform, a
 * registry key on Windows) through a table of back-end operations; every change is written to
 * the source by the operation that makes it.
 *
 * Ownership: the caller allocates the atconfig_t zero-filled, passes it to atconfig_initialize
 * and frees it after atconfig_finalize. Section handles (atconfig_section_t) come from
 * atconfig_get_rootsection, atconfig_get_section and atconfig_traverse_sections and are given
 * back with atconfig_release_section; operations take the address of the caller's handle
 * variable, because the store may re-point it at a newer node for the same path. Binary results
 * are at_alloc blocks the caller frees; text results are written into the caller's at_string_t.
 *
 * Thread safety: every operation holds the store's thread lock (a recursive mutex in the
 * threaded build, a null lock in the single-threaded one) for its duration; processes are
 * serialised by the back end's source lock (the file lock of the file back end). The lock order
 * is thread lock, then source lock. atconfig_lock_config and atconfig_unlock_config take the
 * source lock alone, so that a caller can hold it across several operations.
 *
 * Results: 0 or a 0x6000-family code; failures push error records (library 3, source
 * "atconfig") after the back end's own.
 */
#ifndef ATCONFIG_H
#define ATCONFIG_H

#include <stdint.h>

#include "client/common/at_string.h"
#include "client/utils/qlnsat_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A reference to one section of a store's tree; null when it holds none. */
typedef void *atconfig_section_t;

typedef enum {
    ATCONFIG_VALUE_STRING = 0,
    ATCONFIG_VALUE_INTEGER = 1, /* 32 bits; "dword" in the file */
    ATCONFIG_VALUE_BINARY = 2,
    ATCONFIG_VALUE_OTHER = 3    /* no data of the three types (enumeration only) */
} atconfig_value_type;

enum {
    ATCONFIG_TYPE_REGISTRY = 1,
    ATCONFIG_TYPE_FILE = 2,
    ATCONFIG_TYPE_DATABASE = 3 /* refused */
};

enum {
    ATCONFIG_STATE_NONE = 0,
    ATCONFIG_STATE_READY = 1,
    ATCONFIG_STATE_INITIALIZING = 2
};

typedef struct atconfig_s atconfig_t;

/* The back-end operations, in slot order. Section arguments are addresses of handle
 * variables; a null address means the root where the back end allows it. */
typedef struct atconfig_methods_s {
    int (*initialize)(atconfig_t *c, const at_string_t *source, const at_string_t *lock_name);
    int (*finalize)(atconfig_t *c);
    int (*refresh)(atconfig_t *c);
    int (*commit_changes)(atconfig_t *c, int take_lock);
    int (*merge_configs)(atconfig_t *c);
    int (*is_recursive_keyname)(atconfig_t *c, const at_string_t *name);
    int (*get_rootsection)(atconfig_t *c, atconfig_section_t *out);
    int (*get_section)(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                       int create, atconfig_section_t *out);
    int (*release_section)(atconfig_t *c, atconfig_section_t *section);
    int (*remove_section)(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                          int recursive);
    int (*remove_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name);
    int (*enumerate_sections)(atconfig_t *c, atconfig_section_t *section, int index,
                              at_string_t *name);
    int (*get_string_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                            at_string_t *out);
    int (*get_string_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *subpath, const at_string_t *name,
                                at_string_t *out);
    int (*get_integer_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                             int32_t *out);
    int (*get_integer_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *subpath, const at_string_t *name,
                                 int32_t *out);
    int (*get_binary_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                            unsigned char **data, int *len);
    int (*get_binary_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *subpath, const at_string_t *name,
                                unsigned char **data, int *len);
    int (*set_string_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                            const at_string_t *text);
    int (*set_string_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *subpath, const at_string_t *name,
                                const at_string_t *text);
    int (*set_integer_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                             int32_t value);
    int (*set_integer_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *subpath, const at_string_t *name,
                                 int32_t value);
    int (*set_binary_value)(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                            const unsigned char *data, int len);
    int (*set_binary_value_rec)(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *subpath, const at_string_t *name,
                                const unsigned char *data, int len);
    int (*enumerate_values)(atconfig_t *c, atconfig_section_t *section, int index,
                            at_string_t *name, int *type);
    int (*is_section_key_exists)(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name);
    int (*traverse_sections)(atconfig_t *c, atconfig_section_t *base, const at_string_t *path,
                             int create, atconfig_section_t *out);
    int (*get_source_name)(atconfig_t *c, at_string_t *out);
    int (*lock_config)(atconfig_t *c);
    int (*unlock_config)(atconfig_t *c);
    int (*take_snapshot)(atconfig_t *c);
} atconfig_methods_t;

struct atconfig_s {
    int type;                   /* ATCONFIG_TYPE_*: always ATCONFIG_TYPE_FILE on Unix */
    int state;                  /* ATCONFIG_STATE_* */
    void *store;                /* the back end's own record */
    atconfig_methods_t methods; /* filled by atconfig_get_file_methods / _get_reg_methods */
    void *root;                 /* the root section, set by the back end's initialize */
    qlnsat_lock_t *tlock;       /* serialises the threads that use this object */
};

/* Fills a method table with a back end's operations: 0, or 0x6002 for a null table. */
int atconfig_get_file_methods(atconfig_methods_t *methods);
#ifdef _WIN32
int atconfig_get_reg_methods(atconfig_methods_t *methods);
#endif

/* Opens the source (a file path for the file back end) with its source lock (for the file back
 * end: the lock file's path). 0x6035 when the source cannot be read: the store then stays in
 * the initialising state, refused by the forwarding operations but with working slots (the
 * local configuration bootstrap fills a missing file that way and then marks it ready). */
int atconfig_initialize(atconfig_t *c, const at_string_t *source, const at_string_t *lock_name,
                        int type);
/* Closes the source and frees the tree and the thread lock; also tears down a store left in the
 * initialising state by a failed initialisation. 0x6076 for a store that was never set up. */
int atconfig_finalize(atconfig_t *c);
int atconfig_refresh(atconfig_t *c);
/* Nothing to do (every change is written when made): 0. */
int atconfig_commit_changes(void);
/* Not supported: 0x6001 for two ready stores, else 0x6076. */
int atconfig_merge_configs(atconfig_t *c, atconfig_t *other);
int atconfig_is_recursive_keyname(atconfig_t *c, const at_string_t *name);
int atconfig_get_rootsection(atconfig_t *c, atconfig_section_t *out);
int atconfig_get_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                         int create, atconfig_section_t *out);
int atconfig_release_section(atconfig_t *c, atconfig_section_t *section);
int atconfig_remove_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                            int recursive);
int atconfig_remove_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name);
/* Index 0 starts at the first subsection (value), any other index gives the next one after the
 * previous call on the same section; 0x604F past the last. */
int atconfig_enumerate_sections(atconfig_t *c, atconfig_section_t *section, int index,
                                at_string_t *name);
int atconfig_enumerate_values(atconfig_t *c, atconfig_section_t *section, int index,
                              at_string_t *name, int *type);

/* Typed access by value type: string -> out1 is an at_string_t * receiving a copy; integer ->
 * out1 is an int32_t *; binary -> out1 is an unsigned char ** receiving an at_alloc block (one
 * zero byte after the data) and out2 the length. A missing value gives 0x6016 and leaves the
 * thread's error queue empty; another type gives 0x6002. */
int atconfig_get_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                       int type, void *out1, int *out2);
/* string -> in1 is a const at_string_t *; integer -> in1 carries the number itself
 * (ATCONFIG_DWORD); binary -> in1 the bytes, in2 the length. */
int atconfig_set_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                       int type, const void *in1, int in2);
#define ATCONFIG_DWORD(n) ((const void *)(intptr_t)(int32_t)(n))

/* The same below a sub-path of the section (of the root for a null section address); the
 * setters create missing sections. */
int atconfig_get_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  at_string_t *out);
int atconfig_get_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *subpath, const at_string_t *name,
                                   int32_t *out);
int atconfig_get_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  unsigned char **data, int *len);
int atconfig_set_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  const at_string_t *text);
int atconfig_set_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *subpath, const at_string_t *name,
                                   int32_t value);
int atconfig_set_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  const unsigned char *data, int len);

/* 0 when the named subsection exists, non-zero otherwise. */
int atconfig_is_section_key_exists(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *name);
int atconfig_traverse_sections(atconfig_t *c, atconfig_section_t *base, const at_string_t *path,
                               int create, atconfig_section_t *out);
int atconfig_get_source_name(atconfig_t *c, at_string_t *out);
int atconfig_lock_config(atconfig_t *c);
int atconfig_unlock_config(atconfig_t *c);
int atconfig_take_snapshot(atconfig_t *c);

/* True when the store is ready: it exists, its state is ready, it has a root and slot 0. */
int atconfig_is_initialized(const atconfig_t *c);
/* True when the handle variable holds a section. */
int atconfig_is_valid_section(const atconfig_section_t *section);
/* Nothing to clean up: 0. */
int atconfig_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* ATCONFIG_H */
