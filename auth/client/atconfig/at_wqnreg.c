/* Gives outside callers C functions to open a configuration store, open keys in it, and read,
   write, list and delete what lies below them. A caller starts with _WQNRegOpen, gets keys from
   open_key or uses the root key, and ends with _WQNRegClose, after which its keys are gone too.
   Calls on a name or an index run between call_begin and call_end, which hold the mapped section
   and the copied name for just that long. Failures travel as nonzero codes, and those found here
   are also put on the error stack, which the entry points clear when they start. */
#define AT_ERR_SOURCE "at_wqnreg"
/*
 * The exported configuration functions (_WQNReg...): a key-handle interface on the
 * configuration store for programs outside the library. Each converts its texts into counted
 * strings, maps the key, calls one store operation and converts the result back; the store
 * does all locking.
 *
 * A registry handle is the store object itself. A key is a small cell holding one section
 * handle (the store may re-point it), chained behind the store's block so that _WQNRegClose
 * finds, gives back and frees the keys a caller left open.
 */
#include "qlnsat_reg.h"

#include <string.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

/* Function numbers for the error records; calls without one here record 0. FN_ENUMVALUES and
   FN_ENUMSECTIONS also steer enumerate, so they must stay different. */
enum {
    FN_OPEN = 1,
    FN_OPENKEY = 3,
    FN_CLOSEKEY = 4,
    FN_CREATEKEY = 5,
    FN_GETVALUE = 7,
    FN_ENUMSECTIONS = 12,
    FN_ENUMVALUES = 13
};

#define RECORD(fn, code, text) AT_ERR_PUT(AT_LIB_API, (fn), (code), (text))

typedef struct wqnreg_key_s {
    /* Handed to the store by address, not as a copy, so that a handle the store re-points is seen
       by the next call on this key. */
    atconfig_section_t section;
} wqnreg_key_t;

