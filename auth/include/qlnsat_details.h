/*
 * What the library tells of a credential (qlnsAtExtractInfo) and what a broker tells of a
 * principal or a group (qlnsAtValidatePrpl, qlnsAtValidateGroup). Every record handed out is
 * one block with its texts and arrays chained to it: one qlnsAtFree releases it all. The group
 * record is the caller's; the library only reads it during the call.
 */
#ifndef QLNSAT_DETAILS_H
#define QLNSAT_DETAILS_H

#include "qlnsat_export.h"
#include "qlnsat_records.h"

QLNSAT_BEGIN_DECLS

/* The details of a credential's leaf certificate (the name is spelled so in the interface). */
typedef struct qlnsat_credential_detials_s {
    qlnsat_userinfo_t *userinfo; /* from the subject; "unknown" for an empty part; no password */
    char *expiry;                /* "Mon DD HH:MM:SS YYYY GMT" */
    unsigned char hash[20];      /* SHA-1 of the leaf */
    char **groups;               /* the leaf's groups, null when it has none */
    int num_groups;
    char *issuer;                /* "/CN=.../OU=.../O=..." */
    char *subject;
    char *reserved_text;         /* always a single blank */
    char *serial;                /* "0x..." */
    int is_root_broker;
    int reserved1;
    int is_web_credential;
    int can_proxy;
    int can_accept_proxy;
    int reserved2[2];
} qlnsat_credential_detials_t;

/* The group a validation asks about; "qx" and "nt" groups need a domain name. */
typedef struct qlnsat_groupinfo_s {
    char *domaintype;
    char *domainname;
    char *groupname;
} qlnsat_groupinfo_t;

/* Id types of principal and group details. */
#define QLNSAT_ID_TYPE_NUMBER 1
#define QLNSAT_ID_TYPE_TEXT 2

/* What a broker knows of a principal. */
typedef struct qlnsat_prpl_details_s {
    char *fullname;
    char *comment;
    int id_type; /* QLNSAT_ID_TYPE_NUMBER: id.number; QLNSAT_ID_TYPE_TEXT: id.text */
    union {
        int number;
        char *text;
    } id;
    int locked; /* 0 or 1 */
    int num_groups;
    char **groups;
} qlnsat_prpl_details_t;

/* What a broker knows of a group. */
typedef struct qlnsat_group_details_s {
    char *name;
    char *comment;
    int id_type;
    union {
        int number;
        char *text;
    } id;
} qlnsat_group_details_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_DETAILS_H */
