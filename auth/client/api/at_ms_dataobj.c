/* Keeps one shared object per profile directory, with its path, local configuration, credential
   manager and optional admin part, in a table held by the object registry. at_ms_dhash_init makes
   the table and the data lock and must come first; the registry's cleanup callback takes both
   down. at_ms_dataobj_init builds an object with one reference and adds it, and at_ms_get_athandle
   adds a reference to one already there. at_ms_athandle_fini drops a handle's reference and
   settles whether the object leaves with the handle or stays in the table. The directory texts of
   a handle are plain copies and play no part in the counting. */
#define AT_ERR_SOURCE "at_ms_dataobj"
/*
 * The per-profile data objects and their table. Every look-up that ends in a reference change,
 * and every change of the table, happens in one section under the data lock, so that no thread
 * can take a reference to an object that another is about to free.
 */
#include "client/api/at_client_handle.h"

#include <stdint.h>
#include <string.h>

#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/utils/at_object_manager.h"
#include "qlnsat_log.h"

enum { FN_DHASH = 300, FN_DATAOBJ = 302 };

/* The value of the macro serves as the return code in several places below, so a failure can be
   recorded and returned in one statement. */
#define RECORD(fn, code, text) AT_ERR_PUT(AT_LIB_API, (fn), (code), (text))
/* Needs a literal format, because the prefix is joined to it by the compiler, and at least one
   argument after it, because of the comma before __VA_ARGS__. */
#define LOG(level, fmt, ...) kqrlog_msg((level), "(%s,%d)" fmt, AT_ERR_SOURCE, __LINE__, __VA_ARGS__)
/* Keeps the low 32 bits of a pointer to fit %x, so 0x7f0012345678 is logged as 12345678. Good for
   telling objects apart in a log, not for getting a pointer back. */
#define PTR(p) ((unsigned int)(uintptr_t)(p))

/* Null until at_ms_dhash_init has run and again after at_ms_dhash_fini; at_ms_lock then fails
   instead of using it. */
static qlnsat_lock_t *g_data_lock;

/* Takes the lock for writing even for look-ups, since they may change a reference count. On
   failure the lock is not held and at_ms_unlock must not be called. */
int at_ms_lock(void)
{
    if (g_data_lock == NULL || QLNSAT_WLOCK(g_data_lock) != 0) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "Cannot lock");
        return QLNSAT_ERR_LOCKFAILED;
    }
    return 0;
}

void at_ms_unlock(void)
{
    QLNSAT_RELEASE(g_data_lock);
}

/* The registered table, or null with the registry's code. */
static at_vector_t *dhash(int *rc)
{
    at_string_t key = {NULL, 0};
    void *data = NULL;

    *rc = at_strinit(&key, DATA_OBJS_KEY);
    /* Without a key there is no search, and rc keeps the code of at_strinit. */
    if (*rc == 0)
        *rc = object_manager_search(&key, &data);
    at_strfini(&key);
    return data;
}

/* Fits at_ms_dhash_fini to the registry's callback form; data is the vector that was registered. */
static void dhash_fini_cb(void *data, void *user_data)
{
    (void)user_data;
    at_ms_dhash_fini(data);
}

/* Makes the lock, the vector, the cleanup record and the key, then registers the table. If a step
   fails all of it is undone and g_data_lock is null again, so a later call can start over. */
