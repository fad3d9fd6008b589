#define AT_ERR_SOURCE "atconfig_file"
/*
 * The text format of the configuration files. The writer produces two line forms:
 *
 *   [Security\Authentication\Logging]
 *   "name"="text as stored"      "name"=dword:0000001f      "name"=hex:0a,ff,00
 *
 * each ended by a line feed, sections in pre-order with their values first. The reader is
 * lenient in what it skips (comments, blank and unknown lines, carriage returns at line ends)
 * and applies every section and value line to the tree; it reads each line whole.
 */
#include "client/atconfig/atconfig_file.h"

#include <stdio.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))

/* Reading */

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* An unsigned hexadecimal number as the C library reads one (white space, a sign and "0x" may
 * lead; it stops at the first other character; no digits give 0), held in 32 bits: a larger
 * number gives all ones. */
static uint32_t parse_hex(const char *p, const char *end)
{
    uint64_t v = 0;
    int neg = 0;
    int over = 0;

    while (p < end && is_space(*p))
        p++;
    if (p < end && (*p == '+' || *p == '-'))
        neg = *p++ == '-';
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexval(p[2]) >= 0)
        p += 2;
    for (; p < end && hexval(*p) >= 0; p++) {
        v = v * 16 + (uint64_t)hexval(*p);
        if (v > 0xffffffffu)
            over = 1, v = 0xffffffffu;
    }
    if (over)
        return 0xffffffffu;
    return neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
}

static int starts_with(const char *p, const char *end, const char *word)
{
    size_t n = strlen(word);
    return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}

static const char *last_of(const char *p, const char *end, char c)
{
    while (end > p) {
        end--;
        if (*end == c)
            return end;
    }
    return NULL;
}

/* "hex:" fields: two digits and a separator each, the line's end closing the last one (also
 * at the end of a file without a final line feed). */
static int read_bytes(const char *p, const char *end, unsigned char **bytes, int *len)
{
    size_t chars = (size_t)(end - p);
    size_t n = chars > 0 ? (chars + 1) / 3 : 0;
    size_t i;

    *bytes = NULL;
    *len = 0;
    if (n > 0x7ffffffe)
        return QLNSAT_ERR_NOMEM;
    *bytes = at_alloc((int)n + 1);
    if (*bytes == NULL)
        return QLNSAT_ERR_NOMEM;
    /* Byte i is the number that starts at character 3i, cut to its low eight bits. */
    for (i = 0; i < n; i++)
        (*bytes)[i] = (unsigned char)(parse_hex(p + 3 * i, end) & 0xff);
    (*bytes)[n] = 0;
    *len = (int)n;
    return 0;
}

/* The payload of a value line, into v. 1 when the line is one to ignore. */
static int read_payload(const char *p, const char *end, atconfig_file_key_t *v)
{
    if (p < end && *p == '"') {
        const char *close = last_of(p + 1, end, '"');
        if (close == NULL)
            return 1;
        v->type = ATCONFIG_VALUE_STRING;
        return atcf_string_set(&v->text, p + 1, (int)(close - p - 1));
    }
    if (starts_with(p, end, "dword:")) {
        v->type = ATCONFIG_VALUE_INTEGER;
        v->dword = parse_hex(p + 6, end);
        return 0;
    }
    if (starts_with(p, end, "hex:")) {
        v->type = ATCONFIG_VALUE_BINARY;
        return read_bytes(p + 4, end, &v->bytes, &v->len);
    }
    return 1;
}

static int value_line(atconfig_file_section_t *cur, const char *p, const char *end)
{
    const char *name = p + 1;
    const char *close = memchr(name, '"', (size_t)(end - name));
    atconfig_file_key_t parsed, *v;
    int rc;

    if (close == NULL || close + 1 >= end)
        return 0;
    /* The one character after the name (the writer's "=") is not looked at. */
    memset(&parsed, 0, sizeof parsed);
    rc = read_payload(close + 2, end, &parsed);
    if (rc == 1)
        return 0;
    if (rc == 0 && cur == NULL)
        rc = RECORD(QLNSAT_ERR_INVALIDARG, "Invalid section reference");
    if (rc == 0)
        rc = atcf_find_or_add_value(cur, name, (int)(close - name), &v);
    if (rc == 0)
        atcf_value_take(v, &parsed);
    atcf_value_clear(&parsed);
    if (rc == QLNSAT_ERR_NOMEM)
        RECORD(rc, "Unable to alloc config value");
    return rc;
}

static int section_line(atconfig_file_section_t *root, atconfig_file_section_t **cur,
                        const char *p, const char *end)
{
    const char *close = last_of(p + 1, end, ']');
    int rc;

    if (close == NULL)
        return 0;
    rc = atcf_resolve(root, p + 1, (int)(close - p - 1), 1, cur, NULL);
    if (rc == QLNSAT_ERR_INVALIDARG)
        return RECORD(rc, ATCF_ERR_LEADING_BACKSLASH);
    if (rc != 0)
        return RECORD(rc, "Unable to alloc config section");
    return 0;
}

