// MIME types of file names: the context's list (from a MIME types file and added mappings)
// first, then a built-in table.
#pragma once

struct shttpd_ctx;

// The type of the name of `len` characters; "text/plain" when no mapping matches. A mapping
// matches when its extension, without regard to case, ends the name after a dot and the name
// is longer than the extension.
const char* get_mime_type(shttpd_ctx* ctx, const char* name, int len);
// Appends every line's mappings ("<type> <ext> <ext> ...") to the context's list; lines
// beginning with "#" and lines without a word are skipped. A file that cannot be opened is
// fatal ("set_mime_types: fopen(<path>): <reason>").
void set_mime_types(shttpd_ctx* ctx, const char* path);
// Appends one mapping (copies of both texts); running out of memory is fatal.
void shttpd_add_mime_type(shttpd_ctx* ctx, const char* ext, const char* mime);
// Releases the context's list.
void free_mime_types(shttpd_ctx* ctx);
