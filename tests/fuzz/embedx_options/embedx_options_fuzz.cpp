// Feeds arbitrary bytes to the embedded server's option file reader as the file's text. A
// malformed line or an unknown name ends the process by design, and the log-file and MIME
// options open the files they name: such inputs are not run. Of the rest, every option must
// hold what its last line says (its default without one): a text option that text, a number
// option its leading number; releasing the context frees all of it (the leak check sees the
// rest).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>

#include "lib/ehttpd/options.h"
#include "lib/ehttpd/shttpd.h"
#include "support/FuzzSupport.h"

namespace {

const char* const kTextOptions[] = {"document_root", "index_files", "listen_ports", "cgi_extensions",
                                    "cgi_interpreter", "cgi_envvar", "ssi_extensions", "pid_file",
                                    "kqr_home", "var_dir", "put_auth", "aliases", "namespaces",
                                    "runtime_uid"};
const char* const kIntOptions[] = {"list_directories", "inetd_mode", "daemon_mode", "noauth",
                                   "peer_connections", "request_timeout"};

bool opens_a_file(const char* name) {
  return strcmp(name, "access_log") == 0 || strcmp(name, "error_log") == 0 ||
         strcmp(name, "mime_types") == 0;
}

// The lines as the reader takes them (at most 2,047 bytes each, ended by a line feed, cut at a
// NUL): the value of each option's last line, or false when a line would end the process or
// open a file.
bool expected_values(const std::string& text, std::map<std::string, std::string>* values) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && end - at < 2047 && text[end] != '\n') ++end;
    if (end < text.size() && text[end] == '\n' && end - at < 2047) ++end;
    std::string line = text.substr(at, end - at);
    at = end;
    line.resize(strlen(line.c_str()));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    char name[2048], value[2048];
    if (sscanf(line.c_str(), "%2047s %2047[^#\n]", name, value) != 2) return false;
    const opt* o = find_option(-1, name);
    if (o == nullptr || opens_a_file(name)) return false;
    (*values)[name] = value;
  }
  return true;
}

std::string wanted(const std::map<std::string, std::string>& values, const opt* o) {
  auto it = values.find(o->name);
  if (it != values.end()) return it->second;
  return o->def != nullptr ? o->def : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> values;
  if (!expected_values(text, &values)) return 0;
  const std::string path = fuzz_support::scratch().sub("embedx.conf");
  fuzz_support::write_file(path, text);
  shttpd_ctx* ctx = shttpd_new_context();
  fuzz_support::check(ctx != nullptr, "no context");
  char* pending[NUM_OPTIONS] = {};
  apply_options(ctx, path.c_str(), pending);
  for (int i = 0; i < NUM_OPTIONS; ++i) fuzz_support::check(pending[i] == nullptr, "a pending value was kept");
  for (const char* name : kTextOptions) {
    const opt* o = find_option(-1, name);
    const char* got = *reinterpret_cast<char**>(reinterpret_cast<char*>(ctx) + o->offset);
    const bool given = values.count(name) != 0 || o->def != nullptr;
    if (strcmp(name, "document_root") == 0 && !given) {
      fuzz_support::check(got != nullptr, "no document root");
      continue;
    }
    if (!given) {
      fuzz_support::check(got == nullptr, "an option without a value holds one");
      continue;
    }
    fuzz_support::check(got != nullptr && wanted(values, o) == got, "a text option lost its last value");
  }
  for (const char* name : kIntOptions) {
    const opt* o = find_option(-1, name);
    const int got = *reinterpret_cast<int*>(reinterpret_cast<char*>(ctx) + o->offset);
    fuzz_support::check(got == atoi(wanted(values, o).c_str()), "a number option lost its last value");
  }
  const int buf = atoi(wanted(values, find_option(-1, "io_buf_size")).c_str());
  fuzz_support::check(ctx->io_buf_size == (buf > 0 ? static_cast<size_t>(buf) : 0), "the buffer size");
  shttpd_fini(ctx);
  return 0;
}