/* A caller's text as a counted string; a null text cannot be used. */
static int copy_name(at_string_t *s, const char *text)
{
    /* Cleared before the first return, because _WQNRegOpen finalises the string even when this
       function has failed. */
    s->str = NULL;
    s->len = 0;
    if (text == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return at_strinit(s, text);
}

/* The code is the caller's choice and hides the one from copy_name: a null path is recorded as 1
   by _WQNRegOpenKey but as QLNSAT_ERR_NOMEM by _WQNRegCreateKey. */
static int name_failed(int fn, int code)
{
    return RECORD(fn, code, "Unable to copy name");
}

/* A NUL-terminated copy for the caller, freed with qlnsAtFree. */
static char *give_text(const at_string_t *s)
{
    /* One byte more than the counted text: 5 characters take 6 bytes, with the terminator at t[5].
       An empty text skips the memcpy, as its str may be null, and still gives an allocated empty
       string. */
    char *t = at_alloc(s->len + 1);

    if (t != NULL) {
        if (s->len > 0)
            memcpy(t, s->str, (size_t)s->len);
        t[s->len] = '\0';
    }
    return t;
}

/* The section handle of a key: the root key borrows a root handle for the call (given back by
 * unmap_key). */
static int map_key(atconfig_t *c, qlnsat_reg_key_t key, atconfig_section_t *borrowed,
                   atconfig_section_t **section)
{
    *borrowed = NULL;
    *section = NULL;
    /* For the root key *section points at the caller's own borrowed variable, so it is valid only
       while that variable lives and until unmap_key. */
    if (key == QLNSAT_REG_ROOT_KEY) {
        int rc = atconfig_get_rootsection(c, borrowed);
        if (rc == 0)
            *section = borrowed;
        return rc;
    }
    if (key == NULL)
        return RECORD(0, QLNSAT_ERR_INVALIDARG, "Invalid key");
    *section = &((wqnreg_key_t *)key)->section;
    return 0;
}

/* For an ordinary key borrowed is null and nothing is released: that section stays held until the
   key is closed. */
static void unmap_key(atconfig_t *c, atconfig_section_t *borrowed)
{
    if (*borrowed != NULL)
        atconfig_release_section(c, borrowed);
}

static int bad_registry(int fn, qlnsat_reg_t reg)
{
    return reg == NULL ? RECORD(fn, QLNSAT_ERR_INVALIDARG, "Invalid registry handle") : 0;
}

QLNSAT_API int _WQNRegOpen(const char *source, int type, qlnsat_reg_t *reg)
{
    at_string_t src, lock = {NULL, 0};
    atconfig_t *c;
    int rc;

    at_err_clear();
    if (reg == NULL)
        return RECORD(FN_OPEN, QLNSAT_ERR_INVALIDARG, "Invalid registry buffer");
    *reg = NULL;
    if (source == NULL || *source == '\0')
        return RECORD(FN_OPEN, QLNSAT_ERR_INVALIDARG, "Invalid configuration file name");
    /* The lock name is the source name with a suffix: "conf" gives "conf.lock". lock starts out
       empty because the cleanup below reaches it even when the first copy fails and the rest of
       the condition is skipped. */
    if (copy_name(&src, source) != 0 || at_strinit(&lock, source) != 0 ||
        at_strcats(&lock, ".lock") != 0) {
        at_strfini(&src);
        at_strfini(&lock);
        return name_failed(FN_OPEN, QLNSAT_ERR_NOMEM);
    }
    c = at_calloc(sizeof *c, NULL);
    if (c == NULL) {
        rc = RECORD(FN_OPEN, 1, "Unable to allocate memory for registry data");
    } else {
        /* Any type other than ATCONFIG_TYPE_FILE opens the store as a registry. */
        rc = atconfig_initialize(c, &src, &lock,
                                 type == ATCONFIG_TYPE_FILE ? ATCONFIG_TYPE_FILE
                                                            : ATCONFIG_TYPE_REGISTRY);
        /* The store's own code is replaced by 2, which sets this failure apart from the 1 for a
           failed allocation. The store is finalised before its memory is freed, and *reg stays
           null. */
        if (rc != 0) {
            rc = RECORD(FN_OPEN, 2, "Unable to initialize system key registry");
            atconfig_finalize(c);
            at_free(c);
        } else {
            *reg = c;
        }
    }
    at_strfini(&src);
    at_strfini(&lock);
    return rc;
}

QLNSAT_API int _WQNRegClose(qlnsat_reg_t reg)
{
    atconfig_t *c = reg;
    at_alloc_blk_t *blk;

    at_err_clear();
    if (c == NULL)
        return 0;
    /* Keys left open: their sections go back to the store before it goes, and their cells,
     * chained behind the store, go with it. */
    if (c->tlock != NULL)
        QLNSAT_WLOCK(c->tlock);
    /* Every block chained behind the store is taken for a key cell, so nothing else may ever be
       linked there. The loop gives back sections only and frees no cell, which keeps pblkNext
       valid for the next step. */
    for (blk = at_alloc_blk_of(c)->pblkNext; blk != NULL; blk = blk->pblkNext) {
        wqnreg_key_t *k = at_alloc_mem_of(blk);
        if (k->section != NULL)
            atconfig_release_section(c, &k->section);
    }
    /* Released before the store that holds the lock is finalised. */
    if (c->tlock != NULL)
        QLNSAT_RELEASE(c->tlock);
    atconfig_finalize(c);
    at_free(c);
    /* Closing reports success whatever happened, so errors recorded on the way are dropped as
       well. */
    at_err_clear();
    return 0;
}

/* Open and create: a new cell behind the store for the section at the path. */
static int open_key(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *path, int create,
                    qlnsat_reg_key_t *out, int fn, int copy_code, int use_traverse)
{
    atconfig_t *c = reg;
    atconfig_section_t borrowed, *base;
    at_string_t p;
    wqnreg_key_t *k;
    int rc;

    at_err_clear();
    if (out == NULL)
        return RECORD(fn, QLNSAT_ERR_INVALIDARG, "Invalid key buffer");
    *out = NULL;
    rc = bad_registry(fn, reg);
    if (rc != 0)
        return rc;
    if (copy_name(&p, path) != 0)
        return name_failed(fn, copy_code);
    /* The cell is allocated before the section is looked up, so that running out of memory here
       leaves no section to give back. */
    k = at_calloc(sizeof *k, NULL);
    if (k == NULL) {
        at_strfini(&p);
        return RECORD(fn, QLNSAT_ERR_NOMEM, use_traverse ? "Unable to allocate memory for reg key"
                                                         : "Unable to allocate memory for key");
    }
    rc = map_key(c, key, &borrowed, &base);
    if (rc == 0) {
        /* create reaches the store only through atconfig_traverse_sections; the other call is
           given a fixed 1. The store writes the handle straight into the new cell. */
        rc = use_traverse ? atconfig_traverse_sections(c, base, &p, create, &k->section)
                          : atconfig_get_section(c, base, &p, 1, &k->section);
        /* The borrowed root goes back whether or not the lookup worked; the new key holds only its
           own section. */
        unmap_key(c, &borrowed);
    }
    at_strfini(&p);
    if (rc != 0) {
        /* The cell is not chained yet, so it can be freed without the store's lock. */
        at_free(k);
        return RECORD(fn, rc,
                      use_traverse ? "Failed traverse sections" : "Failed to get key section");
    }
    /* Threads opening or closing keys change the same chain, hence the write lock. Linking waits
       until the section is in place, so _WQNRegClose finds no cell of a failed open. */
    QLNSAT_WLOCK(c->tlock);
    at_link_memory(c, k);
    QLNSAT_RELEASE(c->tlock);
    *out = k;
    return 0;
}

QLNSAT_API int _WQNRegOpenKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *path,
                              int create, qlnsat_reg_key_t *out)
{
    return open_key(reg, key, path, create, out, FN_OPENKEY, 1, 1);
}

