/* Implements the store's operations on top of the Win32 registry calls. reg_initialize turns a
   source path into an open root key and hangs it on c->root; operations on keys and values resolve
   their section argument through base_key, either to that root or to a section opened by
   reg_get_section, and turn registry failures into store errors through RECORD. An opened section
   owns its key handle until reg_release_section, while the root lives until reg_finalize. Bytes
   read from a value are interpreted by the atconfig_reg_ functions, and the _rec forms wrap the
   plain ones around a temporarily opened sub-path. */
#define AT_ERR_SOURCE "atconfig_reg"
/*
 * The Windows registry back end of the configuration store: sections are registry keys and
 * values registry values. Nothing is cached; every operation goes to the registry at once, which
 * also serialises processes, so there is no source lock, reload or commit.
 */
#include <windows.h>

#include <string.h>

#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_reg_value.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

/* The functions return the value of this expression, so a failure is recorded and reported in a
   single statement. */
#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))

/* Creating subkeys is included because a section's handle also serves as the parent in create_key. */
#define REG_RIGHTS (KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)
/* Bounds the data of a text or binary value on reading: with more than 2048 bytes the query fails
   with ERROR_MORE_DATA and the getters report QLNSAT_ERR_REGREAD. */
#define VALUE_BUF 2048
/* A registry key name has at most 255 characters; in a double-byte code page that is 510 bytes
   plus the NUL, 511 in all. */
#define SUBKEY_BUF 512

/* What an atconfig_section_t points to in this back end. The structure owns its key handle unless
   predefined is set, which reg_initialize alone does. */
typedef struct atconfig_reg_section_s {
    HKEY key;
    int predefined; /* the root is a predefined key itself, which is never closed */
} atconfig_reg_section_t;

/* May be null: before reg_initialize has succeeded or after reg_finalize, so users of it test it
   first. */
#define ROOT(c) ((atconfig_reg_section_t *)(c)->root)

/* The key of a section argument: the root for a null address, else the section it holds. */
static HKEY base_key(atconfig_t *c, atconfig_section_t *section)
{
    /* Null comes back when there is no root or the section was already released, since
       reg_release_section clears the caller's variable. Callers turn that into
       QLNSAT_ERR_INVALIDARG. */
    atconfig_reg_section_t *s;

    if (section == NULL)
        s = ROOT(c);
    else
        s = (atconfig_reg_section_t *)*section;
    return s != NULL ? s->key : NULL;
}

/* Opens with the store's rights, falling back to reading alone when writing is refused. */
static LONG open_key(HKEY base, const char *name, HKEY *out)
{
    /* Only a refusal of access leads to the second attempt; a missing key keeps its own error. A
       handle obtained by the fallback reads normally, but a later set through it fails with
       QLNSAT_ERR_REGSET. */
    LONG rc = RegOpenKeyExA(base, name, 0, REG_RIGHTS, out);
    if (rc == ERROR_ACCESS_DENIED)
        rc = RegOpenKeyExA(base, name, 0, KEY_READ, out);
    return rc;
}

/* Opens the key if it exists and creates it otherwise. The fallback merely opens, so an account
   without write access can still use a key that is already there, while a missing one stays an
   error. */
static LONG create_key(HKEY base, const char *name, HKEY *out)
{
    /* Non-volatile keys are kept on disk and survive a restart of the system. */
    LONG rc = RegCreateKeyExA(base, name, 0, NULL, REG_OPTION_NON_VOLATILE, REG_RIGHTS, NULL, out,
                              NULL);
    if (rc == ERROR_ACCESS_DENIED)
        rc = RegOpenKeyExA(base, name, 0, KEY_READ, out);
    return rc;
}

/* Also applied to the text in reg_set_string_value. The null test comes first so that
   at_verify_string is not reached with a null pointer, and a null str is refused because the
   registry calls need a C string. */
static int bad_name(const at_string_t *name)
{
    return name == NULL || at_verify_string(name) != 0 || name->str == NULL;
}

