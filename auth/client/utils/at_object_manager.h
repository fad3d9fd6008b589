/*
 * The named-object registry: the few process-wide objects that outlive any library handle (the
 * locks handed to OpenSSL, the per-profile data objects, the global configuration) stored under
 * fixed names, found by name from any module, and released through their own cleanup callbacks
 * when the library terminates. The duplicate check makes registration the arbiter when several
 * threads create the same object: the second registration of a name gets 0x6057 and the loser
 * discards its object and searches again.
 *
 * Every call is serialised by one process-wide guard (a thread lock); cleanup callbacks run
 * while it is held and must not call the registry.
 */
#ifndef AT_OBJECT_MANAGER_H
#define AT_OBJECT_MANAGER_H

#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOCKS_KEY "LOCKS_KEY"
#define DATA_OBJS_KEY "DATA_OBJS_KEY"
#define GLOBAL_CONFIG_OBJ_KEY "GLOBAL_CONFIG_OBJ_KEY"
#define WSA_DATA_OBJ_KEY "WSA_DATA_OBJ_KEY"

typedef struct at_object_cleanup_data_s {
    void (*callback)(void *data, void *user_data);
    void *user_data;
} at_object_cleanup_data;

/* One registered object; the name is chained to the entry. */
typedef struct at_object_entry_s {
    at_string_t name;
    void *data;
    at_object_cleanup_data *cleanup;
} at_object_entry_t;

/* 0 (also when already initialised: nothing changes); 0x6003 when the list or the guard cannot
 * be made (nothing is left behind). */
int object_manager_initialize(void);

/* Registers data under name. The cleanup record (from at_alloc, or null) belongs to the registry
 * after success and stays the caller's after a failure. 0; 0x6002 null or empty name or null
 * data; 0x6026 not initialised; 0x6303 guard failure; 0x6057 name taken; 0x6003. */
int object_manager_register(const at_string_t *name, void *data, at_object_cleanup_data *cleanup);

/* 0 with *data; 0x6016 not registered (*data null); 0x6002, 0x6026, 0x6303 as above. */
int object_manager_search(const at_string_t *name, void **data);

/* Removes the entry and hands its data and cleanup record to the caller without calling the
 * callback. 0; 0x6016 not registered (both outputs null); 0x6002, 0x6026, 0x6303. */
int object_manager_unregister(const at_string_t *name, void **data,
                              at_object_cleanup_data **cleanup);

/* Calls each entry's callback once, in the list's order, frees the entries and the guard and
 * leaves the registry not initialised. 0; 0x6026; 0x6303. */
int object_manager_finalize(void);

/* Index of the entry called name, or -1; the caller holds the guard. */
int find_object(const at_string_t *name);

/* Name order of two entries (given as pointers to entry pointers, the vector's comparison
 * form): the counted-string order, shorter names first. */
int object_compare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif /* AT_OBJECT_MANAGER_H */