int at_ms_dhash_init(void)
{
    at_object_cleanup_data *cleanup = NULL;
    at_string_t key = {NULL, 0};
    at_vector_t *v = NULL;
    qlnsat_lock_args_t args;
    int rc;

    /* Left registered by an initialisation that failed after this step. */
    if (dhash(&rc) != NULL)
        return 0;
    /* The look-up above was expected to find nothing, so records it may have left are not an error
       of this call. */
    at_err_clear();
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    g_data_lock = lock_new(&args);
    /* The tests run left to right and stop at the first failure, so what was not reached is still
       null when the undo code below runs. */
    if (g_data_lock == NULL || at_vector_new(&v) != 0 ||
        (cleanup = at_calloc(sizeof *cleanup, NULL)) == NULL || at_strinit(&key, DATA_OBJS_KEY) != 0) {
        rc = RECORD(FN_DHASH, QLNSAT_ERR_NOMEM, "Unable to alloc data object hash");
    } else {
        cleanup->callback = dhash_fini_cb;
        rc = object_manager_register(&key, v, cleanup);
    }
    at_strfini(&key);
    LOG(QLNSAT_LOG_INFO, "Initiliazed & registered data hash <%x> with return value rc=<%d>",
        PTR(v), rc);
    /* From here on the registry holds the vector and the cleanup record, so neither may be freed
       here. */
    if (rc == 0)
        return 0;
    at_free(cleanup);
    at_vector_fini(v, 0);
    if (g_data_lock != NULL) {
        QLNSAT_LOCK_FINI(g_data_lock);
        at_free(g_data_lock);
        g_data_lock = NULL;
    }
    return rc;
}

/* Frees every object still in the table, whatever its reference count, and then the lock. It does
   not take the lock itself, so no other thread may be using the table by now. */
int at_ms_dhash_fini(void *table)
{
    at_vector_t *v = table;
    at_ms_dataobj_t *obj;

    LOG(QLNSAT_LOG_INFO, "at_ms_dhash_fini with obj=<%x>", PTR(v));
    LOG(QLNSAT_LOG_INFO, "dhash size=<%d>", at_vector_size(v));
    while (v != NULL && (obj = at_vector_pop(v)) != NULL)
        at_ms_dataobj_free(obj);
    at_vector_fini(v, 0);
    if (g_data_lock != NULL) {
        QLNSAT_LOCK_FINI(g_data_lock);
        at_free(g_data_lock);
        g_data_lock = NULL;
    }
    return 0;
}

/* A null or empty data_dir selects the default directory, which is_default reports if the caller
   passes it. The result is the buffer of the local string, handed over to the caller; null means
   failure. */
char *at_ms_validate_path(const char *data_dir, int *is_default)
{
    at_string_t out = {NULL, 0};
    int def = data_dir == NULL || *data_dir == '\0';

    if (is_default != NULL)
        *is_default = def;
    if (atconfig_get_profile_dir(def ? NULL : data_dir, &out) != 0) {
        LOG(QLNSAT_LOG_ERROR, "Failed to make directory from <%s>", data_dir);
        at_strfini(&out);
        return NULL;
    }
    LOG(QLNSAT_LOG_INFO, "at_ms_validate_path with profile_dir=<%s>", out.str);
    return out.str;
}

/* The index of the path's object in the table, or -1; the caller holds the data lock. */
static int find_locked(at_vector_t *v, const char *path)
{
    at_string_t p = {NULL, 0};
    int i, found = -1;

    if (at_strinit(&p, path) != 0)
        return -1;
    /* Stops at the first match, as found is then no longer negative. */
    for (i = 0; i < at_vector_size(v) && found < 0; i++) {
        at_ms_dataobj_t *obj = at_vector_get(v, i);
        int same = 0;
        /* A comparison that fails counts as no match, and the search goes on with the next object. */
        if (at_os_is_same_file(&obj->path, &p, &same) == 0 && same)
            found = i;
    }
    at_strfini(&p);
    return found;
}

/* The table, with the data lock taken; missing is the line logged when there is no table. */
static int lock_dhash(at_vector_t **v, const char *missing)
{
    int rc;

    *v = dhash(&rc);
    /* A non-zero return means the lock is not held, so callers return at once without unlocking. */
    if (*v == NULL) {
        /* The caller's text is used as the format, so it must take a string and two ints, in that
           order. */
        kqrlog_msg(QLNSAT_LOG_ERROR, missing, AT_ERR_SOURCE, __LINE__, rc);
        return rc;
    }
    return at_ms_lock();
}

/* Adds no reference: the pointer is good for as long as something else keeps the object in the
   table. */
