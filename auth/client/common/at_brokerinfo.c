/* Builds broker records and splits broker host texts. at_brokerinfo_new and at_brokerinfo_dup both
   go through brokerinfo_make, which chains the host copy to the record so that one at_free
   releases the two together. at_brokerinfo_init instead fills a record the caller supplies, with a
   host that is a block of its own. parse_brokerinfo_host works on strings alone and touches no
   record. */
#define AT_ERR_SOURCE "at_brokerinfo"
/*
 * Broker records.
 */
#include "client/common/at_brokerinfo.h"

#include <stdlib.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"

/* text must not be null, so callers test it first. The copy is chained behind parent and includes
   the terminator. */
static char *copy_text(const char *text, void *parent)
{
    size_t n = strlen(text);
    char *copy = at_chain_alloc(parent, (int)n + 1);

    if (copy != NULL)
        memcpy(copy, text, n + 1);
    return copy;
}

int at_brokerinfo_init(const char *host, int port, qlnsat_brokerinfo_t *rec)
{
    if (rec == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG, "brokerinfo NULL");
    rec->host = NULL;
    rec->port = port;
    if (host != NULL) {
        /* With no parent the copy is not tied to rec, which may not be an at_alloc block at all.
           Freeing rec therefore leaves the host allocated, and it needs its own at_free. */
        rec->host = copy_text(host, NULL);
        if (rec->host == NULL)
            return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc host");
    }
    return 0;
}

static qlnsat_brokerinfo_t *brokerinfo_make(const char *host, int port)
{
    qlnsat_brokerinfo_t *rec = at_calloc(sizeof *rec, NULL);

    if (rec == NULL) {
        AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_brokerinfo_t");
        return NULL;
    }
    rec->port = port;
    if (host != NULL) {
        rec->host = copy_text(host, rec);
        if (rec->host == NULL) {
            at_free(rec);
            AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc host");
            return NULL;
        }
    }
    return rec;
}

qlnsat_brokerinfo_t *at_brokerinfo_new(const at_string_t *host, int port)
{
    return brokerinfo_make(host != NULL ? host->str : NULL, port);
}

qlnsat_brokerinfo_t *at_brokerinfo_dup(const qlnsat_brokerinfo_t *rec)
{
    if (rec == NULL)
        return NULL;
    return brokerinfo_make(rec->host, rec->port);
}

void at_brokerinfo_free(qlnsat_brokerinfo_t *rec)
{
    at_free(rec);
}

/* s becomes a copy of the first n bytes of text (an empty text for n 0). */
static int assign_bytes(at_string_t *s, const char *text, size_t n)
{
    /* at_strassign takes no length, so the bytes first go into a terminated temporary. */
    char *part = at_alloc((int)n + 1);
    int rc;

    if (part == NULL)
        return QLNSAT_ERR_NOMEM;
    memcpy(part, text, n);
    part[n] = '\0';
    rc = at_strassign(s, part);
    at_free(part);
    return rc;
}

int parse_brokerinfo_host(const at_string_t *host, at_string_t *hostname,
                          at_string_t *service_id, int *znx_port)
{
    const char *text, *first, *second;

    if (host == NULL || host->str == NULL || host->len <= 0 || hostname == NULL ||
        service_id == NULL || znx_port == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG,
                          "hoststr or hostname or service_id, or znx_port NULL");
    /* The outputs are cleared before the host text is read, so host must be a different string
       from both of them. */
    if (at_strassign(hostname, "") != 0 || at_strassign(service_id, "") != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc host name");
    *znx_port = 0;

    text = host->str;
    /* "h!14!svc" has its separators at offsets 1 and 4 and gives host name "h", port 14 and
       service id "svc". */
    first = strchr(text, '!');
    if (first == NULL) {
        if (at_strassign(hostname, text) != 0)
            return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc host name");
        return 0;
    }
    /* The host name is stored before the rest is checked, so a call refused further down can leave
       it filled while the service id is empty and the port 0. */
    if (assign_bytes(hostname, text, (size_t)(first - text)) != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc host name");
    second = strchr(first + 1, '!');
    if (second == NULL)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG,
                          "BrokerInfo->host Format is '<host>!<ZNXPort>!<ServiceID>'");
    /* Refuses an empty port as in "h!!svc" and an empty service id as in "h!14!". */
    if (second == first + 1 || second[1] == '\0')
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_INVALIDARG,
                          "Invalid Broker Info structure");
    *znx_port = (int)strtol(first + 1, NULL, 10);
    if (at_strassign(service_id, second + 1) != 0)
        return AT_ERR_PUT(AT_LIB_CREDMGR, 0, QLNSAT_ERR_NOMEM, "Unable to alloc service id");
    return 0;
}
