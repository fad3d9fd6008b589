/*
 * The records that say who authenticates and against which broker. They cross the library's
 * interface in both directions, so their layout is fixed. Every text is NUL-terminated; a field
 * without a value is null (an empty text is a value). Records the library returns are freed
 * with qlnsAtFree.
 */
#ifndef QLNSAT_RECORDS_H
#define QLNSAT_RECORDS_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

typedef struct qlnsat_domaininfo_s {
    char *domaintype; /* "localhost", "pam", "gssapi", "qx", "secureid", "nt", or a plug-in type */
    char *domainname;
} qlnsat_domaininfo_t;

typedef struct qlnsat_userinfo_s {
    qlnsat_domaininfo_t domain;
    char *name;
    char *password;
} qlnsat_userinfo_t;

/* host is a host name or address, or a port-exchange address "<host>!<ZNXPort>!<ServiceID>";
 * port 0 means none given (2821 is used for a plain host). */
typedef struct qlnsat_brokerinfo_s {
    char *host;
    int port;
} qlnsat_brokerinfo_t;

/* A user's authentication with the callbacks of an interactive exchange: prompt_cb produces a
 * reply to a prompt (0) or none (-1); release_cb is handed each reply once it has been used. */
typedef struct qlnsat_authinfo1_s {
    qlnsat_userinfo_t *userinfo;
    qlnsat_brokerinfo_t *brokerinfo; /* may be null */
    void *cb_data;
    void (*release_cb)(void *cb_data, char *reply);
    int (*prompt_cb)(void *cb_data, const char *prompt, int prompt_len, char **reply,
                     int *reply_len);
} qlnsat_authinfo1_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_RECORDS_H */