int at_ms_dataobj_search(at_ms_dataobj_t **out, const char *path)
{
    at_vector_t *v;
    int rc, i;

    *out = NULL;
    rc = lock_dhash(&v, "(%s,%d)***Not found data hash, rc=<%d>");
    if (rc != 0)
        return rc;
    i = find_locked(v, path);
    if (i >= 0)
        *out = at_vector_get(v, i);
    at_ms_unlock();
    if (i < 0) {
        LOG(QLNSAT_LOG_INFO, "obj not found in object manager for data_dir=<%s>", path);
        return QLNSAT_ERR_NOTFOUND;
    }
    return 0;
}

/* With a path it finds that directory's object or returns QLNSAT_ERR_NOTFOUND. With a null path it
   takes the first object, and an empty table gives 0 with *out null. *out is the object's owner,
   which can be null too, so a return of 0 does not promise a handle. */
int at_ms_get_athandle(at_client_handle_t **out, const char *path)
{
    at_ms_dataobj_t *obj = NULL;
    at_vector_t *v;
    int rc, i;

    *out = NULL;
    if (path != NULL)
        LOG(QLNSAT_LOG_INFO, "at_ms_get_athandle with path=<%s>", path);
    rc = lock_dhash(&v, "(%s,%d)***Not found data hash, rc=%d");
    if (rc != 0)
        return rc;
    i = path != NULL ? find_locked(v, path) : (at_vector_size(v) > 0 ? 0 : -1);
    if (i >= 0) {
        obj = at_vector_get(v, i);
        /* Counted in the same section as the look-up, so at_ms_athandle_fini cannot bring the
           count to 0 in between. */
        obj->refcount++;
        *out = obj->owner;
    }
    at_ms_unlock();
    if (obj == NULL)
        return path != NULL ? QLNSAT_ERR_NOTFOUND : 0;
    LOG(QLNSAT_LOG_INFO, "Added reference to data obj <%x>", PTR(obj));
    LOG(QLNSAT_LOG_INFO, "path=<%s>", obj->path.str);
    LOG(QLNSAT_LOG_INFO, "Reference counter=<%d>", obj->refcount);
    LOG(QLNSAT_LOG_INFO, "Athandle=<%x>", PTR(*out));
    return 0;
}

/* Adds the object, or gives back the one the table already has for its directory. */
static int dataobj_add(at_ms_dataobj_t **objp)
{
    at_ms_dataobj_t *obj = *objp;
    at_vector_t *v;
    int rc, i;

    LOG(QLNSAT_LOG_INFO, "at_ms_dataobj_add with object=<%x>\n", PTR(obj));
    rc = lock_dhash(&v, "(%s,%d)***Not found data hash, rc=<%d>");
    if (rc != 0)
        return rc;
    /* Looking and pushing under one lock means that two threads building an object for the same
       directory end up with a single one in the table. */
    i = find_locked(v, obj->path.str);
    if (i >= 0) {
        *objp = at_vector_get(v, i);
        at_ms_unlock();
        /* The new object never got into the table, so no other thread knows it and it can be freed
           without the lock. */
        at_ms_dataobj_free(obj);
        return 0;
    }
    rc = at_vector_push(v, obj);
    at_ms_unlock();
    if (rc != 0)
        return RECORD(FN_DATAOBJ, rc, "Unable to add data object");
    LOG(QLNSAT_LOG_INFO, "register multistore data object <%x>", PTR(obj));
    return 0;
}

/* Builds in order of need: the path, the local configuration made from it, then the credential
   manager and admin part that use the configuration. The object enters the table last, so other
   threads do not meet a half-built one. The zeroed block lets the failure path free whatever
   exists so far. */