int atcf_parse(atconfig_file_section_t *root, const char *text, size_t len)
{
    const char *p = text, *end = text + len;
    atconfig_file_section_t *cur = NULL;

    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *le = nl != NULL ? nl : end;
        int rc = 0;

        if (le > p && le[-1] == '\r')
            le--;
        if (le > p && *p == '[')
            rc = section_line(root, &cur, p, le);
        else if (le > p && *p == '"')
            rc = value_line(cur, p, le);
        if (rc != 0)
            return rc;
        p = nl != NULL ? nl + 1 : end;
    }
    return 0;
}

/* Writing */

typedef struct {
    char *buf;
    size_t len;
    size_t cap;
    int failed;
} outbuf_t;

static void put(outbuf_t *o, const char *s, size_t n)
{
    if (o->failed)
        return;
    if (o->len + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 4096;
        char *grown;
        while (cap < o->len + n + 1)
            cap *= 2;
        if (cap > 0x7fffffff || (grown = at_realloc(o->buf, (int)cap)) == NULL) {
            o->failed = 1;
            return;
        }
        o->buf = grown;
        o->cap = cap;
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
}

static void puts_(outbuf_t *o, const char *s)
{
    put(o, s, strlen(s));
}

static void put_value(outbuf_t *o, const atconfig_file_key_t *v)
{
    static const char digits[] = "0123456789abcdef";
    char tmp[24];
    int i;

    if (v->type < ATCONFIG_VALUE_STRING || v->type > ATCONFIG_VALUE_BINARY)
        return; /* never set: no line */
    puts_(o, "\"");
    put(o, v->named.name.str, (size_t)v->named.name.len);
    puts_(o, "\"=");
    switch (v->type) {
    case ATCONFIG_VALUE_STRING:
        puts_(o, "\"");
        put(o, v->text.str, (size_t)v->text.len);
        puts_(o, "\"");
        break;
    case ATCONFIG_VALUE_INTEGER:
        snprintf(tmp, sizeof tmp, "dword:%08x", (unsigned int)v->dword);
        puts_(o, tmp);
        break;
    default:
        puts_(o, "hex:");
        for (i = 0; i < v->len; i++) {
            tmp[0] = digits[v->bytes[i] >> 4];
            tmp[1] = digits[v->bytes[i] & 15];
            tmp[2] = ',';
            put(o, tmp, i + 1 < v->len ? 3 : 2);
        }
        break;
    }
    puts_(o, "\n");
}

static void put_section(outbuf_t *o, const atconfig_file_section_t *s)
{
    const atconfig_file_key_t *v;
    const atconfig_file_section_t *c;

    puts_(o, "[");
    put(o, s->path.str, (size_t)s->path.len);
    puts_(o, "]\n");
    for (v = s->values; v != NULL; v = v->next)
        put_value(o, v);
    for (c = s->subsections; c != NULL; c = c->next)
        put_section(o, c);
}

int atcf_format(const atconfig_file_section_t *root, char **text, size_t *len)
{
    outbuf_t o = {NULL, 0, 0, 0};
    const atconfig_file_section_t *c;

    *text = NULL;
    *len = 0;
    put(&o, "", 0); /* an empty tree still gives a text */
    for (c = root->subsections; c != NULL; c = c->next)
        put_section(&o, c);
    if (o.failed || o.buf == NULL) {
        at_free(o.buf);
        return QLNSAT_ERR_NOMEM;
    }
    o.buf[o.len] = '\0';
    *text = o.buf;
    *len = o.len;
    return 0;
}

/* What the format cannot carry */

static int has_line_break(const char *s, int len)
{
    return len > 0 &&
           (memchr(s, '\n', (size_t)len) != NULL || memchr(s, '\r', (size_t)len) != NULL);
}

int atcf_check_section_name(const char *name, int len)
{
    if (has_line_break(name, len))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Section name holds a line break");
    return 0;
}

int atcf_check_value_name(const char *name, int len)
{
    if (has_line_break(name, len))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Value name holds a line break");
    if (len > 0 && memchr(name, '"', (size_t)len) != NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Value name holds a double quote");
    return 0;
}

int atcf_check_text(const char *text, int len)
{
    if (has_line_break(text, len))
        return RECORD(QLNSAT_ERR_INVALIDARG, "Text value holds a line break");
    return 0;
}

void atcf_dump_tree(const atconfig_file_section_t *s)
{
    const atconfig_file_section_t *c;

    printf("[%s] : %d\n", s->path.str, s->refs);
    for (c = s->subsections; c != NULL; c = c->next)
        atcf_dump_tree(c);
}
