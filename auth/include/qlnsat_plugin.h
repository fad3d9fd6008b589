/*
 * The authentication plug-in interface: what a shared library must provide for the
 * authentication library to serve a kind of domain with it.
 *
 * A plug-in exports three C functions (declare them with QLNSAT_PLUGIN_API):
 *
 *   int initialize_plugin_lib(void *, void *, void *)
 *       Called once, right after the file is opened, with three null arguments; 0 means
 *       ready. Any other result makes the library close the file again. Optional.
 *   authenticate_t *get_authentication(void *handle)
 *       Called each time an object is wanted, with the caller's library handle (may be null).
 *       Returns a new object or null. Required: a file without it serves no request.
 *   int terminate_plugin_lib(void)
 *       Called once before the library closes the file at its termination; the result is
 *       ignored. Optional.
 *
 * The object is one block of the library's chained allocator, zero-filled, with context,
 * methods and name set; the library frees it (after the finalize operation) whoever created
 * it. Counted strings handed out through the operations are filled with texts of the same
 * allocator. The library keeps the file loaded until it terminates.
 *
 * A file is loaded only from a directory tree that no one but root (or the owner of the
 * library) can change, and a plug-in for the threaded library (lib<name>_t.so) must not
 * depend on the single-threaded one (libqlnsat.so), nor the other way round.
 *
 * An object belongs to one caller at a time and carries no lock; a plug-in guards its own
 * shared state.
 */
#ifndef QLNSAT_PLUGIN_H
#define QLNSAT_PLUGIN_H

#include "qlnsat_export.h"
#include "qlnsat_msgpacket.h"
#include "qlnsat_records.h"
#include "qlnsat_types.h"

QLNSAT_BEGIN_DECLS

/* What a plug-in puts on its three entry points. */
#if defined(__GNUC__)
#define QLNSAT_PLUGIN_API __attribute__((visibility("default")))
#else
#define QLNSAT_PLUGIN_API
#endif

#define QLNSAT_PLUGIN_INIT_SYMBOL "initialize_plugin_lib"
#define QLNSAT_PLUGIN_GET_AUTH_SYMBOL "get_authentication"
#define QLNSAT_PLUGIN_TERM_SYMBOL "terminate_plugin_lib"

/* The auth data type that local-host validation sets on both of its objects. */
#define QLNSAT_AUTH_DATA_LOCALHOST 100

typedef struct authenticate_s authenticate_t;

/* Eleven operations in this fixed order; a null slot is "not provided" and the library's
 * generic operation stands in for it (slots 4, 5 and 7 have none and fail with 0x6002). */
typedef struct at_auth_methods_s {
    /* 0: prepares a new object; the library passes a null argument. */
    int (*initialize)(authenticate_t *auth, void *arg);
    /* 1: releases what the object holds (not the object itself). */
    int (*finalize)(authenticate_t *auth);
    /* 2: the largest token the object produces. */
    int (*get_max_token_size)(authenticate_t *auth, int *size);
    /* 3: the client's next token in out, from the peer's last token in in. */
    int (*generate_client_context)(authenticate_t *auth, at_msgpacket_t *in, at_msgpacket_t *out);
    /* 4: checks the request in in (see below) on the server side; on success sets complete,
     * user name, domain name and id. */
    int (*generate_server_context)(authenticate_t *auth, qlnsat_authinfo1_t *info,
                                   at_msgpacket_t *in, at_msgpacket_t *out);
    /* 5: the calling process's user and domain (also stored in the object). */
    int (*curr_proc_prpl_context)(authenticate_t *auth, qlnsat_string_t *user,
                                  qlnsat_string_t *domain);
    /* 6: the object's user name. */
    int (*get_user_information)(authenticate_t *auth, qlnsat_string_t *user);
    /* 7: the user's group names, comma-separated, primary group first. */
    int (*get_prpl_groups)(authenticate_t *auth, qlnsat_string_t *groups);
    /* 8: the object's domain name. */
    int (*get_domain_information)(authenticate_t *auth, qlnsat_string_t *domain);
    /* 9: the domains served, comma-separated. */
    int (*get_supported_domains)(authenticate_t *auth, qlnsat_string_t *domains);
    /* 10: a principal name as it is shown. */
    int (*get_displayable_name)(authenticate_t *auth, const qlnsat_string_t *name,
                                qlnsat_string_t *out);
} at_auth_methods_t;

/* The authentication object, shared by the library and every plug-in; fields in this order. */
struct authenticate_s {
    void *context;                    /* the caller's library handle; may be null */
    const at_auth_methods_t *methods; /* the creator's table */
    const char *name;                 /* the creator's name, not owned ("generic" built in) */
    int auth_data_type;               /* 0 after creation; set by the library */
    int plugin_state;                 /* the plug-in's own; zeroed at creation, never read */
    int complete;                     /* non-zero once this side has finished successfully */
    qlnsat_authinfo1_t *authinfo;     /* the caller's record, not owned */
    qlnsat_string_t user_name;        /* owned */
    qlnsat_string_t domain_name;      /* owned */
    int id;                           /* -1 after the generic initialise; Unix: primary gid */
    void *private_data;               /* owned; freed by the generic finalise */
};

/* The server-side request a plug-in reads from its input packet (without a terminating zero
 * when local-host validation builds it; the packet size is then the text length):
 *
 *   <command="Authenticate" username="U" password="P" domain="D">
 *
 * with every double quote inside U, P and D written twice and a missing value empty; the
 * whole text is shorter than QLNSAT_PLUGIN_REQUEST_MAX bytes. */
#define QLNSAT_PLUGIN_REQUEST_MAX 2048

/* The entry points' types, for whoever looks them up. */
typedef int (*qlnsat_plugin_init_fn)(void *, void *, void *);
typedef authenticate_t *(*qlnsat_plugin_get_auth_fn)(void *handle);
typedef int (*qlnsat_plugin_term_fn)(void);

QLNSAT_END_DECLS

#endif /* QLNSAT_PLUGIN_H */