int at_ms_dataobj_init(at_ms_dataobj_t **out, const char *profile_dir, atconfig_t *gbl_config)
{
    at_ms_dataobj_t *obj;
    int rc;

    *out = NULL;
    LOG(QLNSAT_LOG_INFO, "at_ms_dataobj_init with profile_dir=<%s>", profile_dir);
    obj = at_calloc(sizeof *obj, NULL);
    if (obj == NULL)
        return RECORD(FN_DATAOBJ, QLNSAT_ERR_NOMEM, "Unable to allocate data object");
    rc = at_strinit(&obj->path, profile_dir);
    if (rc != 0) {
        rc = RECORD(FN_DATAOBJ, rc, "Unable to allocate data object");
        goto failed;
    }
    obj->lcl_config = atconfig_create_local_config(&obj->path);
    if (obj->lcl_config == NULL) {
        /* Its records say why; the lack of memory is only one of the causes. */
        rc = RECORD(FN_DATAOBJ, QLNSAT_ERR_LOCALCONFIGINIT, "Unable to create local config ctx");
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "config_ctx=<%x>\n", PTR(obj->lcl_config));
    obj->credmgr = at_calloc(sizeof *obj->credmgr, NULL);
    if (obj->credmgr == NULL) {
        rc = RECORD(FN_DATAOBJ, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credmgr_t");
        goto failed;
    }
    rc = qlnsat_credmgr_t_initialize(obj->credmgr, obj->lcl_config, gbl_config);
    if (rc != 0) {
        /* Freed and cleared here so that at_ms_dataobj_free does not call finalize on a manager
           whose initialisation failed. */
        at_free(obj->credmgr);
        obj->credmgr = NULL;
        RECORD(FN_DATAOBJ, rc, "qlnsat_credmgr_t initialize failed");
        goto failed;
    }
    LOG(QLNSAT_LOG_INFO, "credmgr_ctx=<%x>\n", PTR(obj->credmgr));
    rc = atadmin_new(&obj->admin, obj->lcl_config);
    if (rc == QLNSAT_ERR_NOMEM) {
        RECORD(FN_DATAOBJ, rc, "at_ms_dataobj_init");
        goto failed;
    }
    if (rc != 0) {
        /* Not a broker profile: an answer, not a failure. */
        obj->admin = NULL;
        at_err_clear();
    }
    /* The creator's own reference, set before the object can be seen in the table. */
    obj->refcount = 1;
    /* May replace obj with the object already in the table, so *out is set after this call. On
       failure obj is still the new one and is freed below. */
    rc = dataobj_add(&obj);
    if (rc != 0)
        goto failed;
    *out = obj;
    return 0;
failed:
    at_ms_dataobj_free(obj);
    return rc;
}

/* Does not look at the reference count or the table, so the object must be out of the table, or
   never have been in it. The credential manager and the admin part go before the local
   configuration they were made with. */
int at_ms_dataobj_free(at_ms_dataobj_t *obj)
{
    if (obj == NULL)
        return 0;
    LOG(QLNSAT_LOG_INFO, "at_ms_dataobj_free with <%x>\n", PTR(obj));
    LOG(QLNSAT_LOG_INFO, "data_dir=<%s>\n", obj->path.str);
    LOG(QLNSAT_LOG_INFO, "reference counter=<%d>\n", obj->refcount);
    if (obj->credmgr != NULL) {
        if (obj->credmgr->method != NULL && obj->credmgr->method->finalize != NULL)
            obj->credmgr->method->finalize(obj->credmgr);
        at_free(obj->credmgr);
    }
    atadmin_fini(&obj->admin);
    atconfig_localconfig_cleanup(obj->lcl_config);
    at_strfini(&obj->path);
    at_free(obj);
    return 0;
}

/* Returns the references left, or 0 when forced or when the handle has no object. With a count of
   3, a normal end returns 2 and leaves the object in place, while a forced one also lowers the
   count to 2 but returns 0 and lets go of the object. */
int at_ms_athandle_fini(at_client_handle_t *h, int force)
{
    at_ms_dataobj_t *own, *shared;
    at_vector_t *v;
    int result, rc, i;

    LOG(QLNSAT_LOG_INFO, "at_ms_athandle_fini with handle=<%x>.force flag=<%d>", PTR(h), force);
    if (h == NULL || h->own_obj == NULL)
        return 0;
    own = h->own_obj;
    if (at_ms_lock() != 0)
        return own->refcount - 1;
    shared = __atomic_load_n(&h->shared_obj, __ATOMIC_ACQUIRE);
    /* at_ms_get_athandle hands out the owner, so a handle that is ending must not stay there. */
    if (shared != NULL && shared->owner == h)
        shared->owner = NULL;
    own->refcount--;
    result = force ? 0 : own->refcount;
    if (result == 0) {
        /* In this branch own_obj stays set: the object is taken out of the table but not freed
           here, which is left to the handle's end. */
        if (own->owner == h && !own->is_default) {
            /* The last reference: the object leaves the table and goes with the handle. */
            v = dhash(&rc);
            /* Compares pointers, not paths, from the last entry down. An empty table starts at -1,
               which also means not found. */
            i = v != NULL ? at_vector_size(v) - 1 : -1;
            while (i >= 0 && at_vector_get(v, i) != own)
                i--;
            if (i >= 0) {
                at_vector_remove(v, i);
                LOG(QLNSAT_LOG_INFO, "Remove data obj <%x> from dhash", PTR(own));
            }
            LOG(QLNSAT_LOG_INFO, "Unregistered and removed dataobj with return code <%d>",
                i >= 0 ? 0 : QLNSAT_ERR_NOTFOUND);
        } else {
            /* It stays for the library's end or its other owner. */
            if (own->owner == h)
                own->owner = NULL;
            /* The handle lets go of the object, so its own end cannot free what the table still
               holds. */
            h->own_obj = NULL;
        }
    }
    at_ms_unlock();
    return result;
}

/* Null means no text as well as no memory, so the caller has to look at the source to tell the two
   apart. */
static char *copy_text(const char *text)
{
    size_t len;
    char *c;

    if (text == NULL || *text == '\0')
        return NULL;
    len = strlen(text);
    /* One byte more for the terminator, which memcpy brings along: "abc" takes 4 bytes. */
    c = at_alloc((int)len + 1);
    if (c != NULL)
        memcpy(c, text, len + 1);
    return c;
}

/* Frees the old copies first, so h->dirs must hold valid or null pointers and the texts passed in
   must not be those copies. After QLNSAT_ERR_NOMEM the copies made so far stay in the handle until
   at_ms_free_atdirs. */
int at_ms_set_atdirs(at_client_handle_t *h, const qlnsat_profile_t *profile,
                     const char *profile_dir)
{
    at_ms_free_atdirs(h);
    if (profile != NULL) {
        h->dirs.home_dir = copy_text(profile->kqr_home_dir);
        h->dirs.lib_path = copy_text(profile->kqr_use_libpath);
        h->dirs.catalog_dir = copy_text(profile->kqr_catalog_dir);
        /* A null copy is a failure only where the profile had text to copy. */
        if ((profile->kqr_home_dir && *profile->kqr_home_dir && !h->dirs.home_dir) ||
            (profile->kqr_use_libpath && *profile->kqr_use_libpath && !h->dirs.lib_path) ||
            (profile->kqr_catalog_dir && *profile->kqr_catalog_dir && !h->dirs.catalog_dir))
            return QLNSAT_ERR_NOMEM;
    }
    /* The directory comes from the profile_dir argument; the one in the profile is not read here. */
    h->dirs.data_dir = copy_text(profile_dir);
    if (profile_dir != NULL && *profile_dir != '\0' && h->dirs.data_dir == NULL)
        return QLNSAT_ERR_NOMEM;
    return 0;
}

void at_ms_free_atdirs(at_client_handle_t *h)
{
    at_free(h->dirs.home_dir);
    at_free(h->dirs.data_dir);
    at_free(h->dirs.catalog_dir);
    at_free(h->dirs.lib_path);
    /* Clears the freed pointers, so a second call, or at_ms_set_atdirs afterwards, does not free
       them again. */
    memset(&h->dirs, 0, sizeof h->dirs);
}