/* Slot 0 */
static int reg_initialize(atconfig_t *c, const at_string_t *source, const at_string_t *lock_name)
{
    /* The names are compared with case, and the whole first path component must match. A source
       that starts with none of them is taken as a path below HKEY_LOCAL_MACHINE. */
    static const struct {
        const char *name;
        HKEY key;
    } roots[] = {
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {"HKEY_USERS", HKEY_USERS},
    };
    atconfig_reg_section_t *root;
    /* base stays the predefined key throughout, so comparing a handle with it tells whether that
       handle must be closed. */
    HKEY base = HKEY_LOCAL_MACHINE, key = NULL;
    const char *sub, *slash;
    size_t first;
    size_t i;

    (void)lock_name;
    if (c == NULL || bad_name(source))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    sub = source->str;
    slash = strchr(sub, '\\');
    /* For "HKEY_CURRENT_USER\Software\X" first is 17, the root name matches and sub moves on to
       "Software\X". For "Software\X" first is 8, nothing matches, and the whole text is walked
       below HKEY_LOCAL_MACHINE. */
    first = slash != NULL ? (size_t)(slash - sub) : strlen(sub);
    for (i = 0; i < sizeof roots / sizeof roots[0]; i++) {
        /* Comparing the lengths first keeps a longer name that merely begins with a root's name
           from matching. */
        if (strlen(roots[i].name) == first && strncmp(sub, roots[i].name, first) == 0) {
            base = roots[i].key;
            sub = slash != NULL ? slash + 1 : "";
            break;
        }
    }
    /* The source was just a root name, with or without a trailing backslash, so there is nothing
       to open. */
    if (*sub == '\0') {
        key = base;
    } else {
        /* One key at a time, each missing one created. */
        char part[VALUE_BUF];
        /* The deepest key reached so far. At most this one handle is open between rounds, and none
           while it still equals base. */
        HKEY at = base;
        while (*sub != '\0') {
            const char *end = strchr(sub, '\\');
            size_t n = end != NULL ? (size_t)(end - sub) : strlen(sub);
            HKEY next = NULL;
            LONG rc;

            /* One byte of part is kept for the NUL, so a component may have up to 2047 bytes. */
            if (n >= sizeof part) {
                if (at != base)
                    RegCloseKey(at);
                return RECORD(QLNSAT_ERR_CONFIGLOAD, "Failed to open root registry key");
            }
            memcpy(part, sub, n);
            part[n] = '\0';
            /* An empty component, from a leading or doubled backslash, opens nothing and leaves at
               unchanged: "A\\B" reaches the same key as "A\B". */
            rc = n == 0 ? ERROR_SUCCESS : create_key(at, part, &next);
            if (n > 0) {
                /* The parent is closed only after the attempt on its child, which needs it, and
                   before the result is tested. The error return below therefore leaves no handle
                   open. */
                if (at != base)
                    RegCloseKey(at);
                if (rc != ERROR_SUCCESS)
                    return RECORD(QLNSAT_ERR_CONFIGLOAD, "Failed to open root registry key");
                at = next;
            }
            sub += n;
            if (*sub == '\\')
                sub++;
        }
        /* Still equal to base if the path consisted of backslashes only. */
        key = at;
    }
    root = at_calloc(sizeof *root, NULL);
    if (root == NULL) {
        /* Nothing has been stored in c yet, so the handle would be lost if it were not closed
           here. */
        if (key != base)
            RegCloseKey(key);
        return RECORD(QLNSAT_ERR_CONFIGLOAD, "Failed to create root seciton");
    }
    root->key = key;
    /* reg_finalize relies on this flag, because base is not known there any more. */
    root->predefined = key == base;
    /* This back end keeps no state beyond the root section. */
    c->store = NULL;
    c->root = root;
    return 0;
}

/* Slot 1 */
static int reg_finalize(atconfig_t *c)
{
    /* Safe to repeat, since c->root is cleared below. Sections handed out by reg_get_section hold
       handles of their own, which are not closed here and must be released by their holder. */
    atconfig_reg_section_t *root = ROOT(c);

    if (root != NULL) {
        if (!root->predefined)
            RegCloseKey(root->key);
        at_free(root);
        c->root = NULL;
    }
    return 0;
}

/* Slots 2, 3, 4, 28, 29, 30 */
static int reg_nothing(atconfig_t *c)
{
    (void)c;
    return 0;
}

/* Has its own function because the commit slot takes one argument more than reg_nothing does. Each
   set has already reached the registry by then. */
static int reg_commit(atconfig_t *c, int take_lock)
{
    (void)c;
    (void)take_lock;
    return 0;
}

