/* Keeps one process-wide list that ties a copied name to a data pointer and an optional cleanup
   record. Register, search and unregister check their arguments first, then take the guard through
   lock_registry, look the name up and release the guard on each way out. Initialisation has to
   come first, because it creates both the list and the guard. Finalisation empties the list
   through the cleanup callbacks and returns to the starting state, from which initialisation can
   run again. */
#define AT_ERR_SOURCE "at_object_manager"
/*
 * The named-object registry.
 */
#include "client/utils/at_object_manager.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/utils/qlnsat_lock.h"

/* The list owns its entries. It is set and cleared together with the guard and the flag, so the
   three agree between calls. */
static at_vector_t *g_objects;
static qlnsat_lock_t *g_guard;
static int g_initialized;

int object_compare(const void *a, const void *b)
{
    const at_object_entry_t *const *ea = a;
    const at_object_entry_t *const *eb = b;

    return at_strcmp(&(*ea)->name, &(*eb)->name);
}

/* Runs without the guard, which it creates itself, so the first call must have finished before
   other threads use the registry. */
int object_manager_initialize(void)
{
    qlnsat_lock_args_t args;
    at_vector_t *list = NULL;
    qlnsat_lock_t *guard;

    /* A second initialisation must not drop what is registered. */
    if (g_initialized)
        return 0;
    if (at_vector_new(&list) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc object list");
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    guard = lock_new(&args);
    if (guard == NULL) {
        at_vector_fini(list, 0);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to create object lock");
    }
    /* The globals are filled in once both parts exist; a failure above leaves them untouched and a
       later call can try again. */
    g_objects = list;
    g_guard = guard;
    g_initialized = 1;
    return 0;
}

/* Non-zero means the name is unusable. The length is signed, so a negative one is refused along
   with zero. */
static int check_name(const at_string_t *name)
{
    return name == NULL || name->str == NULL || name->len <= 0;
}

/* Takes the guard for writing: 0, 0x6026 not initialised, 0x6303. */
static int lock_registry(void)
{
    if (!g_initialized || g_guard == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_STATE, "object manager not initialized");
    if (QLNSAT_WLOCK(g_guard) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock object list");
    return 0;
}

/* Walks from the last index down. Names are unique, so the direction does not change the result,
   but the index holds just as long as the guard does, since a removal can shift it. */
int find_object(const at_string_t *name)
{
    int i;

    for (i = at_vector_size(g_objects) - 1; i >= 0; i--) {
        const at_object_entry_t *e = at_vector_get(g_objects, i);
        if (at_strcmp(&e->name, name) == 0)
            return i;
    }
    return -1;
}

int object_manager_register(const at_string_t *name, void *data, at_object_cleanup_data *cleanup)
{
    at_object_entry_t probe;
    at_object_entry_t *entry;
    int rc;

    if (check_name(name) || data == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "name or data NULL");
    rc = lock_registry();
    if (rc != 0)
        return rc;
    /* The probe borrows the caller's string and leaves its other fields unset, which works because
       object_compare reads nothing but the name. */
    probe.name = *name;
    if (at_vector_find(g_objects, &probe, object_compare) >= 0) {
        QLNSAT_RELEASE(g_guard);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_EXISTS, "object already registered");
    }
    entry = at_calloc(sizeof *entry, NULL);
    if (entry == NULL) {
        QLNSAT_RELEASE(g_guard);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc object entry");
    }
    /* The name is chained to the entry, so a single at_free of the entry releases both. The extra
       byte is for the terminator: "LOCKS_KEY" has length 9 and takes 10 bytes. */
    entry->name.str = at_chain_alloc(entry, name->len + 1);
    if (entry->name.str == NULL) {
        at_free(entry);
        QLNSAT_RELEASE(g_guard);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc object name");
    }
    memcpy(entry->name.str, name->str, (size_t)name->len);
    entry->name.str[name->len] = '\0';
    entry->name.len = name->len;
    entry->data = data;
    entry->cleanup = cleanup;
    if (at_vector_push(g_objects, entry) != 0) {
        at_free(entry);
        QLNSAT_RELEASE(g_guard);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to add object entry");
    }
    QLNSAT_RELEASE(g_guard);
    return 0;
}

int object_manager_search(const at_string_t *name, void **data)
{
    int index;
    int rc;

    if (data != NULL)
        *data = NULL;
    if (check_name(name) || data == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "name or data NULL");
    rc = lock_registry();
    if (rc != 0)
        return rc;
    index = find_object(name);
    /* The entry is read before the guard is released, because another thread could then unregister
       and free it. */
    if (index >= 0)
        *data = ((at_object_entry_t *)at_vector_get(g_objects, index))->data;
    QLNSAT_RELEASE(g_guard);
    if (index < 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOTFOUND, "object not registered");
    return 0;
}

int object_manager_unregister(const at_string_t *name, void **data,
                              at_object_cleanup_data **cleanup)
{
    at_object_entry_t *entry = NULL;
    int index;
    int rc;

    if (data != NULL)
        *data = NULL;
    if (cleanup != NULL)
        *cleanup = NULL;
    if (check_name(name) || data == NULL || cleanup == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "name or outputs NULL");
    rc = lock_registry();
    if (rc != 0)
        return rc;
    index = find_object(name);
    /* Once removed under the guard, the entry belongs to this call alone and can be read and freed
       after the release. */
    if (index >= 0)
        entry = at_vector_remove(g_objects, index);
    QLNSAT_RELEASE(g_guard);
    if (entry == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOTFOUND, "object not registered");
    *data = entry->data;
    *cleanup = entry->cleanup;
    at_free(entry);
    return 0;
}

int object_manager_finalize(void)
{
    qlnsat_lock_t *guard;
    int rc;

    rc = lock_registry();
    if (rc != 0)
        return rc;
    while (at_vector_size(g_objects) > 0) {
        at_object_entry_t *entry = at_vector_remove(g_objects, 0);
        /* The entry has already left the list when its callback runs. The record is freed after
           the callback, which still needs user_data from it. */
        if (entry->cleanup != NULL && entry->cleanup->callback != NULL)
            entry->cleanup->callback(entry->data, entry->cleanup->user_data);
        at_free(entry->cleanup);
        at_free(entry);
    }
    at_vector_fini(g_objects, 0);
    g_objects = NULL;
    /* The guard is kept in a local so that the globals can be reset while it is still held; it is
       released before it is destroyed. */
    guard = g_guard;
    g_guard = NULL;
    g_initialized = 0;
    QLNSAT_RELEASE(guard);
    QLNSAT_LOCK_FINI(guard);
    at_free(guard);
    return 0;
}
