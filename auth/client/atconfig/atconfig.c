/* Puts a common front on the configuration back ends. The caller's zero-filled atconfig_t goes to
   atconfig_initialize, which makes the thread lock, fills the method table and marks the store
   ready once the back end has opened its source. From then on a call typically passes the ready
   check, takes the lock, runs one slot of the table, releases the lock and turns a non-zero result
   into an error record. atconfig_finalize ends this cycle and leaves an object that can be
   initialised again. State, root, table and lock all live in the atconfig_t; this code keeps no
   globals. */
#define AT_ERR_SOURCE "atconfig"
/*
 * The configuration store object: checks that the store is ready, takes its thread lock,
 * forwards to the back end's slot and records a failure under the operation's name.
 */
#include "client/atconfig/atconfig.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"

/* Used as an expression whose value is returned, so AT_ERR_PUT has to yield the code it was given. */
#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))

/* Called before the lock is taken, because a store that is not ready may have no lock yet. A store
   left initialising by a failed open does not pass, even if its table is filled. */
int atconfig_is_initialized(const atconfig_t *c)
{
    return c != NULL && c->state == ATCONFIG_STATE_READY && c->root != NULL &&
           c->methods.initialize != NULL;
}

/* The argument is the address of a handle variable, so both a null address and a variable holding
   null count as no section. */
int atconfig_is_valid_section(const atconfig_section_t *section)
{
    return section != NULL && *section != NULL;
}

int atconfig_commit_changes(void)
{
    return 0;
}

int atconfig_cleanup(void)
{
    return 0;
}

static int not_ready(void)
{
    return RECORD(QLNSAT_ERR_CONFIGINVALID, "Invalid configuraiton");
}

/* The thread lock is a recursive mutex: reading and writing both exclude other threads. */
static int take(atconfig_t *c)
{
    /* On failure the lock is not held, so callers return at once without calling give. */
    int rc = QLNSAT_WLOCK(c->tlock);
    return rc != 0 ? RECORD(rc, "Failed to lock config") : 0;
}

/* Pairs with one successful take. Functions that do not use FORWARD must call it on each way out,
   including the early returns. */
static void give(atconfig_t *c)
{
    QLNSAT_RELEASE(c->tlock);
}

/* Called after the lock is released and after the slot has pushed its own records, so the
   operation's name lands behind the cause. A zero result passes through and records nothing. */
static int failed(int rc, const char *op)
{
    return rc != 0 ? RECORD(rc, op) : 0;
}

/* Steps 1 to 4 of every forwarding operation around one slot call. */
#define FORWARD(c, op, call)                \
    do {                                    \
        int rc_;                            \
        if (!atconfig_is_initialized(c))    \
            return not_ready();             \
        rc_ = take(c);                      \
        if (rc_ != 0)                       \
            return rc_;                     \
        rc_ = (c)->methods.call;            \
        give(c);                            \
        return failed(rc_, op);             \
    } while (0)