/* Slot 5 */
static int reg_is_recursive_keyname(atconfig_t *c, const at_string_t *name)
{
    (void)c;
    /* An unusable name gives the same answer as one with a leading backslash. Otherwise "\A"
       yields 1, while "A\B" yields 0, as only the first character counts. */
    if (bad_name(name))
        return 1;
    return name->len > 0 && name->str[0] == '\\';
}

/* Slot 6 */
static int reg_get_rootsection(atconfig_t *c, atconfig_section_t *out)
{
    /* The caller receives the root itself, not a copy. Passing it to reg_release_section is
       harmless, and it becomes invalid with reg_finalize. */
    if (out == NULL || c->root == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid root section");
    *out = c->root;
    return 0;
}

/* Slot 7 */
static int reg_get_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                           int create, atconfig_section_t *out)
{
    /* The name may be a path of several keys joined by backslashes, which the registry resolves in
       one call. On success the caller owns the new section and must pass it to
       reg_release_section. */
    HKEY b = base_key(c, base), key = NULL;
    atconfig_reg_section_t *s;

    if (b == NULL || bad_name(name) || out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    /* With create set, any failure to open leads on to create_key, not just a missing key. If that
       fails too, the error is QLNSAT_ERR_REGKEY instead of QLNSAT_ERR_NOTFOUND. */
    if (open_key(b, name->str, &key) != ERROR_SUCCESS) {
        if (!create)
            return RECORD(QLNSAT_ERR_NOTFOUND, "Unable to open the key");
        if (create_key(b, name->str, &key) != ERROR_SUCCESS)
            return RECORD(QLNSAT_ERR_REGKEY,
                          "Unable to open the key, tried to create one that failed too");
    }
    s = at_calloc(sizeof *s, NULL);
    if (s == NULL) {
        RegCloseKey(key);
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to allocate memory for registry section");
    }
    /* predefined needs no value here, since it is read for the root alone. */
    s->key = key;
    *out = s;
    return 0;
}

/* Slot 8 */
static int reg_release_section(atconfig_t *c, atconfig_section_t *section)
{
    atconfig_reg_section_t *s;

    /* The root is shared by all its users and belongs to reg_finalize, so it is left untouched. A
       section released before is null and is accepted as well. */
    if (section == NULL || *section == NULL || *section == c->root)
        return 0;
    s = (atconfig_reg_section_t *)*section;
    RegCloseKey(s->key);
    at_free(s);
    *section = NULL;
    return 0;
}

/* Deletes everything below key but not key itself. It returns no result: whatever could not be
   deleted makes the caller's own RegDeleteKeyA fail, because that call refuses a key that still
   has subkeys. */
static void remove_tree(HKEY key)
{
    char name[SUBKEY_BUF];

    for (;;) {
        /* The enumeration overwrites n with the length of the name found, so the full size has to
           be set again in each round. */
        DWORD n = sizeof name;
        HKEY sub;

        /* The index stays 0 because each round deletes the first subkey and the next one takes its
           place. With A, B and C, counting upwards would find C at index 1 after A is gone and
           miss B. */
        if (RegEnumKeyExA(key, 0, name, &n, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        if (RegOpenKeyExA(key, name, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE,
                          &sub) != ERROR_SUCCESS)
            break;
        /* Children go before their parent, as RegDeleteKeyA does not remove whole trees. */
        remove_tree(sub);
        RegCloseKey(sub);
        /* Leaving the loop on a failure is essential: the same subkey would be found at index 0
           again and the loop would never end. */
        if (RegDeleteKeyA(key, name) != ERROR_SUCCESS)
            break;
    }
}

/* Slot 9 */
static int reg_remove_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                              int recursive)
{
    /* Only subkeys make a section non-empty here. Values do not count and disappear with the key,
       even without recursive. */
    HKEY b = base_key(c, base), key;
    char first[SUBKEY_BUF];
    DWORD n = sizeof first;

    if (b == NULL || bad_name(name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    if (open_key(b, name->str, &key) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_NOTFOUND, "Unable to open the key");
    /* Finding a first subkey is the whole test; its name is not used. */
    if (RegEnumKeyExA(key, 0, first, &n, NULL, NULL, NULL, NULL) == ERROR_SUCCESS) {
        if (!recursive) {
            RegCloseKey(key);
            return RECORD(QLNSAT_ERR_SECTIONNOTEMPTY, "Section can't be removed, not empty");
        }
        remove_tree(key);
    }
    /* A deleted key lingers until its last handle is closed, so this one is given up before the
       deletion. */
    RegCloseKey(key);
    /* A section that stays is reported, not passed off as removed. */
    if (RegDeleteKeyA(b, name->str) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGISTRY, "Failed to delete the key");
    return 0;
}

/* Slot 10 */
static int reg_remove_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name)
{
    HKEY b = base_key(c, section);

    if (b == NULL || bad_name(name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    /* The result is ignored, so a refused deletion also returns 0. */
    RegDeleteValueA(b, name->str); /* a value that is not there is removed already */
    return 0;
}

/* Slot 11 */
static int reg_enumerate_sections(atconfig_t *c, atconfig_section_t *section, int index,
                                  at_string_t *name)
{
    /* Callers count index up from 0 until QLNSAT_ERR_ENDOFDATA. Subkeys added or removed in
       between shift the positions, so a key may be skipped or seen twice. */
    HKEY b = base_key(c, section);
    char buf[SUBKEY_BUF];
    DWORD n = sizeof buf;

    if (b == NULL || name == NULL || index < 0)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    /* The returned name is relative to the section and can be passed to reg_get_section with the
       same base. */
    if (RegEnumKeyExA(b, (DWORD)index, buf, &n, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_ENDOFDATA, "NO more items");
    return at_strassign(name, buf) == 0 ? 0 : RECORD(QLNSAT_ERR_NOMEM, "Out of memory");
}

/* Slot 12 */
static int reg_get_string_value(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *name, at_string_t *out)
{
    HKEY b = base_key(c, section);
    unsigned char buf[VALUE_BUF];
    /* On input n is the room in buf, on return the number of bytes stored, which is what
       atconfig_reg_text_of must go by. */
    DWORD type, n = sizeof buf;
    LONG rc;

    if (b == NULL || bad_name(name) || out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    rc = RegQueryValueExA(b, name->str, NULL, &type, buf, &n);
    /* A missing value is kept apart from other failures, so that a caller can tell "not set" from
       "not readable". */
    if (rc == ERROR_FILE_NOT_FOUND)
        return RECORD(QLNSAT_ERR_NOTFOUND, "key not found");
    if (rc != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGREAD, "Error retriving value");
    return atconfig_reg_text_of(type, buf, n, out);
}

/* Slot 14 */
static int reg_get_integer_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, int32_t *out)
{
    HKEY b = base_key(c, section);
    unsigned char v[4];
    /* Four bytes hold a REG_DWORD exactly. Longer data makes the query itself fail with
       ERROR_MORE_DATA, which is why that failure is reported below as a wrong type and not as a
       read error. */
    DWORD type, n = sizeof v;
    LONG rc;

    if (b == NULL || bad_name(name) || out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    rc = RegQueryValueExA(b, name->str, NULL, &type, v, &n);
    if (rc == ERROR_FILE_NOT_FOUND)
        return RECORD(QLNSAT_ERR_NOTFOUND, "key not found");
    if (rc != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGTYPE, "Error retriving value");
    /* Data that fits is not yet a number: a text "abc" with its NUL also has 4 bytes and is
       rejected by its type here. */
    return atconfig_reg_integer_of(type, v, n, out);
}

/* Slot 16 */
static int reg_get_binary_value(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *name, unsigned char **data, int *len)
{
    HKEY b = base_key(c, section);
    unsigned char buf[VALUE_BUF];
    DWORD type, n = sizeof buf;
    LONG rc;

    /* The arguments are tested before the section, so a call wrong in both ways gets the message
       about its parameters. */
    if (bad_name(name) || data == NULL || len == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    if (b == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    rc = RegQueryValueExA(b, name->str, NULL, &type, buf, &n);
    if (rc == ERROR_FILE_NOT_FOUND)
        return RECORD(QLNSAT_ERR_NOTFOUND, "key not found");
    if (rc != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGREAD, "Error retriving value");
    /* On success *data is a fresh allocation that belongs to the caller. */
    return atconfig_reg_binary_of(type, buf, n, data, len);
}

/* Slot 18 */
static int reg_set_string_value(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *name, const at_string_t *text)
{
    HKEY b = base_key(c, section);

    if (b == NULL || bad_name(name) || bad_name(text))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    /* With its terminating NUL counted, as Windows readers of text values expect. */
    if (RegSetValueExA(b, name->str, 0, REG_SZ, (const BYTE *)text->str,
                       (DWORD)text->len + 1) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGSET, "Failed to set the string value");
    return 0;
}

/* Slot 20 */
static int reg_set_integer_value(atconfig_t *c, atconfig_section_t *section,
                                 const at_string_t *name, int32_t value)
{
    HKEY b = base_key(c, section);
    /* Negative numbers keep their bit pattern: -1 is stored as 0xFFFFFFFF and
       atconfig_reg_integer_of turns it back into -1. */
    DWORD v = (DWORD)value;

    if (b == NULL || bad_name(name))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    if (RegSetValueExA(b, name->str, 0, REG_DWORD, (const BYTE *)&v, sizeof v) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGSET, "Failed to set the int value");
    return 0;
}

/* Slot 22 */
static int reg_set_binary_value(atconfig_t *c, atconfig_section_t *section,
                                const at_string_t *name, const unsigned char *data, int len)
{
    HKEY b = base_key(c, section);

    /* Empty data is refused, so a binary value of length 0 can be read but not written through the
       store. */
    if (bad_name(name) || data == NULL || len <= 0)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    if (b == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    if (RegSetValueExA(b, name->str, 0, REG_BINARY, data, (DWORD)len) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_REGSET, "Failed to set the binary value");
    return 0;
}

/* The _rec forms: the sub-path is opened for the one call, never created. */
static int open_sub(atconfig_t *c, atconfig_section_t *base, const at_string_t *subpath,
                    atconfig_section_t *out)
{
    *out = NULL;
    /* Tested before the sub-path so that a bad base and a bad path give different messages. Since
       *out is already null at this point, no failure leaves the caller with an undefined section. */
    if (base_key(c, base) == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    if (bad_name(subpath))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    /* The 0 forbids creation, so even the set forms fail with QLNSAT_ERR_NOTFOUND when the
       sub-path does not exist. */
    return reg_get_section(c, base, subpath, 0, out);
}

/* The model for the _rec forms: the section is released whether or not the inner call succeeded,
   and rc keeps the inner result because that of the release is dropped. */
static int reg_get_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                    const at_string_t *subpath, const at_string_t *name,
                                    at_string_t *out)
{
    atconfig_section_t sub;
    int rc = open_sub(c, section, subpath, &sub);

    if (rc == 0) {
        rc = reg_get_string_value(c, &sub, name, out);
        reg_release_section(c, &sub);
    }
    return rc;
}

static int reg_get_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     int32_t *out)
{
    atconfig_section_t sub;
    int rc = open_sub(c, section, subpath, &sub);

    if (rc == 0) {
        rc = reg_get_integer_value(c, &sub, name, out);
        reg_release_section(c, &sub);
    }
    return rc;
}

static int reg_get_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                    const at_string_t *subpath, const at_string_t *name,
                                    unsigned char **data, int *len)
{
    atconfig_section_t sub;
    int rc;

    /* Checked ahead of opening, so bad arguments are reported even when the sub-path is missing
       too. */
    if (bad_name(name) || data == NULL || len == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid input parameters");
    rc = open_sub(c, section, subpath, &sub);
    if (rc == 0) {
        rc = reg_get_binary_value(c, &sub, name, data, len);
        reg_release_section(c, &sub);
    }
    return rc;
}

static int reg_set_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                    const at_string_t *subpath, const at_string_t *name,
                                    const at_string_t *text)
{
    atconfig_section_t sub;
    int rc = open_sub(c, section, subpath, &sub);

    if (rc == 0) {
        rc = reg_set_string_value(c, &sub, name, text);
        reg_release_section(c, &sub);
    }
    return rc;
}

/* The name, unlike the sub-path, is checked by the inner call, thus after the key has been opened. */
static int reg_set_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *subpath, const at_string_t *name,
                                     int32_t value)
{
    atconfig_section_t sub;
    int rc = open_sub(c, section, subpath, &sub);

    if (rc == 0) {
        rc = reg_set_integer_value(c, &sub, name, value);
        reg_release_section(c, &sub);
    }
    return rc;
}

static int reg_set_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                    const at_string_t *subpath, const at_string_t *name,
                                    const unsigned char *data, int len)
{
    atconfig_section_t sub;
    int rc = open_sub(c, section, subpath, &sub);

    if (rc == 0) {
        rc = reg_set_binary_value(c, &sub, name, data, len);
        reg_release_section(c, &sub);
    }
    return rc;
}

/* Slot 24 */
static int reg_enumerate_values(atconfig_t *c, atconfig_section_t *section, int index,
                                at_string_t *name, int *type)
{
    HKEY b = base_key(c, section);
    char buf[VALUE_BUF];
    /* t receives the registry's type number. The data itself is not asked for, so its size plays
       no part. */
    DWORD n = sizeof buf, t = 0;

    if (b == NULL || name == NULL || index < 0)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base registry section");
    if (RegEnumValueA(b, (DWORD)index, buf, &n, NULL, &t, NULL, NULL) != ERROR_SUCCESS)
        return RECORD(QLNSAT_ERR_ENDOFDATA, "NO more items");
    /* The kind is optional; a caller that wants names alone passes null. */
    if (type != NULL)
        *type = atconfig_reg_kind_of(t);
    return at_strassign(name, buf) == 0 ? 0 : RECORD(QLNSAT_ERR_NOMEM, "Out of memory");
}

/* Slot 25 */
static int reg_is_section_key_exists(atconfig_t *c, atconfig_section_t *section,
                                     const at_string_t *name)
{
    /* Looks for a subkey, not for a value of that name. The answer is 0 for "exists" and 1 for
       "does not", and unusable arguments count as the latter. */
    HKEY b = base_key(c, section), key;

    if (b != NULL && !bad_name(name) && open_key(b, name->str, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return 0;
    }
    /* Even a plain negative answer leaves an error record, although the function returns 1 and not
       the code. */
    RECORD(QLNSAT_ERR_NOTFOUND, "Key do not exists");
    return 1;
}

/* Slot 27 */
static int reg_get_source_name(atconfig_t *c, at_string_t *out)
{
    (void)c;
    (void)out;
    return RECORD(QLNSAT_ERR_NOTSUPPORTED, "atconfig_reg_get_source_name not implemented");
}

/* Fills the caller's table and touches no registry key; the store is usable only after initialize
   has been called through it. Some slots share a function: traverse_sections is the same as
   get_section, and reg_nothing stands wherever direct access leaves no work. */
int atconfig_get_reg_methods(atconfig_methods_t *m)
{
    if (m == NULL)
        return QLNSAT_ERR_INVALIDARG;
    m->initialize = reg_initialize;
    m->finalize = reg_finalize;
    m->refresh = reg_nothing;
    m->commit_changes = reg_commit;
    m->merge_configs = reg_nothing;
    m->is_recursive_keyname = reg_is_recursive_keyname;
    m->get_rootsection = reg_get_rootsection;
    m->get_section = reg_get_section;
    m->release_section = reg_release_section;
    m->remove_section = reg_remove_section;
    m->remove_value = reg_remove_value;
    m->enumerate_sections = reg_enumerate_sections;
    m->get_string_value = reg_get_string_value;
    m->get_string_value_rec = reg_get_string_value_rec;
    m->get_integer_value = reg_get_integer_value;
    m->get_integer_value_rec = reg_get_integer_value_rec;
    m->get_binary_value = reg_get_binary_value;
    m->get_binary_value_rec = reg_get_binary_value_rec;
    m->set_string_value = reg_set_string_value;
    m->set_string_value_rec = reg_set_string_value_rec;
    m->set_integer_value = reg_set_integer_value;
    m->set_integer_value_rec = reg_set_integer_value_rec;
    m->set_binary_value = reg_set_binary_value;
    m->set_binary_value_rec = reg_set_binary_value_rec;
    m->enumerate_values = reg_enumerate_values;
    m->is_section_key_exists = reg_is_section_key_exists;
    m->traverse_sections = reg_get_section;
    m->get_source_name = reg_get_source_name;
    m->lock_config = reg_nothing;
    m->unlock_config = reg_nothing;
    m->take_snapshot = reg_nothing;
    return 0;
}
