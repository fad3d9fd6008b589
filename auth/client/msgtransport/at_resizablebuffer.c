/*
 * The resizable buffer: a byte buffer that keeps two zero bytes behind its contents, so that a
 * payload read from the wire can be used as a zero-terminated text.
 */
#define AT_ERR_SOURCE "resizablebuffer"

#include <limits.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"

/* Size + 2 zero bytes, or null for a size of 0 or less. *ok is 0 when memory is short (or the
 * size cannot carry its two terminating bytes). */
static char *alloc_zeroed(int size, int *ok)
{
    char *data;

    *ok = 1;
    if (size <= 0)
        return NULL;
    /* Keeps size + 2 from overflowing: the largest size let through, INT_MAX - 2, asks for exactly
       INT_MAX bytes. */
    if (size > INT_MAX - 2) {
        *ok = 0;
        return NULL;
    }
    data = (char *)at_alloc(size + 2);
    if (data == NULL) {
        *ok = 0;
        return NULL;
    }
    memset(data, 0, (size_t)size + 2);
    return data;
}

/* Frees the data but not the record. With size reset to 0, a second call skips the free. */
static int buf_finalize(at_resizablebuffer_t *buf)
{
    if (buf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (buf->size > 0)
        at_free(buf->data);
    buf->data = NULL;
    buf->size = 0;
    return 0;
}

/* Gives the buffer a new zeroed block and drops the old contents, except when the size is
   unchanged: then both block and contents stay. */
static int buf_set_size(at_resizablebuffer_t *buf, int size)
{
    int ok;

    if (buf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (size == buf->size)
        return 0;
    /* The old block goes before the new one is requested, so a failed allocation leaves an empty
       buffer, unlike buf_resize. */
    at_free(buf->data);
    buf->data = alloc_zeroed(size, &ok);
    if (!ok) {
        buf->size = 0;
        return QLNSAT_ERR_NOMEM;
    }
    buf->size = size;
    return 0;
}

/* src must lie outside this buffer, since a changed length frees the old block before the bytes
   are copied. */
static int buf_set_data(at_resizablebuffer_t *buf, const void *src, int len)
{
    int rc;

    if (buf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* Tested before src, so a null src with length 0 is accepted. */
    if (len <= 0)
        return 0;
    if (src == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = buf_set_size(buf, len);
    if (rc != 0)
        return rc;
    memcpy(buf->data, src, (size_t)len);
    /* An unchanged size keeps the old allocation, whose tail a writer may have touched. */
    buf->data[len] = '\0';
    buf->data[len + 1] = '\0';
    return 0;
}

/* Allocates first and swaps last, which is what lets a failure leave size and contents intact. */
static int buf_resize(at_resizablebuffer_t *buf, int size, int keep)
{
    char *data;
    int ok;

    if (buf == NULL || size < 0)
        return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_INVALIDARG,
                          "resizable buffer is null or sufficient");
    /* An unchanged size keeps the contents even when keep is 0. */
    if (size == buf->size)
        return 0;
    data = alloc_zeroed(size, &ok);
    if (!ok)
        return QLNSAT_ERR_NOMEM; /* the buffer stays as it was */
    /* Copies the smaller of the two sizes; whatever lies behind is already zero from alloc_zeroed.
       For a new size of 0 data is null and nothing is copied. */
    if (keep && data != NULL && buf->size > 0 && buf->data != NULL)
        memcpy(data, buf->data, (size_t)(buf->size < size ? buf->size : size));
    at_free(buf->data);
    buf->data = data;
    buf->size = size;
    return 0;
}

static int buf_clear(at_resizablebuffer_t *buf)
{
    if (buf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (buf->size > 0 && buf->data != NULL)
        memset(buf->data, 0, (size_t)buf->size + 2);
    return 0;
}

static char *buf_get_buffer(at_resizablebuffer_t *buf)
{
    return buf != NULL ? buf->data : NULL;
}

static int buf_copy(at_resizablebuffer_t *buf, const at_resizablebuffer_t *other)
{
    int rc;

    if (buf == NULL || other == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* Equal buffers need no write. Copying a buffer onto itself also ends here, before memcpy
       could meet overlapping memory. */
    if (buf->size == other->size &&
        (buf->size <= 0 || memcmp(buf->data, other->data, (size_t)buf->size) == 0))
        return 0;
    /* With equal sizes but different contents this keeps the block, and the memcpy below
       overwrites it in place. */
    rc = buf_set_size(buf, other->size);
    if (rc != 0)
        return rc;
    /* The other buffer's two trailing bytes are copied as they are, not zeroed anew. */
    if (other->size > 0)
        memcpy(buf->data, other->data, (size_t)other->size + 2);
    return 0;
}

/* Matched to the table's fields by position; buf_finalize and buf_clear share a signature, so a
   swap would compile. */
static const at_resizablebuffer_methods_t g_methods = {
    buf_finalize, buf_set_size, buf_set_data, buf_resize, buf_clear, buf_get_buffer, buf_copy,
};

const at_resizablebuffer_methods_t *get_at_resizablebuffer_methods(void)
{
    return &g_methods;
}

int at_resizablebuffer_t_initialize(at_resizablebuffer_t *buf, int size)
{
    if (buf == NULL)
        return QLNSAT_ERR_INVALIDARG;
    buf->methods = &g_methods;
    /* buf_set_size reads the size and frees the data, so both need defined values first; the
       record may arrive uninitialized. For size 0 the sizes then match and nothing is allocated. */
    buf->size = 0;
    buf->data = NULL;
    return buf_set_size(buf, size);
}

at_resizablebuffer_t *at_resizablebuffer_new(int size)
{
    at_resizablebuffer_t *buf;
    int rc;

    buf = (at_resizablebuffer_t *)at_calloc((int)sizeof(*buf), NULL);
    if (buf == NULL) {
        AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_NOMEM, "Unable to alloc at_resizablebuffer_t");
        return NULL;
    }
    rc = at_resizablebuffer_t_initialize(buf, size);
    if (rc != 0) {
        AT_ERR_PUT(AT_LIB_MSG, 0, rc, "at_resizablebuffer_t initialize failed");
        /* After a failed initialize the data pointer is null, so freeing the record is enough. */
        at_free(buf);
        return NULL;
    }
    return buf;
}