int atconfig_initialize(atconfig_t *c, const at_string_t *source, const at_string_t *lock_name,
                        int type)
{
    qlnsat_lock_args_t args;
    int rc;

    /* Checked before the object is touched, so a bad source leaves the state as it was. */
    if (c == NULL || at_verify_string(source) != 0)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid config source information");
    /* Set ahead of the steps that can fail, because atconfig_finalize accepts this state and can
       then tear down a half-built store. */
    c->state = ATCONFIG_STATE_INITIALIZING;
    /* A second attempt after a failed one finds the lock already there and keeps it. The null test
       is why the object must start zero-filled. */
    if (c->tlock == NULL) {
        memset(&args, 0, sizeof args);
        args.kind = QLNSAT_LOCK_KIND_TLOCK;
        c->tlock = lock_new(&args);
        if (c->tlock == NULL)
            return RECORD(QLNSAT_ERR_NOMEM, "Failed to create lock for config");
    }
    rc = take(c);
    if (rc != 0)
        return rc;
#ifdef _WIN32
    if (type == ATCONFIG_TYPE_REGISTRY) {
        rc = atconfig_get_reg_methods(&c->methods);
    } else if (type == ATCONFIG_TYPE_FILE) {
        rc = atconfig_get_file_methods(&c->methods);
    } else {
        /* This return skips the release at the end of the function, so the lock is given back
           here. The state stays initialising. */
        give(c);
        return RECORD(QLNSAT_ERR_INVALIDARG, type == ATCONFIG_TYPE_DATABASE
                                                 ? "Database configuration not supported"
                                                 : "Invalid configuration type");
    }
    c->type = type;
#else
    /* Unix keeps every configuration in files, whatever the caller asked for. */
    (void)type;
    /* A caller passing 0 or ATCONFIG_TYPE_REGISTRY ends up with ATCONFIG_TYPE_FILE recorded here. */
    c->type = ATCONFIG_TYPE_FILE;
    rc = atconfig_get_file_methods(&c->methods);
#endif
    /* The slot is called directly because FORWARD would refuse a store that is not ready yet. It
       runs only if the table was filled; otherwise the pointer could be null. */
    if (rc == 0)
        rc = c->methods.initialize(c, source, lock_name);
    /* Reached with 0 only when both the table and the back end succeeded. The ready check also
       wants a root, which the back end's initialize has to set. */
    if (rc == 0)
        c->state = ATCONFIG_STATE_READY;
    give(c);
    return failed(rc, "atconfig_initialize");
}

int atconfig_finalize(atconfig_t *c)
{
    int rc;

    /* A store whose initialisation failed still owns its lock and whatever the back end kept;
     * it is torn down like a ready one. */
    if (c == NULL || c->tlock == NULL ||
        (c->state != ATCONFIG_STATE_READY && c->state != ATCONFIG_STATE_INITIALIZING))
        return not_ready();
    rc = take(c);
    if (rc != 0)
        return rc;
    /* The slot pointer is null if initialisation stopped before the table was filled, and with
       neither store nor root the back end has nothing to give back. The slot's result does not
       stop the rest of the teardown. */
    if (c->methods.finalize != NULL && (c->store != NULL || c->root != NULL))
        c->methods.finalize(c);
    /* Reset while the lock is still held. Operations that check the store from here on are
       refused. */
    c->state = ATCONFIG_STATE_NONE;
    c->root = NULL;
    /* The lock has to be released before it is destroyed; a mutex must not be destroyed while it
       is held. */
    give(c);
    QLNSAT_LOCK_FINI(c->tlock);
    at_free(c->tlock);
    /* Null makes a second finalize return the "not ready" code and lets a later
       atconfig_initialize create a fresh lock. The atconfig_t itself remains the caller's to free. */
    c->tlock = NULL;
    return 0;
}

int atconfig_refresh(atconfig_t *c)
{
    /* FORWARD pastes its last argument after "methods.", so this runs c->methods.refresh(c). Every
       path through the macro returns from the enclosing function, so code placed after it would
       not run. */
    FORWARD(c, "atconfig_refresh", refresh(c));
}

int atconfig_merge_configs(atconfig_t *c, atconfig_t *other)
{
    /* The two stores are checked apart so that the record tells which one was not ready. With both
       ready the code is returned without a record. */
    if (!atconfig_is_initialized(c))
        return RECORD(QLNSAT_ERR_CONFIGINVALID, "Invalid source configuraiton");
    if (!atconfig_is_initialized(other))
        return RECORD(QLNSAT_ERR_CONFIGINVALID, "Invalid new configuraiton");
    return QLNSAT_ERR_NOTSUPPORTED;
}

int atconfig_is_recursive_keyname(atconfig_t *c, const at_string_t *name)
{
    int rc;

    if (!atconfig_is_initialized(c))
        return not_ready();
    rc = c->methods.is_recursive_keyname(c, name);
    return failed(rc, "atconfig_is_recursive_keyname");
}

