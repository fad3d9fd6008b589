// The section-file store: text settings kept in a file of named sections, each holding
// key = value; statements. A store answers from memory, reads the file again when it has
// changed on disk (its modification time to the nanosecond, its size or its inode), and writes
// every change back by replacing the file through "<file>.tmp".
//
// The language: "[" name "]" starts a section; key "=" value ";" adds a statement to it.
// Strings are bare runs of bytes other than NUL, line feed, blank, apostrophe, double quote,
// ";", "[" and "]" (a run that is exactly "=" is the equals sign), or double-quoted runs
// without escapes. Blanks, apostrophes and line feeds separate tokens; there are no comments.
// A repeated section or key rejects the file.
//
// One process-wide recursive lock serialises every store and every reading; a caller's own
// lock pair, when given, is taken before it.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/rbtree.h"

// Status codes.
enum {
  PARSE_OK = 0,
  PARSE_NOT_FOUND = 2,
  PARSE_SYNTAX = 6,
  PARSE_UNREADABLE = 7,
  PARSE_TMP_CREATE = 8,
  PARSE_RENAME = -1
};

struct parse_lock {
  void (*lock)(void* arg);
  void (*unlock)(void* arg);
  void* arg;
};

struct propertyset_t;

struct parser {
  qx_map* sections;             // section name -> propertyset_t of string values
  parse_lock* lock;             // the caller's, or none
  propertyset_t* curr_section;  // while a file is read
  char* filename;
  // What the file looked like when last read or written; a difference means a new reading.
  bool exists;
  struct timespec mtime;
  off_t size;
  ino_t ino;
  int (*get)(parser* p, const char* section, const char* key, char** value);
  int (*put)(parser* p, const char* section, const char* key, const char* value);
  int (*enum_keys)(parser* p, const char* section, qx_vector** keys);
  int (*enum_sections)(parser* p, qx_vector** sections);
  int (*delete_key)(parser* p, const char* section, const char* key);
  int (*delete_section)(parser* p, const char* section);
  void (*close)(parser* p);
};

// Creates the process lock (also done on first use).
void conf_parse_init(void);
// 0 and a new store (empty for a missing file); 7 the file exists but cannot be read; 6 it does
// not follow the language (no store is made).
int parse_open(const char* filename, parse_lock* lock, parser** out);

int parse_get(parser* p, const char* section, const char* key, char** value);  // free() it
int parse_put(parser* p, const char* section, const char* key, const char* value);
int parse_enum_keys(parser* p, const char* section, qx_vector** keys);  // elements free()d by it
int parse_enum_sections(parser* p, qx_vector** sections);
int parse_delete_key(parser* p, const char* section, const char* key);
int parse_delete_section(parser* p, const char* section);
void parse_close(parser* p);

// Reading: `conf_scan_begin` gives the scanner its input; `conflex` the next token (257 a
// string, whose new copy goes to *text; ';' '=' '[' ']'; 0 at the end; -1 a NUL byte);
// `confparse` reads statements into the store: 0 at the end, 1 a syntax error or a rejected
// header or statement, 2 the parser's stack (10,000 entries) exhausted. A token of more than
// 8,191 bytes ends the process with status 2.
enum { CONF_STRING = 257 };
void conf_scan_begin(const char* data, size_t length);
int conflex(char** text);
int confparse(parser* p);
// The contents of `data` read into a new empty store named `filename` (not opened): 0, or 6.
int conf_parse_buffer(const char* filename, const char* data, size_t length, parser** out);
// Writes the store to its file through "<file>.tmp": 0, 8 or -1.
int p_write(parser* p);
// Reads the file again when it changed: 0 or the reading's status.
int p_sync(parser* p);
