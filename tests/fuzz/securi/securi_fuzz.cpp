// Feeds arbitrary bytes to the security URI readers. The input is a URI, a line feed, a second
// URI laid over the first, a line feed, and a resolver file whose primary broker is read.
// Every part a reader finds lies inside its text and holds no separator of its own; a URI of
// every part, written by the URI writer, reads back to the same parts; a URI equals a copy
// of itself; the overlay of two URIs reads again.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "lib/security/securi.h"
#include "support/FuzzSupport.h"

namespace {

void check_part(const std::string& text, const qx_utstring& part, const char* separators) {
  if (part.len == 0) return;
  fuzz_support::check(part.str >= text.c_str() && part.str + part.len <= text.c_str() + text.size(),
                      "a part lies outside its text");
  for (u32 i = 0; i < part.len; ++i)
    fuzz_support::check(strchr(separators, part.str[i]) == nullptr || part.str[i] == '\0',
                        "a part holds a separator");
}

std::string text(const qx_utstring& u) { return u.len ? std::string(u.str, u.len) : ""; }

void check_uri(const std::string& uri) {
  qx_security_info info;
  fuzz_support::check(qx_uri_to_security(uri.c_str(), &info) == &info, "a URI was not read");
  if (info.auth_type != 0) {
    check_part(uri, info.broker, ":/");
    check_part(uri, info.user, "/");
    check_part(uri, info.domain_name, "/");
    check_part(uri, info.domain_type, "/");
  }
  const bool whole = info.auth_type == QX_SEC_QXSS && info.broker.len > 0 && info.port != 0 &&
                     strncmp(info.broker.str, "localhost", info.broker.len < 9 ? info.broker.len : 9) != 0 &&
                     info.user.len > 0 && info.domain_name.len > 0 && info.domain_type.len > 0;
  if (whole) {
    char* written = qx_security_to_uri(QX_SEC_QXSS, text(info.broker).c_str(), info.port,
                                       text(info.user).c_str(), text(info.domain_name).c_str(),
                                       text(info.domain_type).c_str());
    fuzz_support::check(written != nullptr, "no URI written");
    const std::string again_text = written;
    free(written);
    qx_security_info again;
    qx_uri_to_security(again_text.c_str(), &again);
    fuzz_support::check(again.auth_type == QX_SEC_QXSS && again.port == info.port &&
                            text(again.broker) == text(info.broker) && text(again.user) == text(info.user) &&
                            text(again.domain_name) == text(info.domain_name) &&
                            text(again.domain_type) == text(info.domain_type),
                        "a written URI reads back otherwise");
  }
  qx_domain_info domain;
  if (qx_uri_to_domain(uri.c_str(), &domain) != nullptr) {
    check_part(uri, domain.domain, ":/");
    check_part(uri, domain.qualifier, ":");
  }
  const std::string copy = uri;
  for (int flags : {0, static_cast<int>(QX_SEC_CMP_HOST)})
    fuzz_support::check(qx_isequal_sec_uri(uri.c_str(), copy.c_str(), flags) == 1, "a URI differs from its copy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A token of more than 8,191 bytes ends the resolver file's reader by design.
  if (size >= 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string a = input.substr(0, first).c_str();
  const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  const std::string b =
      first == std::string::npos ? "" : input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1).c_str();
  const std::string resolver = second == std::string::npos ? "" : input.substr(second + 1);
  check_uri(a);
  check_uri(b);
  char* overlay = qx_sec_overlay(a.c_str(), b.c_str());
  fuzz_support::check(overlay != nullptr, "no overlay");
  check_uri(overlay);
  free(overlay);
  const std::string path = fuzz_support::scratch().sub("fxq_resolv.conf");
  fuzz_support::write_file(path, resolver);
  char* broker = get_default_user(path.c_str());
  if (broker != nullptr) check_uri(broker);
  free(broker);
  return 0;
}
