/*
 * The message packet: one broker message in memory, its payload in a resizable buffer that the
 * packet owns. The packet's size never exceeds its buffer's, so whoever writes size bytes into
 * the data (a plug-in writing a token) stays inside the allocation.
 */
#define AT_ERR_SOURCE "msg_packet"

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"

/* Releases the payload buffer and its record, but not the packet record, which the owner still
   frees with at_free. Setting the buffer pointer to null lets a second call return 0 without
   freeing anything twice. */
static int pkt_finalize(at_msgpacket_t *pkt)
{
    if (pkt == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (pkt->buffer != NULL) {
        pkt->buffer->methods->finalize(pkt->buffer);
        at_free(pkt->buffer);
        pkt->buffer = NULL;
    }
    return 0;
}

/* A null packet gives 0, which a caller can't tell from a packet whose type is 0. */
static uint32_t pkt_get_type(at_msgpacket_t *pkt)
{
    return pkt != NULL ? pkt->type : 0;
}

static int pkt_set_type(at_msgpacket_t *pkt, uint32_t type)
{
    if (pkt == NULL)
        return QLNSAT_ERR_INVALIDARG;
    pkt->type = type;
    return 0;
}

static int pkt_get_unicode_setting(at_msgpacket_t *pkt)
{
    return pkt != NULL ? pkt->unicode : 0;
}

static int pkt_get_size(at_msgpacket_t *pkt)
{
    return pkt != NULL ? pkt->size : 0;
}

/* The packet's size and the buffer's size are separate counts. Shrinking lowers only the packet's
   count, so the allocation and pointers from pkt_get_data stay valid; growing may replace the
   allocation and make those pointers stale. */
static int pkt_set_size(at_msgpacket_t *pkt, int size)
{
    int old;
    int rc;

    if (pkt == NULL || pkt->buffer == NULL)
        return QLNSAT_ERR_INVALIDARG;
    old = pkt->size;
    if (size <= old) {
        pkt->size = size;
        return 0;
    }
    /* The buffer compares against its own size, not the packet's: with a 6-byte buffer and a
       packet size of 2, growing to 10 carries over all 6 old bytes. */
    rc = pkt->buffer->methods->resize(pkt->buffer, size, 1);
    if (rc == 0)
        pkt->size = size;
    return rc; /* on failure the packet keeps the size its buffer still has room for */
}

/* Only records the number; room for the payload is made by pkt_set_size. */
static int pkt_set_max_size(at_msgpacket_t *pkt, int size)
{
    if (pkt == NULL)
        return QLNSAT_ERR_INVALIDARG;
    pkt->max_size = size;
    return 0;
}

/* With len 0 the buffer keeps its old bytes and reports success, yet the packet becomes empty
   because its own size is set to 0. */
static int pkt_set_data(at_msgpacket_t *pkt, const void *src, int len)
{
    int rc;

    if (pkt == NULL || pkt->buffer == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = pkt->buffer->methods->set_data(pkt->buffer, src, len);
    /* A failed allocation leaves the buffer empty, and so the packet. */
    pkt->size = rc == 0 ? len : 0;
    return rc;
}

/* Zeroes the whole buffer, including bytes beyond the packet's current size, and leaves type and
   size as they are. */
static int pkt_clear(at_msgpacket_t *pkt)
{
    if (pkt == NULL || pkt->buffer == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return pkt->buffer->methods->clear(pkt->buffer);
}

/* The pointer belongs to the packet's buffer and is null while that buffer has size 0. */
static char *pkt_get_data(at_msgpacket_t *pkt)
{
    if (pkt == NULL || pkt->buffer == NULL)
        return NULL;
    return pkt->buffer->methods->get_buffer(pkt->buffer);
}

static int pkt_copy(at_msgpacket_t *pkt, const at_msgpacket_t *other)
{
    int rc;

    if (pkt == NULL || other == NULL || pkt->buffer == NULL || other->buffer == NULL)
        return QLNSAT_ERR_INVALIDARG;
    pkt->type = other->type;
    pkt->size = other->size;
    pkt->max_size = other->max_size;
    pkt->unicode = other->unicode;
    /* Copies the whole buffer rather than just size bytes, so the size taken over above fits here
       too. On failure the buffer is empty, hence the reset to 0, while type, max_size and unicode
       already hold the other packet's values. */
    rc = pkt->buffer->methods->copy(pkt->buffer, other->buffer);
    if (rc != 0)
        pkt->size = 0;
    return rc;
}

/* Entries are matched to the table's fields by position. Several share one signature, such as
   pkt_get_size and pkt_get_unicode_setting, so swapping them would still compile. */
static const at_msgpacket_methods_t g_methods = {
    pkt_finalize, pkt_get_type, pkt_set_type, pkt_get_unicode_setting,
    pkt_get_size, pkt_set_size, pkt_set_max_size, pkt_set_data,
    pkt_clear,    pkt_get_data, pkt_copy,
};

const at_msgpacket_methods_t *get_at_msgpacket_methods(void)
{
    return &g_methods;
}

/* Leaves max_size and unicode untouched, which is why the record must come in zeroed. */
int at_msgpacket_t_initialize(at_msgpacket_t *pkt, uint32_t type, int size)
{
    if (pkt == NULL)
        return QLNSAT_ERR_INVALIDARG;
    pkt->methods = &g_methods;
    pkt->type = type;
    pkt->size = size;
    pkt->buffer = at_resizablebuffer_new(size);
    if (pkt->buffer == NULL)
        return QLNSAT_ERR_NOMEM;
    return 0;
}

at_msgpacket_t *at_msgpacket_new(uint32_t type, int size)
{
    at_msgpacket_t *pkt;
    int rc;

    pkt = (at_msgpacket_t *)at_calloc((int)sizeof(*pkt), NULL);
    if (pkt == NULL) {
        AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_NOMEM, "Unable to alloc at_msgpacket_t");
        return NULL;
    }
    rc = at_msgpacket_t_initialize(pkt, type, size);
    if (rc != 0) {
        AT_ERR_PUT(AT_LIB_MSG, 0, rc, "at_msgpacket_t initialize failed");
        /* The one step that can fail here is creating the buffer, so there is only the record to
           free. */
        at_free(pkt);
        return NULL;
    }
    return pkt;
}