QLNSAT_API int _WQNRegCreateKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *path,
                                qlnsat_reg_key_t *out)
{
    return open_key(reg, key, path, 1, out, FN_CREATEKEY, QLNSAT_ERR_NOMEM, 0);
}

QLNSAT_API int _WQNRegCloseKey(qlnsat_reg_t reg, qlnsat_reg_key_t key)
{
    atconfig_t *c = reg;
    wqnreg_key_t *k = key;
    int rc;

    at_err_clear();
    /* Tested before the registry handle, so closing the root key succeeds even with a null reg. */
    if (key == QLNSAT_REG_ROOT_KEY)
        return 0; /* never opened: nothing to give back */
    rc = bad_registry(FN_CLOSEKEY, reg);
    if (rc == 0 && k == NULL)
        rc = RECORD(FN_CLOSEKEY, QLNSAT_ERR_INVALIDARG, "Invalid key");
    /* The section goes back first, while its cell still exists. If that fails the cell stays
       chained and allocated, and _WQNRegClose takes care of it later. */
    if (rc == 0)
        rc = atconfig_release_section(c, &k->section);
    if (rc != 0) {
        RECORD(FN_CLOSEKEY, rc, "_WQNRegCloseKey");
        utils_report_sslerr1(1);
        return rc;
    }
    /* The cell leaves the store's chain here, under the same lock that open_key takes to link it.
       The caller's key is dead from now on. */
    QLNSAT_WLOCK(c->tlock);
    at_free(k);
    QLNSAT_RELEASE(c->tlock);
    return 0;
}

/* The common frame of the calls on one name of a key: the error stack is cleared, the name
 * copied (none for the enumerations) and the key mapped. */
