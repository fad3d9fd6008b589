/*
 * Counted strings over the chained allocator.
 */
#include "client/common/at_string.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

/* Only space and tab separate words; a newline counts as part of a word. */
static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* memcmp and strncmp promise only the sign of their result; this turns it into exactly -1, 0 or 1. */
static int sign_of(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

/* A new NUL-terminated copy of len bytes of text. */
static char *dup_bytes(const char *text, size_t len)
{
    char *copy;

    /* Lengths are kept as int, and the allocation needs one byte more for the NUL, so the longest
       accepted text is INT_MAX - 1 bytes. */
    if (len >= INT_MAX)
        return NULL;
    copy = at_alloc((int)len + 1);
    if (copy == NULL)
        return NULL;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

/* Replaces s's text with a copy of len bytes of text; the copy is made before the old text is
 * freed, so text may point into s's own buffer. */
static int set_bytes(at_string_t *s, const char *text, size_t len)
{
    char *copy = dup_bytes(text, len);

    if (copy == NULL)
        return QLNSAT_ERR_NOMEM;
    at_free(s->str);
    s->str = copy;
    s->len = (int)len;
    return 0;
}

/* Treats s as uninitialised: the old pointer is overwritten, not freed, so calling this on a
   string that holds text leaks it. The fields are cleared before set_bytes, which frees s->str,
   and s stays empty if the allocation fails. */
int at_strinit(at_string_t *s, const char *text)
{
    if (s == NULL)
        return QLNSAT_ERR_INVALIDARG;
    s->str = NULL;
    s->len = 0;
    if (text == NULL)
        return 0;
    return set_bytes(s, text, strlen(text));
}

int at_strninit(at_string_t *s, const char *text, int n)
{
    size_t len = 0;

    if (s == NULL)
        return QLNSAT_ERR_INVALIDARG;
    s->str = NULL;
    s->len = 0;
    if (text == NULL || n <= 0)
        return 0;
    /* Looks at no more than n bytes, so text needs no NUL within them: "abc" with n = 2 gives
       "ab". */
    while (len < (size_t)n && text[len] != '\0')
        len++;
    return set_bytes(s, text, len);
}

int at_strassign(at_string_t *s, const char *text)
{
    if (s == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* Assigning a string its own text changes nothing. A pointer further into the same buffer goes
       on to set_bytes, which copies before it frees. */
    if (text != NULL && text == s->str)
        return 0;
    if (text == NULL) {
        at_strfini(s);
        return 0;
    }
    return set_bytes(s, text, strlen(text));
}

int at_strcpy(at_string_t *target, const at_string_t *source)
{
    if (target == NULL || source == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (source->str == NULL || source->len == 0)
        return at_strfini(target);
    if (target->str == source->str)
        return 0;
    /* The buffer's size isn't stored, but it holds at least len + 1 bytes, so a text no longer
       than the present one fits in place. Copying "abc" over "hello" reuses the buffer and sets
       len to 3; a 4-byte text after that gets a new buffer, though the old one had room. */
    if (target->str != NULL && target->len >= source->len) {
        memmove(target->str, source->str, (size_t)source->len);
        target->str[source->len] = '\0';
        target->len = source->len;
        return 0;
    }
    return set_bytes(target, source->str, (size_t)source->len);
}

/* Builds the joined text in a new buffer and frees the old one last, so text may lie in target's
   own buffer, as when at_strcat appends a string to itself. On failure target is unchanged. */
static int cat_bytes(at_string_t *target, const char *text, size_t len)
{
    size_t old = target->str != NULL ? (size_t)target->len : 0;
    char *buf;

    if (len == 0)
        return 0;
    /* The sum is taken in size_t, where two int-sized lengths are checked before the cast back to
       int. */
    if (old + len >= INT_MAX)
        return QLNSAT_ERR_NOMEM;
    buf = at_alloc((int)(old + len + 1));
    if (buf == NULL)
        return QLNSAT_ERR_NOMEM;
    if (old)
        memcpy(buf, target->str, old);
    memcpy(buf + old, text, len);
    buf[old + len] = '\0';
    at_free(target->str);
    target->str = buf;
    target->len = (int)(old + len);
    return 0;
}

int at_strcat(at_string_t *target, const at_string_t *source)
{
    if (target == NULL || source == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (source->str == NULL || source->len <= 0)
        return 0;
    return cat_bytes(target, source->str, (size_t)source->len);
}

int at_strcats(at_string_t *target, const char *text)
{
    if (target == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (text == NULL)
        return 0;
    return cat_bytes(target, text, strlen(text));
}

/* A count of -1 means up to the end, and a larger count than is left is cut down: "hello" from 1
   with count 2 gives "el", with count 9 "ello". pos must lie inside the text, so an empty source
   is refused. target may be source itself, since set_bytes copies first. */
int at_strsubstr(const at_string_t *source, at_string_t *target, int pos, int count)
{
    int n;

    if (at_verify_string(source) != 0 || target == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (pos < 0 || pos >= source->len || count < -1)
        return QLNSAT_ERR_INVALIDARG;
    n = source->len - pos;
    if (count != -1 && count < n)
        n = count;
    return set_bytes(target, source->str + pos, (size_t)n);
}

/* Only shortens: a len at or above the present one is accepted and changes nothing. The buffer
   keeps its size. */
int at_strtrunc(at_string_t *s, int len)
{
    if (s == NULL || len < 0)
        return QLNSAT_ERR_INVALIDARG;
    if (len < s->len && s->str != NULL) {
        s->str[len] = '\0';
        s->len = len;
    }
    return 0;
}

int at_strfini(at_string_t *s)
{
    if (s == NULL)
        return 0;
    at_free(s->str);
    s->str = NULL;
    s->len = 0;
    return 0;
}

int at_strlen(const at_string_t *s)
{
    return s != NULL ? s->len : 0;
}

char *at_str(const at_string_t *s)
{
    return s != NULL ? s->str : NULL;
}

const char *at_conststr(const at_string_t *s)
{
    return s != NULL ? s->str : NULL;
}

int at_verify_string(const at_string_t *s)
{
    return (s != NULL && s->str != NULL) ? 0 : QLNSAT_ERR_INVALIDARG;
}

/* Length decides before content, so this is not alphabetical order: "b" sorts before "aa". Strings
   of equal length without text give an error code, not 0, so a nonzero result isn't always an
   order. */
int at_strcmp(const at_string_t *a, const at_string_t *b)
{
    if (a == NULL || b == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (a->len != b->len)
        return a->len > b->len ? 1 : -1;
    if (a->str == NULL || b->str == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return sign_of(memcmp(a->str, b->str, (size_t)a->len));
}

int at_strncmp(const at_string_t *a, const at_string_t *b, int n)
{
    if (at_verify_string(a) != 0 || at_verify_string(b) != 0 || n < 0)
        return QLNSAT_ERR_INVALIDARG;
    return sign_of(strncmp(a->str, b->str, (size_t)n));
}

int at_strncasecmp(const char *s1, const char *s2, int n)
{
    int i;

    if (s1 == NULL)
        return 0;
    if (s2 == NULL)
        return 1;
    for (i = 0; i < n; i++) {
        /* tolower takes only unsigned char values or EOF, so a plain char with a negative value
           must be converted first. */
        int c1 = tolower((unsigned char)s1[i]);
        int c2 = tolower((unsigned char)s2[i]);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        /* Both texts end here: the bytes after their NUL are not theirs. */
        if (c1 == '\0')
            return 0;
    }
    return 0;
}

int at_strcmpi(const at_string_t *a, const at_string_t *b)
{
    int r;

    if (a == NULL || b == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (a->len == b->len)
        return at_strncasecmp(a->str, b->str, a->len);
    if (b->len > a->len)
        return -1;
    r = at_strncasecmp(a->str, b->str, b->len);
    return r != 0 ? r : 1;
}

int at_strncmpi(const at_string_t *a, const at_string_t *b, int n)
{
    if (at_verify_string(a) != 0 || at_verify_string(b) != 0)
        return QLNSAT_ERR_INVALIDARG;
    return at_strncasecmp(a->str, b->str, n);
}

int at_strfind(const at_string_t *s, char c, int *pos)
{
    return at_strnfind(s, c, 0, pos);
}

/* A character that isn't found is no error: the call returns 0 with *pos at -1, so callers must
   look at both. A start beyond the end likewise finds nothing. */
int at_strnfind(const at_string_t *s, char c, int start, int *pos)
{
    int i;

    if (at_verify_string(s) != 0 || pos == NULL || start < 0)
        return QLNSAT_ERR_INVALIDARG;
    *pos = -1;
    for (i = start; i < s->len; i++) {
        if (s->str[i] == c) {
            *pos = i;
            break;
        }
    }
    return 0;
}

/* Scans from start down to 0, so start is the highest index looked at. It must lie inside the
   text, and an empty string is therefore refused. */
int at_strrfind(const at_string_t *s, char c, int start, int *pos)
{
    int i;

    if (at_verify_string(s) != 0 || pos == NULL || start < 0 || start >= s->len)
        return QLNSAT_ERR_INVALIDARG;
    *pos = -1;
    for (i = start; i >= 0; i--) {
        if (s->str[i] == c) {
            *pos = i;
            break;
        }
    }
    return 0;
}

/* The length test comes first and keeps memcmp within s. */
static int matches_at(const at_string_t *s, const at_string_t *part, int i)
{
    return i + part->len <= s->len && memcmp(s->str + i, part->str, (size_t)part->len) == 0;
}

/* Sets *pos to "not found" once the arguments pass, so the searches below write it only on a
   match. Refused arguments leave it untouched. */
static int check_search(const at_string_t *s, const at_string_t *part, int start, int *pos)
{
    if (at_verify_string(s) != 0 || at_verify_string(part) != 0 || pos == NULL || start < 0)
        return QLNSAT_ERR_INVALIDARG;
    *pos = -1;
    return 0;
}

int at_strfindstr(const at_string_t *s, const at_string_t *part, int start, int *pos)
{
    int rc = check_search(s, part, start, pos);
    int i;

    if (rc != 0)
        return rc;
    for (i = start; i + part->len <= s->len; i++) {
        if (matches_at(s, part, i)) {
            *pos = i;
            break;
        }
    }
    return 0;
}

/* Finds the last match, but start is the lowest index allowed, not where the scan begins as in
   at_strrfind. For "abc" in "abcabc" the scan begins at 6 - 3 = 3 and matches there; with start 4
   nothing is found. */
int at_strrfindstr(const at_string_t *s, const at_string_t *part, int start, int *pos)
{
    int rc = check_search(s, part, start, pos);
    int i;

    if (rc != 0)
        return rc;
    for (i = s->len - part->len; i >= start; i--) {
        if (matches_at(s, part, i)) {
            *pos = i;
            break;
        }
    }
    return 0;
}

int at_strfindword(const at_string_t *s, const at_string_t *word, int start, int *pos)
{
    int rc = check_search(s, word, start, pos);
    int i;

    if (rc != 0)
        return rc;
    if (start > s->len)
        return QLNSAT_ERR_INVALIDARG;
    for (i = start; i + word->len <= s->len; i++) {
        int end = i + word->len;
        if (!matches_at(s, word, i))
            continue;
        /* The search start counts as a word boundary whatever stands before it: "bar" in "foobar"
           is found from start 3 but not from start 0. */
        if ((i == start || is_blank(s->str[i - 1])) && (end == s->len || is_blank(s->str[end]))) {
            *pos = i;
            break;
        }
    }
    return 0;
}

/* Whether the word (len bytes at w) is one of the blank-separated words of list. */
static int has_word(const at_string_t *list, const char *w, int len)
{
    int i = 0;

    while (i < list->len) {
        int j;
        while (i < list->len && is_blank(list->str[i]))
            i++;
        j = i;
        while (j < list->len && !is_blank(list->str[j]))
            j++;
        /* Lengths must agree, so "ab" doesn't match the word "abc". */
        if (j > i && j - i == len && memcmp(list->str + i, w, (size_t)len) == 0)
            return 1;
        i = j;
    }
    return 0;
}

/* Keeps the words of a that don't occur in b, in their order and joined by one space: "x y  z"
   without "y" gives "x z". Repeated words in a stay repeated. With an empty b the text is copied
   as it is, blanks included. */
int at_strset_substract(const at_string_t *a, const at_string_t *b, at_string_t *out)
{
    int i = 0;
    int rc = 0;

    if (out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* out is emptied before a and b are read, so it must be a different string from both. */
    at_strfini(out);
    if (a == NULL || a->str == NULL || a->len == 0)
        return 0;
    if (b == NULL || b->str == NULL || b->len == 0)
        return set_bytes(out, a->str, (size_t)a->len);

    while (i < a->len && rc == 0) {
        int j;
        while (i < a->len && is_blank(a->str[i]))
            i++;
        j = i;
        while (j < a->len && !is_blank(a->str[j]))
            j++;
        if (j > i && !has_word(b, a->str + i, j - i)) {
            if (out->len > 0)
                rc = cat_bytes(out, " ", 1);
            if (rc == 0)
                rc = cat_bytes(out, a->str + i, (size_t)(j - i));
        }
        i = j;
    }
    /* Drops a partly built result, so a failure leaves out empty. */
    if (rc != 0)
        at_strfini(out);
    return rc;
}
