/* Creates, copies, compares and releases domain records. at_domaininfo_new and
   at_domaininfo_assign both fill their record through at_domaininfo_init, which copies each text
   into a block of its own. Since the texts are not chained to the record, at_domaininfo_fini has
   to release them before the record itself is freed. */
#define AT_ERR_SOURCE "at_domaininfo"
/*
 * Domain records.
 */
#include "client/common/at_domaininfo.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"

/* The field is set to null first, so it never keeps an old pointer when text is null or the
   allocation fails. */
static int copy_field(const char *text, char **field)
{
    size_t n;

    *field = NULL;
    if (text == NULL)
        return 0;
    n = strlen(text);
    *field = at_alloc((int)n + 1);
    if (*field == NULL)
        return QLNSAT_ERR_NOMEM;
    memcpy(*field, text, n + 1);
    return 0;
}

int at_domaininfo_init(const char *name, const char *type, qlnsat_domaininfo_t *rec)
{
    if (rec == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "domaininfo NULL");
    /* The record must come in with null texts. Old pointers would be overwritten without being
       freed, and when the name copy fails, domaintype has not been written yet but
       at_domaininfo_fini still frees it. */
    if (copy_field(name, &rec->domainname) != 0 || copy_field(type, &rec->domaintype) != 0) {
        at_domaininfo_fini(rec);
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc domaininfo");
    }
    return 0;
}

qlnsat_domaininfo_t *at_domaininfo_new(const at_string_t *name, const at_string_t *type)
{
    /* Zeroed memory provides the empty record that at_domaininfo_init requires. */
    qlnsat_domaininfo_t *rec = at_calloc(sizeof *rec, NULL);

    if (rec == NULL) {
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_domaininfo_t");
        return NULL;
    }
    if (at_domaininfo_init(name != NULL ? name->str : NULL, type != NULL ? type->str : NULL,
                           rec) != 0) {
        /* at_domaininfo_init has already released the texts and pushed its error, so just the
           record is left to free. */
        at_free(rec);
        return NULL;
    }
    return rec;
}

int at_domaininfo_assign(qlnsat_domaininfo_t *target, const qlnsat_domaininfo_t *source)
{
    if (source == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "domaininfo NULL");
    return at_domaininfo_init(source->domainname, source->domaintype, target);
}

const char *at_domaininfo_getname(const qlnsat_domaininfo_t *rec)
{
    return rec != NULL ? rec->domainname : NULL;
}

const char *at_domaininfo_gettype(const qlnsat_domaininfo_t *rec)
{
    return rec != NULL ? rec->domaintype : NULL;
}

int at_domaininfo_fini(qlnsat_domaininfo_t *rec)
{
    if (rec == NULL)
        return 0;
    at_free(rec->domainname);
    at_free(rec->domaintype);
    /* Null pointers make a second call harmless and leave the record ready to be filled again. */
    rec->domainname = NULL;
    rec->domaintype = NULL;
    return 0;
}

void at_domaininfo_free(qlnsat_domaininfo_t *rec)
{
    if (rec == NULL)
        return;
    at_domaininfo_fini(rec);
    at_free(rec);
}

int at_domaininfo_cmp(const qlnsat_domaininfo_t *a, const qlnsat_domaininfo_t *b)
{
    int rc;

    /* A 0 from here means "not comparable" and looks the same as a match; at_domaininfo_equals
       tells the two apart. */
    if (a == NULL || b == NULL || a->domaintype == NULL || a->domainname == NULL ||
        b->domaintype == NULL || b->domainname == NULL)
        return 0;
    /* The type decides first: type "A" with name "z" sorts before type "B" with name "a". */
    rc = strcmp(a->domaintype, b->domaintype);
    if (rc != 0)
        return rc;
    return strcmp(a->domainname, b->domainname);
}

int at_domaininfo_equals(const qlnsat_domaininfo_t *a, const qlnsat_domaininfo_t *b)
{
    if (a == NULL || b == NULL || a->domaintype == NULL || a->domainname == NULL ||
        b->domaintype == NULL || b->domainname == NULL)
        return 0;
    return strcmp(a->domaintype, b->domaintype) == 0 && strcmp(a->domainname, b->domainname) == 0;
}
