// Security URIs: "qxss://broker:port/user/domain/type" (or https://, fxq://) and plain user
// names ("os://name" or "name"). Reading fills a record with slices of the given text; writing,
// comparing, overlaying a partial text over a default, and finding the default broker in the
// resolver file.
#pragma once

#include "lib/platform/HXCTypes.h"

// A part of a text: start and length (0 when absent).
struct qx_utstring {
  const char* str;
  u32 len;
};

struct qx_security_info {
  const char* url;
  int auth_type;  // 1 qxss://, 2 https://, 3 fxq://, 0 a plain name
  qx_utstring user;
  qx_utstring password;  // never filled
  qx_utstring broker;
  u16 port;
  qx_utstring domain_name;
  qx_utstring domain_type;
};

struct qx_domain_info {
  const char* url;
  qx_utstring domain;
  u16 port;
  qx_utstring qualifier;
};

enum { QX_SEC_QXSS = 1, QX_SEC_HTTPS = 2, QX_SEC_FXQ = 3 };
enum { QX_SEC_CMP_HOST = 0x1 };

#define QX_DEFAULT_RESOLV_FILE "/etc/default/fxq_resolv.conf"

qx_security_info* qx_uri_to_security(const char* text, qx_security_info* info);
// A new text (free()); absent arguments count as empty.
char* qx_security_to_uri(int kind, const char* broker, u16 port, const char* user,
                         const char* domain_name, const char* domain_type);
qx_domain_info* qx_uri_to_domain(const char* text, qx_domain_info* info);
int qx_isequal_sec_uri(const char* a, const char* b, int flags);
// A new text (free()).
char* qx_sec_overlay(const char* default_text, const char* user_text);
// The primary broker of the resolver file's primary domain (free()), or none.
char* get_default_user(const char* filename);
