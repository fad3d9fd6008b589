/*
 * Counted strings (qlnsat_string_t in the public interface). A string's text comes from the
 * chained allocator and is owned by the string; the record itself is the caller's. "Valid"
 * below means the string and its text are not null. Results are 0 or 0x6002 (invalid argument)
 * or 0x6003 (out of memory), unless said otherwise.
 */
#ifndef AT_STRING_H
#define AT_STRING_H

#include "qlnsat_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qlnsat_string_t at_string_t;

/* The string becomes a copy of the text; a null text gives an empty string with a null text.
 * The string's earlier text is not freed (this is for fresh records); on 0x6003 it is empty. */
int at_strinit(at_string_t *s, const char *text);
/* A copy of at most n characters of the text, stopping at its NUL; a null text or n <= 0 gives
 * an empty string. */
int at_strninit(at_string_t *s, const char *text, int n);
/* Replaces the text with a copy (empty for null); nothing when the text is the string's own.
 * On 0x6003 the string is unchanged. */
int at_strassign(at_string_t *s, const char *text);
/* The target becomes a copy of the source, reusing its buffer when that is long enough; a source
 * without text or of length 0 empties the target. */
int at_strcpy(at_string_t *target, const at_string_t *source);
/* Appends the source (nothing for one without text or of length 0). */
int at_strcat(at_string_t *target, const at_string_t *source);
/* Appends a NUL-terminated text (nothing for null). */
int at_strcats(at_string_t *target, const char *text);
/* The target becomes count characters of the source from pos, or the rest when count is -1 or
 * reaches past the end. An invalid source, pos outside the source or count below -1: 0x6002. */
int at_strsubstr(const at_string_t *source, at_string_t *target, int pos, int count);
/* Cuts the string to len when it is longer (the buffer stays); a negative len gives 0x6002. */
int at_strtrunc(at_string_t *s, int len);
/* Frees the text and empties the string; 0 (also for null). */
int at_strfini(at_string_t *s);

int at_strlen(const at_string_t *s);    /* 0 for null */
char *at_str(const at_string_t *s);     /* null for null */
const char *at_conststr(const at_string_t *s);
int at_verify_string(const at_string_t *s); /* 0 when valid, else 0x6002 */

/* Comparisons give -1, 0 or 1, or 0x6002 for an invalid argument as described. */
/* Null string: 0x6002. Different lengths: the longer is greater. Equal lengths: the bytes
 * (0x6002 when a text is null, so two empty strings with null texts are not equal). */
int at_strcmp(const at_string_t *a, const at_string_t *b);
/* The first n bytes of two valid strings. */
int at_strncmp(const at_string_t *a, const at_string_t *b, int n);
/* Without regard to case. Equal lengths: the texts; b longer: -1; a longer: b's length of
 * characters, or 1 when those are equal. 0 exactly for equal length and text apart from case. */
int at_strcmpi(const at_string_t *a, const at_string_t *b);
/* at_strncasecmp of the texts of two valid strings. */
int at_strncmpi(const at_string_t *a, const at_string_t *b, int n);
/* Compares up to n characters by their lower-case forms, ending at a NUL common to both; a null
 * first text gives 0, a null second text 1. */
int at_strncasecmp(const char *s1, const char *s2, int n);

/* Searches set *pos to the position found or -1. Invalid string, null pos or negative start:
 * 0x6002. */
int at_strfind(const at_string_t *s, char c, int *pos);
/* First position at or after start holding c; a start beyond the length gives -1. */
int at_strnfind(const at_string_t *s, char c, int start, int *pos);
/* Last position at or before start holding c; start must lie inside the text. */
int at_strrfind(const at_string_t *s, char c, int start, int *pos);
/* First position at or after start where part occurs (part must be valid). */
int at_strfindstr(const at_string_t *s, const at_string_t *part, int start, int *pos);
/* Last position at or after start where part occurs. */
int at_strrfindstr(const at_string_t *s, const at_string_t *part, int start, int *pos);
/* First occurrence at or after start that is a whole word: it begins at start or after a blank
 * and is followed by a blank or the end. A start beyond the length gives 0x6002. */
int at_strfindword(const at_string_t *s, const at_string_t *word, int start, int *pos);
/* out becomes the blank-separated words of a that are not words of b, in a's order, joined by
 * single blanks; a null or empty a gives an empty out, a null or empty b a copy of a. 0, or
 * 0x6003 when memory is short (out is then empty). */
int at_strset_substract(const at_string_t *a, const at_string_t *b, at_string_t *out);

#ifdef __cplusplus
}
#endif

#endif /* AT_STRING_H */