int atconfig_get_rootsection(atconfig_t *c, atconfig_section_t *out)
{
    FORWARD(c, "atconfig_get_rootsection", get_rootsection(c, out));
}

int atconfig_get_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                         int create, atconfig_section_t *out)
{
    /* base goes to the slot unchecked; whether a null address stands for the root is the back
       end's decision. */
    FORWARD(c, "atconfig_get_section", get_section(c, base, name, create, out));
}

int atconfig_release_section(atconfig_t *c, atconfig_section_t *section)
{
    FORWARD(c, "atconfig_release_section", release_section(c, section));
}

int atconfig_remove_section(atconfig_t *c, atconfig_section_t *base, const at_string_t *name,
                            int recursive)
{
    FORWARD(c, "atconfig_remove_section", remove_section(c, base, name, recursive));
}

int atconfig_remove_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name)
{
    FORWARD(c, "atconfig_remove_value", remove_value(c, section, name));
}

int atconfig_enumerate_sections(atconfig_t *c, atconfig_section_t *section, int index,
                                at_string_t *name)
{
    /* Tested before readiness, so a null address gives INVALIDARG even for a store that is not
       ready. Only the address is tested; a variable that holds null goes on to the slot. */
    if (section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base section");
    /* The end-of-data code is non-zero and is recorded like a failure, so a loop that runs to the
       end leaves records on the error stack for its caller to clear. */
    FORWARD(c, "atconfig_enumerate_sections", enumerate_sections(c, section, index, name));
}

int atconfig_enumerate_values(atconfig_t *c, atconfig_section_t *section, int index,
                              at_string_t *name, int *type)
{
    if (section == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Invalid base section");
    FORWARD(c, "atconfig_enumerate_values", enumerate_values(c, section, index, name, type));
}

int atconfig_get_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                       int type, void *out1, int *out2)
{
    int rc;

    if (!atconfig_is_initialized(c))
        return not_ready();
    rc = take(c);
    if (rc != 0)
        return rc;
    /* out1 is untyped and converts silently to what the chosen slot expects, so the compiler
       cannot catch a type that does not match the pointer. out2 is used for binary values alone;
       for the other two types it is ignored. */
    switch (type) {
    case ATCONFIG_VALUE_STRING:
        rc = c->methods.get_string_value(c, section, name, out1);
        break;
    case ATCONFIG_VALUE_INTEGER:
        rc = c->methods.get_integer_value(c, section, name, out1);
        break;
    case ATCONFIG_VALUE_BINARY:
        rc = c->methods.get_binary_value(c, section, name, out1, out2);
        break;
    /* ATCONFIG_VALUE_OTHER lands here too, as it names no readable type. The lock is held at this
       point and must be released before returning. */
    default:
        give(c);
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid key type");
    }
    give(c);
    /* A missing value is an answer the callers expect, not a failure to report. */
    if (rc == QLNSAT_ERR_NOTFOUND) {
        /* This empties the thread's whole error stack, including records pushed before this call,
           so a caller that needs earlier records must read them first. */
        at_err_clear();
        return rc;
    }
    return failed(rc, "atconfig_get_value");
}

int atconfig_set_value(atconfig_t *c, atconfig_section_t *section, const at_string_t *name,
                       int type, const void *in1, int in2)
{
    int rc;

    if (!atconfig_is_initialized(c))
        return not_ready();
    rc = take(c);
    if (rc != 0)
        return rc;
    switch (type) {
    case ATCONFIG_VALUE_STRING:
        rc = c->methods.set_string_value(c, section, name, in1);
        break;
    case ATCONFIG_VALUE_INTEGER:
        /* Undoes ATCONFIG_DWORD: the number travels in the pointer's own bits and in1 is not
           dereferenced. For -1 the macro widens it to a pointer-sized -1, and the cast back to 32
           bits gives -1 again. */
        rc = c->methods.set_integer_value(c, section, name, (int32_t)(intptr_t)in1);
        break;
    case ATCONFIG_VALUE_BINARY:
        /* in2 is the byte count and matters for this type alone. */
        rc = c->methods.set_binary_value(c, section, name, in1, in2);
        break;
    default:
        give(c);
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid key type");
    }
    give(c);
    /* Unlike in atconfig_get_value, a "not found" result is recorded here as a failure. */
    return failed(rc, "atconfig_set_value");
}

int atconfig_get_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  at_string_t *out)
{
    /* Goes through FORWARD, so a missing value leaves records behind, whereas atconfig_get_value
       clears them. Code that probes for optional settings with the three _rec getters has to clear
       the stack itself. */
    FORWARD(c, "atconfig_get_string_value_rec",
            get_string_value_rec(c, section, subpath, name, out));
}

