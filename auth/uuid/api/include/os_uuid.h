/*
 * The host UUID API: one persistent identity per host, taken from the hypervisor or generated
 * once, kept in two copies with a checksum file beside them, and read back only when it matches
 * the checksum. The host UUID library libhostid_t.so exports exactly these functions; the
 * authentication library, the host UUID tool and the UUID Java bridge link the same code.
 *
 * Every function returns 0 or one of the UUID_ERR_ codes below (the host UUID tool prints their
 * texts), or -1 when the checksum cannot be computed. The handle argument is there for the
 * callers' sake and is never used. What a function hands out through an out pointer is
 * allocated with malloc and released by the caller with uuid_free; on failure nothing is handed
 * out. All functions are thread-safe; creators in any process of the host are serialised.
 */
#ifndef OS_UUID_H
#define OS_UUID_H

#include <stdint.h>

#if defined(__GNUC__)
#define HOSTUUID_API __attribute__((visibility("default")))
#else
#define HOSTUUID_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte RFC 4122 UUID; integer fields in host byte order. */
typedef struct os_uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} os_uuid;

/* Length of the text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}". */
#define OS_UUID_TEXT_LEN 38

/* An initialisation attribute (such as {"_location_lib", 0, path}); accepted, not used. */
typedef struct uuid_attr_s {
    const char *name;
    int type;
    const char *value;
} uuid_attr_t;

typedef void *uuid_handle_t;

#define UUID_SUCCESS 0
#define UUID_ERR_PATH_TOO_LONG 1   /* a file path would exceed 1023 characters */
#define UUID_ERR_INTERNAL 2        /* internal error; also a null out pointer */
#define UUID_ERR_NO_MEMORY 3       /* out of memory, or the generator's state cannot be written */
#define UUID_ERR_EXISTS 4          /* a host UUID exists and no reset was asked */
#define UUID_ERR_GENERATE 5        /* UUID generation failed */
#define UUID_ERR_MKDIR 6           /* a Windows directory cannot be created */
#define UUID_ERR_OPEN 7            /* a file cannot be created or opened */
#define UUID_ERR_WRITE 8           /* a write failed */
#define UUID_ERR_READ 9            /* a read failed */
#define UUID_ERR_NO_SYSTEMROOT 10  /* the Windows variable "SystemRoot" is not set */
#define UUID_ERR_CHECKSUM 11       /* the UUID does not match the stored checksum */
#define UUID_ERR_SEEK 12           /* a file position cannot be set or read */
#define UUID_ERR_EMPTY 13          /* an empty file or no "OS_UUID" entry */
#define UUID_ERR_PERMISSIONS 14    /* file permissions cannot be set */
#define UUID_ERR_DIGEST_LENGTH 15  /* invalid checksum length */
/* 16 to 22 are answered by the host UUID loader and the host UUID tool. */
#define UUID_ERR_SYMBOL 16         /* a symbol cannot be found */
#define UUID_ERR_INVALID_ARG 17    /* a null argument, or a path that would not fit */
#define UUID_ERR_NOT_SUPPORTED 18  /* an unknown command, or an unload with nothing loaded */
#define UUID_ERR_LOAD_LIBRARY 19   /* the host UUID library cannot be opened */
#define UUID_ERR_NO_TERMINATE 20   /* the opened file has no uuid_terminate */
#define UUID_ERR_USAGE 21          /* a wrong command line */
#define UUID_ERR_NO_SPACE 22
#define UUID_ERR_NO_DIRECTORY 23   /* a UUID directory does not exist */
#define UUID_ERR_XEN_STORE 24
#define UUID_ERR_XEN_STORE_READ 25
#define UUID_ERR_LAST 26           /* end of the table */
#define UUID_ERR_CHECKSUM_COMPUTE (-1)

/* The texts of the codes 0 to UUID_ERR_LAST, indexed by code (the last closes the table and is
 * never shown). */
HOSTUUID_API extern const char *const hostuuid_err_msgs[UUID_ERR_LAST + 1];

/* Sets up the trace output from UUID_API_DEBUG_LEVEL and UUID_API_DEBUG_FILE; 0. The attributes
 * and the handle are neither read nor written. */
HOSTUUID_API int uuid_initialize(const uuid_attr_t *attrs, int count, uuid_handle_t *handle);
/* 0; nothing else (the host UUID loader recognises the library by this function). */
HOSTUUID_API int uuid_terminate(uuid_handle_t handle);
/* Frees a block handed out by this API; null is allowed. 0. */
HOSTUUID_API int uuid_free(uuid_handle_t handle, void *block);

/* The stored host UUID text (primary copy, else the second copy), checked against the checksum
 * file; *len (when not null) is its length. */
HOSTUUID_API int get_os_uuid_str(uuid_handle_t handle, char **text, int *len);
/* get_os_uuid_str, parsed into a new record. */
HOSTUUID_API int get_os_uuid(uuid_handle_t handle, os_uuid **uuid);
/* Makes, stores and returns the host UUID. Without reset an existing one is handed out with 4
 * and nothing is touched; one that exists but cannot be read or checked is never replaced
 * without reset (its failure code is returned). */
HOSTUUID_API int create_os_uuid(uuid_handle_t handle, os_uuid **uuid, int reset);
/* A newly generated UUID as text; nothing is stored. */
HOSTUUID_API int get_os_uuid_str_new(uuid_handle_t handle, char **text, int *len);
/* The text form of a record in a new 1024-byte buffer (lower case). */
HOSTUUID_API int os_uuid_to_string(uuid_handle_t handle, const os_uuid *uuid, char **text,
                                   int *len);

/* Kept for callers of the older interface: they do nothing and return 0. */
HOSTUUID_API int create_host_uuid(uuid_handle_t handle, os_uuid **uuid, int reset);
HOSTUUID_API int get_host_uuid_str(uuid_handle_t handle, char **text, int *len);

#ifdef __cplusplus
}
#endif

#endif /* OS_UUID_H */
