/*
 * The configuration file back end, inside the module: the tree of sections and values
 * (atconfig_file_tree.c), the text format (atconfig_file_text.c) and the store's slots with its
 * loading, reloading and commits (atconfig_file.c).
 *
 * The tree is owned by the store; every section holds a reference count: 1 for the tree while
 * the section is in it, 1 more for each handle. A section taken out of the tree lives on,
 * detached, until its last handle is given back. Each section indexes its values and its
 * subsections by name (exact case) beside the lists that keep their order. Nothing here locks:
 * the store's thread lock covers every call.
 */
#ifndef ATCONFIG_FILE_H
#define ATCONFIG_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/osd/at_os_thread_types.h"
#include "client/utils/qlnsat_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What sections and values share for their index: the name first. */
typedef struct atcf_named_s {
    at_string_t name;
    unsigned int hash;
    struct atcf_named_s *hnext;
} atcf_named_t;

typedef struct atcf_index_s {
    atcf_named_t **buckets; /* a power of two of them, or none while empty */
    unsigned int nbuckets;
    unsigned int count;
} atcf_index_t;

typedef struct atconfig_file_key_s atconfig_file_key_t;
typedef struct atconfig_file_section_s atconfig_file_section_t;

/* One value. Types: 0 string, 1 integer, 2 binary, 3 created but not yet set. */
struct atconfig_file_key_s {
    atcf_named_t named;
    int type;
    at_string_t text;     /* type 0 */
    uint32_t dword;       /* type 1 */
    unsigned char *bytes; /* type 2, with len */
    int len;
    atconfig_file_key_t *prev;
    atconfig_file_key_t *next;
    int seen; /* marks of a reload's merge */
};

struct atconfig_file_section_s {
    atcf_named_t named; /* the root's name is "\" */
    at_string_t path;   /* the root's path is "\"; a child of the root has its name */
    int refs;
    atconfig_file_key_t *values;
    atconfig_file_key_t *value_cursor; /* next value an enumeration gives */
    atconfig_file_section_t *subsections;
    atconfig_file_section_t *prev;
    atconfig_file_section_t *next;
    atconfig_file_section_t *sub_cursor; /* next subsection an enumeration gives */
    atconfig_file_section_t *parent;     /* null for the root and a detached section */
    atconfig_file_key_t *last_value;
    atconfig_file_section_t *last_sub;
    atcf_index_t value_index;
    atcf_index_t sub_index;
    int seen;
};

/* The store record of the file back end. */
typedef struct atconfig_file_store_s {
    at_string_t source;     /* the configuration file */
    int64_t mtime_sec;      /* modification time last seen */
    int32_t mtime_nsec;
    qlnsat_lock_t *flock;   /* the source lock: a file lock on the lock file */
    struct atcf_proc_lock_s *proc_lock; /* the lock file's lock among this process's stores */
    uint64_t ino;           /* identity of the file last seen: every commit makes a new one */
    uint64_t dev;
    int unread;             /* the last load failed to read the file: nothing may be written */
    int swept;              /* leftover temporary files were removed by this store */
    char *recovery;         /* the recovery copy refreshed after each commit, or null */
    /* The source lock is the process's: the first of nested holders takes the file lock and the
     * last releases it, so that atconfig_lock_config spans the operations inside it. */
    at_os_mutex_t hold_mutex;
    int holds;
    int hold_write;
} atconfig_file_store_t;

/* Makes every later successful commit of the file store refresh the copy named by the file
 * name followed by suffix (the last known good copy the profile bootstrap recovers from),
 * through the atomic writer with the file's mode. 0, 0x6002 (not a file store), 0x6003. */
int atconfig_file_keep_recovery_copy(atconfig_t *c, const char *suffix);

/* Tree (atconfig_file_tree.c). Functions that allocate return 0 or 0x6003. */

/* The string becomes a copy of exactly len bytes (NULs included) with a NUL after them; its
 * old text is freed. */
int atcf_string_set(at_string_t *s, const char *bytes, int len);

atconfig_file_section_t *atcf_root_new(void);
/* A new section named name (len bytes) whose path follows parent's; refs 1; not linked. */
atconfig_file_section_t *atcf_section_new(const atconfig_file_section_t *parent, const char *name,
                                          int len);
void atcf_section_ref(atconfig_file_section_t *s);
/* Drops one reference; the last frees the section with its values (it has no subsections
 * then: they were removed before it). */
void atcf_section_unref(atconfig_file_section_t *s);
atconfig_file_section_t *atcf_find_child(const atconfig_file_section_t *s, const char *name,
                                         int len);
/* Appends a new or detached section (whose subtree comes along). */
int atcf_add_child(atconfig_file_section_t *s, atconfig_file_section_t *child);
/* Takes a section and its whole subtree out of the tree; each loses the tree's reference. */
void atcf_section_remove(atconfig_file_section_t *s);
/* Removes every subsection of the root and drops the tree's reference to the root. */
void atcf_tree_free(atconfig_file_section_t *root);

atconfig_file_key_t *atcf_find_value(const atconfig_file_section_t *s, const char *name, int len);
/* The named value, created at the end of the list with type 3 when missing. */
int atcf_find_or_add_value(atconfig_file_section_t *s, const char *name, int len,
                           atconfig_file_key_t **out);
void atcf_remove_value(atconfig_file_section_t *s, atconfig_file_key_t *v);
/* Frees the value's data and gives it type 3. */
void atcf_value_clear(atconfig_file_key_t *v);
/* The value takes over the other's data and type; the other is left without data. */
void atcf_value_take(atconfig_file_key_t *v, atconfig_file_key_t *from);

/* Path resolution from start: names split at backslashes, one name looked up (and, with
 * create, appended) at a time. A leading backslash: 0x6002; a trailing one is ignored; two in a
 * row make the rest, from the second, one name; an empty path gives *out null and 0; a missing
 * name without create: 0x6016. *created (may be null) tells whether a section was made. No
 * records are pushed. */
#define ATCF_ERR_LEADING_BACKSLASH "Subsection search can't be started with /"
int atcf_resolve(atconfig_file_section_t *start, const char *path, int len, int create,
                 atconfig_file_section_t **out, int *created);

/* Makes the tree hold what the tree read from the file holds, keeping every node that stays
 * (handles refer to them) and moving new ones over from the read tree. Without full, only adds
 * and overwrites (what a reload that failed half-way had read). */
void atcf_merge(atconfig_file_section_t *live, atconfig_file_section_t *read, int full);

/* Text format (atconfig_file_text.c). */

/* Applies the lines of a file's text to the tree below root. 0, or 0x6002 with a record
 * ("Invalid section reference", a path that starts with a backslash), or 0x6003. Lines are read
 * whole, whatever their length. */
int atcf_parse(atconfig_file_section_t *root, const char *text, size_t len);
/* The file text of the tree below root in a new at_alloc block (*len bytes, a NUL after
 * them). 0 or 0x6003. */
int atcf_format(const atconfig_file_section_t *root, char **text, size_t *len);
/* What the format cannot carry: a line break in any name or text (it would start a line of its
 * own at the next load) and a double quote in a value name (it would end the name). 0, or
 * 0x6002 with a record. */
int atcf_check_section_name(const char *name, int len);
int atcf_check_value_name(const char *name, int len);
int atcf_check_text(const char *text, int len);
/* Prints "[path] : refs" for the section and every section below it, in pre-order, to standard
 * output: a diagnostic. */
void atcf_dump_tree(const atconfig_file_section_t *s);

#ifdef __cplusplus
}
#endif

#endif /* ATCONFIG_FILE_H */