int atconfig_get_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *subpath, const at_string_t *name,
                                   int32_t *out)
{
    FORWARD(c, "atconfig_get_integer_value_rec",
            get_integer_value_rec(c, section, subpath, name, out));
}

int atconfig_get_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  unsigned char **data, int *len)
{
    FORWARD(c, "atconfig_get_binary_value_rec",
            get_binary_value_rec(c, section, subpath, name, data, len));
}

int atconfig_set_string_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  const at_string_t *text)
{
    FORWARD(c, "atconfig_set_string_value_rec",
            set_string_value_rec(c, section, subpath, name, text));
}

int atconfig_set_integer_value_rec(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *subpath, const at_string_t *name,
                                   int32_t value)
{
    /* The number is passed as a plain int32_t here; ATCONFIG_DWORD belongs to atconfig_set_value
       and its untyped argument. */
    FORWARD(c, "atconfig_set_integer_value_rec",
            set_integer_value_rec(c, section, subpath, name, value));
}

int atconfig_set_binary_value_rec(atconfig_t *c, atconfig_section_t *section,
                                  const at_string_t *subpath, const at_string_t *name,
                                  const unsigned char *data, int len)
{
    FORWARD(c, "atconfig_set_binary_value_rec",
            set_binary_value_rec(c, section, subpath, name, data, len));
}

/* Written out by hand because FORWARD would record the answer 1 as an error. Callers should
   compare with 0, since other non-zero codes mean the check itself failed. */
int atconfig_is_section_key_exists(atconfig_t *c, atconfig_section_t *section,
                                   const at_string_t *name)
{
    int rc;

    if (!atconfig_is_initialized(c))
        return not_ready();
    rc = take(c);
    if (rc != 0)
        return rc;
    rc = c->methods.is_section_key_exists(c, section, name);
    give(c);
    /* 1 is the answer "does not exist", not a failure. */
    return rc == 1 ? rc : failed(rc, "atconfig_is_section_key_exists");
}

int atconfig_traverse_sections(atconfig_t *c, atconfig_section_t *base, const at_string_t *path,
                               int create, atconfig_section_t *out)
{
    FORWARD(c, "atconfig_traverse_sections", traverse_sections(c, base, path, create, out));
}

int atconfig_get_source_name(atconfig_t *c, at_string_t *out)
{
    FORWARD(c, "atconfig_get_source_name", get_source_name(c, out));
}

int atconfig_lock_config(atconfig_t *c)
{
    if (!atconfig_is_initialized(c))
        return not_ready();
    /* Runs without the thread lock. If it were held here, a wait for the source lock would also
       block the other threads that use this store. */
    return failed(c->methods.lock_config(c), "atconfig_lock_config");
}

int atconfig_unlock_config(atconfig_t *c)
{
    if (!atconfig_is_initialized(c))
        return not_ready();
    /* Gives back the source lock from atconfig_lock_config. Like that call it leaves the thread
       lock alone, so operations made between the two still take and release it themselves. */
    return failed(c->methods.unlock_config(c), "atconfig_unlock_config");
}

int atconfig_take_snapshot(atconfig_t *c)
{
    FORWARD(c, "atconfig_take_snapshot", take_snapshot(c));
}