typedef struct {
    atconfig_t *c;
    atconfig_section_t borrowed;
    /* May point at borrowed in this same struct, so a call_t must not be copied or moved between
       call_begin and call_end. */
    atconfig_section_t *section;
    at_string_t name;
} call_t;

/* After 0 the caller owes exactly one call_end. After any other result it must return without one,
   since nothing is left held. */
static int call_begin(call_t *k, qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                      int wants_name, int fn)
{
    int rc;

    at_err_clear();
    k->c = reg;
    k->borrowed = NULL;
    k->name.str = NULL;
    k->name.len = 0;
    /* Comes before the registry check, so a call with both a null name and a null reg is reported
       as a failed copy, with QLNSAT_ERR_NOMEM. */
    if (wants_name && name == NULL)
        return name_failed(fn, QLNSAT_ERR_NOMEM);
    rc = bad_registry(fn, reg);
    if (rc != 0)
        return rc;
    if (wants_name && copy_name(&k->name, name) != 0)
        return name_failed(fn, QLNSAT_ERR_NOMEM);
    rc = map_key(k->c, key, &k->borrowed, &k->section);
    if (rc != 0)
        at_strfini(&k->name);
    return rc;
}

/* Passes rc through, so a store call can be written as its argument: C evaluates the argument
   first, while the section and the name are still held, and only then is the body run. */
static int call_end(call_t *k, int rc)
{
    unmap_key(k->c, &k->borrowed);
    at_strfini(&k->name);
    return rc;
}

/* A failure of the store operation is returned as it came, with no record added here, unlike in
   the string and binary reads. The integer read, the writes and _WQNRegDeleteValue do the same. */
QLNSAT_API int _WQNRegDeleteKey(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                int recursive)
{
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);
    return rc != 0 ? rc
                   : call_end(&k, atconfig_remove_section(k.c, k.section, &k.name, recursive));
}

QLNSAT_API int _WQNRegGetStringValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     char **value)
{
    at_string_t text = {NULL, 0};
    call_t k;
    int rc;

    at_err_clear();
    if (value == NULL)
        return RECORD(FN_GETVALUE, QLNSAT_ERR_INVALIDARG, "Invalid value buffer");
    *value = NULL;
    rc = call_begin(&k, reg, key, name, 1, FN_GETVALUE);
    if (rc != 0)
        return rc;
    rc = atconfig_get_value(k.c, k.section, &k.name, ATCONFIG_VALUE_STRING, &text, NULL);
    /* An empty value gives 0 with *value left null, so callers must test the pointer before using
       the text. */
    if (rc == 0 && text.len > 0) {
        *value = give_text(&text);
        if (*value == NULL)
            rc = QLNSAT_ERR_NOMEM;
    }
    at_strfini(&text);
    if (rc != 0)
        RECORD(FN_GETVALUE, rc, "Failed to get string value");
    return call_end(&k, rc);
}

QLNSAT_API int _WQNRegGetIntegerValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                      int32_t *value)
{
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);
    return rc != 0 ? rc
                   : call_end(&k, atconfig_get_value(k.c, k.section, &k.name,
                                                     ATCONFIG_VALUE_INTEGER, value, NULL));
}

QLNSAT_API int _WQNRegGetBinaryValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     unsigned char **data, int *len)
{
    call_t k;
    int rc;

    at_err_clear();
    if (data == NULL || len == NULL)
        return RECORD(FN_GETVALUE, QLNSAT_ERR_INVALIDARG, "Invalid value buffer");
    *data = NULL;
    *len = 0;
    rc = call_begin(&k, reg, key, name, 1, FN_GETVALUE);
    if (rc != 0)
        return rc;
    /* The store fills data and len directly; there is no second copy as there is for a string. */
    rc = atconfig_get_value(k.c, k.section, &k.name, ATCONFIG_VALUE_BINARY, data, len);
    if (rc != 0)
        RECORD(FN_GETVALUE, rc, "Failed to get binary value");
    return call_end(&k, rc);
}

