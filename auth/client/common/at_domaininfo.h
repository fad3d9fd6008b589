/*
 * Domain records (domain type and domain name). Unlike the broker and user records, a domain
 * record filled here holds separately allocated texts: at_domaininfo_fini empties it and
 * at_domaininfo_free releases texts and record.
 */
#ifndef AT_DOMAININFO_H
#define AT_DOMAININFO_H

#include "client/common/at_string.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills an empty record with copies of name and type (a null text stays null). 0; 0x6002 null
 * record; 0x6003 (the record is then empty). */
int at_domaininfo_init(const char *name, const char *type, qlnsat_domaininfo_t *rec);
/* A new record filled by at_domaininfo_init, or null. */
qlnsat_domaininfo_t *at_domaininfo_new(const at_string_t *name, const at_string_t *type);
/* at_domaininfo_init of the empty target with the source's name and type. */
int at_domaininfo_assign(qlnsat_domaininfo_t *target, const qlnsat_domaininfo_t *source);
const char *at_domaininfo_getname(const qlnsat_domaininfo_t *rec);
const char *at_domaininfo_gettype(const qlnsat_domaininfo_t *rec);
/* Frees both texts and leaves them null; 0 (also for null). */
int at_domaininfo_fini(qlnsat_domaininfo_t *rec);
/* at_domaininfo_fini, then frees the record. */
void at_domaininfo_free(qlnsat_domaininfo_t *rec);
/* 0 when a record or any of the four texts is null; else strcmp of the types, then of the
 * names. */
int at_domaininfo_cmp(const qlnsat_domaininfo_t *a, const qlnsat_domaininfo_t *b);
/* 1 when both types and both names are byte-wise equal; 0 otherwise or when anything is null. */
int at_domaininfo_equals(const qlnsat_domaininfo_t *a, const qlnsat_domaininfo_t *b);

#ifdef __cplusplus
}
#endif

#endif /* AT_DOMAININFO_H */
