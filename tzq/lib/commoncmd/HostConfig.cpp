// The host configuration.
#include "lib/commoncmd/HostConfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdlib>
#include <set>
#include <string>

#include "client/osd/at_os.h"
#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TierOperation.h"
#include "lib/primitives/VList.h"

// Stays null until init has run. It points at the function-local static in init, so it is never
// deleted through this pointer.
HostConfig* HostConfig::singleton = nullptr;

namespace {

// A program named by a path from the root, not one found through the search path: on Windows
// also "\dir", "C:\dir" and "\\server\share".
bool rooted(const std::string& path) {
#ifdef _WIN32
  // A drive letter alone is not enough: "C:\dir" and "C:/dir" pass, while "C:dir" depends on the
  // drive's current directory and gives false.
  if (path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
#else
  return !path.empty() && path[0] == '/';
#endif
}

constexpr const char* kDefaultConf = "/etc/QLNStzq";
constexpr const char* kDefaultHome = "/opt/QLNStzq";
constexpr size_t kPathSize = 4096;
// One less than the 4096-byte buffers, which leaves room for the terminating null in
// read_clusteruuid_file.
constexpr size_t kTextMax = 4095;
// Logged once per key and file read when a numeric value is not a decimal number.
constexpr u32 kMsgNotANumber = 30905;

// The copy comes from new[], so it has to be freed with delete[], as release does. The text must
// not be null.
char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* out = new char[n + 1];
  memcpy(out, text, n + 1);
  return out;
}

// Takes the pointer by reference and nulls it, so a kept field reads as "not known" afterwards and
// a second release does nothing.
void release(const char*& text) {
  delete[] text;
  text = nullptr;
}

// Any nonzero result of HXCGetenv selects the fallback.
std::string env_or(const char* name, const char* fallback) {
  char buf[kPathSize];
  if (HXCGetenv(name, buf, sizeof buf) != 0) return fallback;
  return buf;
}

// The whole text as an unsigned decimal number.
bool whole_number(const char* text, u32* value) {
  // strtoul itself would skip leading blanks and accept a sign, so the first character must
  // already be a digit: " 5", "+5" and "-1" are refused here.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno and does not reset it on success, so an earlier
  // error has to be cleared first.
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  // The upper bound leaves out 0xFFFFFFFF, which get_unsigned_value returns for "no value":
  // "4294967294" is accepted, "4294967295" is not. Trailing text such as in "30s" is refused
  // through *end.
  if (*end != '\0' || errno != 0 || v > 0xFFFFFFFEul) return false;
  *value = static_cast<u32>(v);
  return true;
}

// Pieces between separators with nothing in them are dropped, so "a;;b;" split at ';' gives "a"
// and "b", and a text of separators alone gives an empty vector. Only the first 4095 characters
// are looked at.
std::vector<std::string> split(const char* text, char sep) {
  std::string copy(text, strnlen(text, kTextMax));
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = copy.find(sep, start);
    std::string piece = copy.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

char* new_text(const std::string& s) { return copy_text(s.c_str()); }

}  // namespace

// ---- Instance ----------------------------------------------------------------------------

HostConfig::HostConfig(const char* path, bool borrowed) : config_path(path), name_ref(borrowed) {
  cs_info = new NVList();
  char* name = HXCGetHostName();
  hxcstrlcpy(_host_name, name, sizeof _host_name);
  delete[] name;
}

// A borrowed path belongs to the caller and is left alone. The cluster texts are always copies
// made here, so they are released unconditionally.
HostConfig::~HostConfig() {
  if (!name_ref) release(config_path);
  release(this_cluster);
  release(this_cluster_address);
  release(this_clusteruuid);
  if (tzq_cred != nullptr) qlnsAtFree(tzq_cred);
  delete cs_info;
  delete attributes;
}

void HostConfig::init(const char* path, bool borrowed) {
  // A static object: constructed with the first path, destroyed at process exit.
  static HostConfig config(path, borrowed);
  HostConfig* self = &config;
  // On the first call the constructor has just taken `path`, so the texts compare equal and the
  // file is not read. The pointer test in the else branch then keeps that same pointer from being
  // deleted. On a later call with an equal text at another address, the surplus copy is deleted,
  // so a path that is not borrowed must come from new[].
  bool same = self->config_path != nullptr && path != nullptr &&
              strcmp(self->config_path, path) == 0;
  if (!same) {
    self->set_config_path(path, borrowed);
    self->refresh_config();
  } else if (!borrowed && path != self->config_path) {
    delete[] path;
  }
  singleton = self;
}

HostConfig* HostConfig::instance() {
  HXC_ASSERT(singleton != nullptr);
  return singleton;
}

char* HostConfig::get_local_config_path(u32 size, char* buffer) {
  // A size of 0 also leads to a new buffer, even when `buffer` is not null, so callers must use
  // the returned pointer. They free it with delete[] when it was allocated here.
  if (buffer == nullptr || size == 0) {
    size = kPathSize;
    buffer = new char[size];
  }
  snprintf(buffer, size, "%s/tzq.conf", env_or("TZQ_CONF", kDefaultConf).c_str());
  return buffer;
}


bool HostConfig::refresh_config() {
  if (config_path == nullptr) return false;
  // The new list is loaded before the old one is deleted, so a failed load leaves the earlier
  // values in force. On success, elements and texts obtained from the old list are no longer
  // valid.
  NVList* fresh = HXCUtils::load_conf_file(config_path);
  if (fresh == nullptr) return false;
  delete attributes;
  attributes = fresh;
  return true;
}

bool HostConfig::set_config_path(const char* path, bool borrowed) {
  // Handing in the pointer already held must not release it, since it is stored again on the next
  // line. The values already read stay those of the old path until refresh_config runs.
  if (!name_ref && config_path != path) release(config_path);
  config_path = path;
  name_ref = borrowed;
  return borrowed;
}

// ---- Keys --------------------------------------------------------------------------------

const char* HostConfig::get_value(const char* key) {
  if (attributes == nullptr) return nullptr;
  NVElem* e = attributes->inquire(key);
  // This default applies to every absent key, not only TIER_TYPE, so a caller cannot tell a
  // missing key from one whose text is "HXC".
  if (e == nullptr) return "HXC";
  return e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

u32 HostConfig::get_unsigned_value(const char* key) {
  if (attributes == nullptr) return 0xFFFFFFFFu;
  NVElem* e = attributes->inquire(key);
  if (e == nullptr) return 0xFFFFFFFFu;
  if (e->vtype() == VTYPE_STR) {
    u32 value = 0;
    if (whole_number(e->getstr(), &value)) {
      // The number replaces the text in the element, so the next read skips parsing, and get_value
      // returns null for this key from then on. The signed cast keeps the bits: 4294967294 is
      // stored as -2 and cast back on reading.
      e->set(static_cast<s32>(value));
      return value;
    }
    HXC_LOG_WARN(kMsgNotANumber,
                 "The value \"%s\" of %s in %s is not a decimal number; the default applies",
                 e->getstr(), e->name(), config_path != nullptr ? config_path : "-");
    // Storing the "no value" number in place of the bad text is what limits the warning to once
    // per file read: later calls find a number and go straight to the final return.
    e->set(static_cast<s32>(0xFFFFFFFFu));
  }
  return e->vtype() == VTYPE_S32 ? static_cast<u32>(e->gets32()) : 0xFFFFFFFFu;
}

// Unlike the single-number keys, the element keeps its text, so each call parses it again and
// builds a new list. For example "5,,x,10" gives [5, 0, 10].
VList* HostConfig::get_ping_retry_intervals() {
  if (attributes == nullptr) return nullptr;
  NVElem* e = attributes->inquire("PING_RETRY_INTERVALS");
  if (e == nullptr || e->vtype() != VTYPE_STR || e->getstr() == nullptr || *e->getstr() == '\0') {
    return nullptr;
  }
  auto* list = new VList();
  std::vector<std::string> pieces = split(e->getstr(), ',');
  if (pieces.empty()) list->append(static_cast<s32>(0));
  for (const std::string& p : pieces) {
    u32 value = 0;
    if (!whole_number(p.c_str(), &value)) value = 0;
    list->append(static_cast<s32>(value));
  }
  return list;
}

NVElem* HostConfig::get_first_configurator_ip() {
  if (attributes == nullptr) return nullptr;
  NVElem* e = attributes->inquire("CONFIGURATOR_IPS");
  if (e == nullptr) return nullptr;
  // The text is turned into a host list on the first call and stored back in the element; later
  // calls find the list and only return its head. Tabs become blanks first because split takes a
  // single separator.
  if (e->vtype() == VTYPE_STR) {
    auto* hosts = new NVList();
    std::string text = e->getstr() != nullptr ? e->getstr() : "";
    for (char& c : text) {
      if (c == '\t') c = ' ';
    }
    for (const std::string& name : split(text.c_str(), ' ')) {
      hosts->append(name.c_str(), static_cast<s32>(1), nullptr, true);
    }
    e->set(hosts, 0);
  }
  if (e->vtype() != VTYPE_NVLIST || e->getnvlist() == nullptr) return nullptr;
  return e->getnvlist()->head();
}

char* HostConfig::get_kqr_data_dir() {
  // cs_info is filled once and refresh_config does not clear it, so a changed directory in the
  // file is not picked up afterwards. While the list is still empty, each call tries the key
  // again.
  if (cs_info->count() == 0) {
    if (attributes == nullptr) return nullptr;
    NVElem* e = attributes->inquire("kqr_data_dir");
    if (e == nullptr || e->vtype() != VTYPE_STR || e->getstr() == nullptr) return nullptr;
    for (const std::string& dir : split(e->getstr(), ';')) cs_info->append(dir.c_str());
  }
  NVElem* first = cs_info->head();
  // The text belongs to cs_info; callers must neither change nor free it.
  return first != nullptr ? const_cast<char*>(first->name()) : nullptr;
}

// ---- Credential --------------------------------------------------------------------------

bool HostConfig::init_cred() {
  std::string home = env_or("TZQ_HOME", kDefaultHome);
  qlnsat_profile_t profile{};
  profile.kqr_home_dir = home.data();
  profile.kqr_data_dir = get_kqr_data_dir();
  profile.kqr_catalog_dir = home.data();
  profile.kqr_use_libpath = nullptr;
  // The handle is opened once per process; later calls read the stored credential again.
  if (sec_handle == nullptr) {
    // The handle goes into a local first, so sec_handle is set only after a successful
    // initialisation and a failed one is tried again on the next call.
    void* handle = nullptr;
    if (qlnsAtInitEx(nullptr, &handle, &profile, 0, 0, 0) != 0 || handle == nullptr) return false;
    sec_handle = handle;
  }
  char domain_type[] = "qx";
  char domain_name[] = "tzq_domain";
  qlnsat_userinfo_t user{};
  user.domain.domaintype = domain_type;
  user.domain.domainname = domain_name;
  qlnsat_credential_t* creds = nullptr;
  int count = 0;
  if (qlnsAtGetCredentials(sec_handle, &user, nullptr, &creds, &count) != 0 || count <= 0 ||
      creds == nullptr) {
    if (creds != nullptr) qlnsAtFree(creds);
    return false;
  }
  // The library chains the credentials to their array, so releasing the array releases them
  // all: the first is kept as a copy of its own.
  qlnsat_credential_t kept = nullptr;
  // The import takes the credential as text with its length, so a null first entry is turned into
  // a failure before strlen can see it.
  int imported = creds[0] != nullptr
                     ? qlnsAtImportCredential(creds[0], static_cast<int>(strlen(creds[0])), &kept)
                     : -1;
  qlnsAtFree(creds);
  if (imported != 0 || kept == nullptr) return false;
  // The old credential is freed only once its replacement is in hand, so every failure above
  // leaves the earlier one usable.
  if (tzq_cred != nullptr) qlnsAtFree(tzq_cred);
  tzq_cred = kept;
  return true;
}

// Null until init_cred has succeeded. The credential stays the instance's, and the next successful
// init_cred frees it, so callers should fetch it again rather than keep it.
qlnsat_credential_t get_tzq_cred() { return HostConfig::instance()->tzq_cred; }

// ---- Local cluster -----------------------------------------------------------------------

bool HostConfig::run_script(const std::vector<std::string>& argv, std::string* answer) {
  // Cleared up front and assigned only at the end, so a failed run leaves an empty answer and no
  // partial output.
  answer->clear();
  if (argv.empty()) return false;
  if (HXCRunsPrivileged()) {
    // As root (on Windows an administrator), only what root alone can change is run: the
    // interpreter and each script.
    for (size_t i = 0; i < argv.size() && i < 2; ++i) {
      if (!rooted(argv[i])) continue;
      char resolved[kPathSize];
      if (at_os_check_trusted_tree(argv[i].c_str(), static_cast<uid_t>(-1), resolved,
                                   sizeof resolved) != 0) {
        return false;
      }
    }
  }
  std::string out;
  if (CmdOperator::read_cmd_output(argv, &out) != 0) return false;
  *answer = out;
  return true;
}

std::vector<std::string> HostConfig::cluster_attr_command(const char* attribute) {
  std::vector<std::string> argv;
  CmdOperator::get_perl_tzq_cmd(argv, "execTierCmd.pl");
  TierOperation op;
  op.tier_type = get_tier_type();
  op.obj_type = "cluster";
  op.action = "query";
  op.attribute = attribute;
  op.to_cmd_opts(argv);
  return argv;
}

char* HostConfig::get_local_cluster_attr(const char* attribute) {
  std::string answer;
  if (!run_script(cluster_attr_command(attribute), &answer) || answer.empty()) return nullptr;
  return new_text(answer);
}

// Only a successful answer is kept; after a failure the field is still null and the next call runs
// the script again.
const char* HostConfig::get_local_cluster_name() {
  if (this_cluster == nullptr) this_cluster = get_local_cluster_attr("ClusterName");
  return this_cluster;
}

const char* HostConfig::get_local_cluster_address() {
  const char* tier = get_tier_type();
  // The script is asked only for this tier type, compared without regard to case. For other types
  // the result is whatever set_local_cluster_addr stored, or null.
  if (this_cluster_address == nullptr && tier != nullptr && strcasecmp(tier, "HXC") == 0) {
    this_cluster_address = get_local_cluster_attr("ClusterAddress");
  }
  return this_cluster_address;
}

bool HostConfig::set_local_cluster_name(const char* name) {
  // A null or empty name leaves the kept one in place, and the result then tells whether any name
  // is known. Passing the kept pointer back compares equal, so it is not released before being
  // copied.
  if (name != nullptr && *name != '\0' &&
      (this_cluster == nullptr || strcmp(this_cluster, name) != 0)) {
    release(this_cluster);
    this_cluster = copy_text(name);
  }
  return this_cluster != nullptr;
}

bool HostConfig::set_local_cluster_addr(const char* address) {
  // An empty address is accepted here, unlike an empty name, and replaces the kept one.
  if (address != nullptr &&
      (this_cluster_address == nullptr || strcmp(this_cluster_address, address) != 0)) {
    release(this_cluster_address);
    this_cluster_address = copy_text(address);
  }
  return this_cluster_address != nullptr;
}

const char* HostConfig::get_local_clusteruuid() {
  if (this_clusteruuid != nullptr) return this_clusteruuid;
  const char* dir = get_kqr_data_dir();
  if (dir == nullptr) return nullptr;
  this_clusteruuid = read_clusteruuid_file((std::string(dir) + "/clusteruuidfile").c_str());
  return this_clusteruuid;
}

char* HostConfig::read_clusteruuid_file(const char* path) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return nullptr;
  char line[kTextMax + 1];
  bool got = fgets(line, sizeof line, fp) != nullptr;
  fclose(fp);
  if (!got) return nullptr;
  // Cuts at the first carriage return or newline, so files with either line ending give the same
  // text; a line without an ending is left whole.
  line[strcspn(line, "\r\n")] = '\0';
  if (line[0] == '\0') return nullptr;
  return copy_text(line);
}

// ---- Managed-host commands ---------------------------------------------------------------

std::vector<std::string> HostConfig::discovery_command(const char* context) const {
  std::vector<std::string> argv = {std::string(CmdOperator::kMhHome) + "/bin/fxqhcmd.pl",
                                   "--family", "HXC", "--refresh"};
  // Splitting drops the empty piece before the leading blank, so " --context TZQ=on" adds exactly
  // "--context" and "TZQ=on", placed between "--refresh" and "--wait".
  if (context != nullptr) {
    // The context is a line of options (" --context TZQ=on"): each word is one argument.
    for (const std::string& word : split(context, ' ')) argv.push_back(word);
  }
  argv.emplace_back("--wait");
  return argv;
}

void HostConfig::refresh_discovery(const char* context) {
  std::vector<std::string> argv = discovery_command(context);
  if (HXCRunsPrivileged()) {
    char resolved[kPathSize];
    if (at_os_check_trusted_tree(argv[0].c_str(), static_cast<uid_t>(-1), resolved,
                                 sizeof resolved) != 0) {
      return;
    }
  }
  // The array holds pointers into the strings of argv, so argv must stay unchanged and alive until
  // the process has been created. The closing null marks the end of the arguments.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  HXCCreateProcessArgv(args.data(), 0, nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::string> HostConfig::hostuuid_command() const {
  return {std::string(CmdOperator::kMhHome) + "/bin/hostuuid", "list", "--new"};
}

bool HostConfig::is_uuid_text(const char* text) {
  // 36 is 32 hexadecimal digits plus 4 dashes. The length must match exactly, so even a trailing
  // newline makes the text invalid.
  if (text == nullptr || strlen(text) != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

char* HostConfig::get_hostuuid() {
  std::string answer;
  if (!run_script(hostuuid_command(), &answer) || !is_uuid_text(answer.c_str())) return nullptr;
  return new_text(answer);
}

std::vector<std::string> HostConfig::remote_hostname_command(const char* nodes) const {
  std::vector<std::string> argv;
  CmdOperator::get_perl_tzq_cmd(argv, "find_remote_tzqd_hostname.pl");
  argv.emplace_back(nodes);
  return argv;
}

// Nothing is kept between calls: each one runs the script and returns a fresh text that the caller
// frees with delete[], although the return type is const.
const char* HostConfig::get_remote_tzqd_hostname(const char* nodes) {
  if (nodes == nullptr) return nullptr;
  std::string answer;
  if (!run_script(remote_hostname_command(nodes), &answer) || answer.empty()) return nullptr;
  return new_text(answer);
}