QLNSAT_API int _WQNRegSetStringValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     const char *value)
{
    at_string_t text = {NULL, 0};
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);

    if (rc != 0)
        return rc;
    /* A null text is the empty text a read of an empty value gives. */
    if (at_strinit(&text, value != NULL ? value : "") != 0)
        return call_end(&k, name_failed(0, QLNSAT_ERR_NOMEM));
    /* The 0 stands where a binary value passes its length; a string carries its length in text. */
    rc = atconfig_set_value(k.c, k.section, &k.name, ATCONFIG_VALUE_STRING, &text, 0);
    at_strfini(&text);
    return call_end(&k, rc);
}

QLNSAT_API int _WQNRegSetIntegerValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                      int32_t value)
{
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);
    /* The parameter that takes a pointer for strings and binary data carries the number itself
       here, by way of ATCONFIG_DWORD. */
    return rc != 0 ? rc
                   : call_end(&k, atconfig_set_value(k.c, k.section, &k.name,
                                                     ATCONFIG_VALUE_INTEGER,
                                                     ATCONFIG_DWORD(value), 0));
}

QLNSAT_API int _WQNRegSetBinaryValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name,
                                     const unsigned char *data, int len)
{
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);
    return rc != 0 ? rc
                   : call_end(&k, atconfig_set_value(k.c, k.section, &k.name,
                                                     ATCONFIG_VALUE_BINARY, data, len));
}

QLNSAT_API int _WQNRegDeleteValue(qlnsat_reg_t reg, qlnsat_reg_key_t key, const char *name)
{
    call_t k;
    int rc = call_begin(&k, reg, key, name, 1, 0);
    return rc != 0 ? rc : call_end(&k, atconfig_remove_value(k.c, k.section, &k.name));
}

/* Both enumerations: values when type is given, subsections otherwise. */
static int enumerate(qlnsat_reg_t reg, qlnsat_reg_key_t key, int index, char **name, int *type,
                     int fn, const char *failure)
{
    at_string_t got = {NULL, 0};
    int t = ATCONFIG_VALUE_OTHER;
    call_t k;
    int rc;

    at_err_clear();
    /* Only the value listing needs type; _WQNRegEnumerateSections passes null for it. */
    if (name == NULL || (fn == FN_ENUMVALUES && type == NULL))
        return RECORD(fn, QLNSAT_ERR_INVALIDARG, "Invalid name buffer");
    *name = NULL;
    /* No name is wanted, so k.name stays empty and call_end has no text to free. */
    rc = call_begin(&k, reg, key, NULL, 0, fn);
    if (rc != 0)
        return rc;
    rc = fn == FN_ENUMVALUES ? atconfig_enumerate_values(k.c, k.section, index, &got, &t)
                             : atconfig_enumerate_sections(k.c, k.section, index, &got);
    if (rc == 0) {
        *name = give_text(&got);
        /* *type is written only once the name has been copied, so a failed call leaves it as it
           was. An empty name still comes back as an allocated text, unlike an empty string value. */
        if (*name == NULL)
            rc = QLNSAT_ERR_NOMEM;
        else if (type != NULL)
            *type = t;
    }
    at_strfini(&got);
    if (rc != 0)
        RECORD(fn, rc, failure);
    return call_end(&k, rc);
}

QLNSAT_API int _WQNRegEnumerateValues(qlnsat_reg_t reg, qlnsat_reg_key_t key, int index,
                                      char **name, int *type)
{
    return enumerate(reg, key, index, name, type, FN_ENUMVALUES, "Failed to enumerate values");
}

QLNSAT_API int _WQNRegEnumerateSections(qlnsat_reg_t reg, qlnsat_reg_key_t key, int index,
                                        char **name)
{
    return enumerate(reg, key, index, name, NULL, FN_ENUMSECTIONS,
                     "Failed to enumerate sections");
}
