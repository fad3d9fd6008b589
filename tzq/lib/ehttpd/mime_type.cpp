// MIME types: the built-in table, the context's list and the MIME types file.
#include "lib/ehttpd/mime_type.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/str_helpers.h"

namespace {

struct builtin_mime {
  // Stored without the leading dot, which `ends_with_extension` checks for itself.
  const char* ext;
  const char* mime;
};

// In lookup order.
const builtin_mime kBuiltin[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ram", "audio/x-pn-realaudio"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar.gz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-arj-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"swf", "application/x-shockwave-flash"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"json", "application/json"},
};

// For "a.tar.gz" (8 characters) and "gz", the dot is expected at index 8 - 2 - 1 = 5 and the last
// two characters are compared. Requiring `len > ext_len` keeps that index from going below zero.
// The name is read by its length, so it needs no NUL.
bool ends_with_extension(const char* name, int len, const char* ext, int ext_len) {
  return len > ext_len && name[len - ext_len - 1] == '.' &&
         my_strncasecmp(name + len - ext_len, ext, static_cast<size_t>(ext_len)) == 0;
}

constexpr int kLineSize = 512;  // 511 characters and the terminator

}  // namespace

// The context's own types are searched first and so override the built-in ones; among them the one
// added first wins, since new ones go to the tail.
const char* get_mime_type(shttpd_ctx* ctx, const char* name, int len) {
  for (llhead* l = ctx->mime_types.next; l != &ctx->mime_types; l = l->next) {
    mime_type_link* m = LL_ENTRY(l, mime_type_link, link);
    if (ends_with_extension(name, len, m->ext, m->ext_len)) return m->mime;
  }
  // Table order matters for extensions that end alike: "tar.gz" stands before "gz", so "a.tar.gz"
  // is reported as a tar archive.
  for (const builtin_mime& b : kBuiltin) {
    if (ends_with_extension(name, len, b.ext, static_cast<int>(strlen(b.ext)))) return b.mime;
  }
  return "text/plain";
}

void shttpd_add_mime_type(shttpd_ctx* ctx, const char* ext, const char* mime) {
  auto* m = static_cast<mime_type_link*>(calloc(1, sizeof(mime_type_link)));
  if (m != nullptr) {
    m->ext = my_strdup(ext);
    m->mime = my_strdup(mime);
  }
  if (m == nullptr || m->ext == nullptr || m->mime == nullptr) {
    // A fatal `elog` ends the process, so the lines below run only with the record and both copies
    // present.
    elog(E_FATAL, nullptr, "shttpd_add_mime_type: no memory");
  }
  m->ext_len = static_cast<int>(strlen(m->ext));
  ll_add_tail(&ctx->mime_types, &m->link);
}

// Each line holds a MIME type followed by its extensions: "text/html html htm" adds two entries,
// while a type alone adds none. A file that can't be opened ends the process.
void set_mime_types(shttpd_ctx* ctx, const char* path) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    elog(E_FATAL, nullptr, "set_mime_types: fopen(%s): %s", path, strerror(errno));
  }
  char line[kLineSize];
  static const char kBlanks[] = " \t\r\n\v\f";
  while (fgets(line, sizeof line, fp) != nullptr) {
    // A comment is recognised only when # is the very first character.
    if (line[0] == '#') continue;
    char* save = nullptr;
    // The tokens point into `line`, which the next `fgets` overwrites; that works because
    // `shttpd_add_mime_type` keeps its own copies.
    char* mime = strtok_r(line, kBlanks, &save);
    if (mime == nullptr) continue;
    for (char* ext = strtok_r(nullptr, kBlanks, &save); ext != nullptr;
         ext = strtok_r(nullptr, kBlanks, &save)) {
      shttpd_add_mime_type(ctx, ext, mime);
    }
  }
  fclose(fp);
}

void free_mime_types(shttpd_ctx* ctx) {
  while (!ll_empty(&ctx->mime_types)) {
    llhead* l = ctx->mime_types.next;
    // The link lies inside the record, so it must leave the list before the record is freed. At
    // the end the head is an empty list again.
    ll_del(l);
    mime_type_link* m = LL_ENTRY(l, mime_type_link, link);
    free(m->ext);
    free(m->mime);
    free(m);
  }
}
