/*
 * User records and authentication-information records: copies, the rules that decide which
 * fields a domain type needs, and the completion of a user record from the current process's
 * login through the plug-in of its domain type. Records made here carry their texts chained to
 * them (one at_free releases all); at_userinfo_free is for records whose texts were allocated
 * one by one.
 */
#ifndef AT_USERINFO_H
#define AT_USERINFO_H

#include "client/common/at_string.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A deep copy with chained texts; null for null input or when memory is short (0x6003
 * recorded). */
qlnsat_userinfo_t *at_userinfo_dup(const qlnsat_userinfo_t *rec);
/* Frees name, domain name, domain type and password (each when present), then the record. */
void at_userinfo_free(qlnsat_userinfo_t *rec);

/* 1 when the fields fit the record's domain type, else 0 with a level-3 log line naming the
 * rule; this build's rules. */
int is_userinfo_valid(const qlnsat_userinfo_t *rec);
/* 1 when the record may be used to look up a stored credential, else 0; this build's rules. */
int is_userinfo_valid_for_get_cred(const qlnsat_userinfo_t *rec);

/* The two rule sets with the platform given: windows 0 for the Unix rules, 1 for the Windows
 * rules; privileged says whether the caller is the superuser (administrator on Windows). The
 * functions above call these with this build's values. */
int at_userinfo_valid_on(const qlnsat_userinfo_t *rec, int windows);
int at_userinfo_valid_for_get_cred_on(const qlnsat_userinfo_t *rec, int windows, int privileged);

/* A copy of rec completed from the current login: when rec has no user name and its domain type
 * is neither "localhost" nor "pam", the plug-in of the type supplies the user name and, when rec
 * has none, the domain name (a domain name given is never replaced). 0 with *out (at_free);
 * 0x6002 null record; 0x6003. */
int get_updated_userinfo(const qlnsat_userinfo_t *rec, qlnsat_userinfo_t **out);

/* Asks the plug-in of the domain type for the current process's principal. 0; 0x6002 missing
 * argument or no plug-in object; else the plug-in's failure. */
int fill_login_context(const at_string_t *dtype, at_string_t *name, at_string_t *dname);

/* A new record with at_userinfo_dup of the user record, at_brokerinfo_dup of the broker record
 * (each its own allocation) and the callback words copied; null for null input or when memory
 * is short. */
qlnsat_authinfo1_t *qlnsat_authinfo1_dup(const qlnsat_authinfo1_t *rec);

#ifdef __cplusplus
}
#endif

#endif /* AT_USERINFO_H */
