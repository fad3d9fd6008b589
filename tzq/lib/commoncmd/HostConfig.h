// The process-wide host configuration of the daemon and of every business-services tool:
// the keys of "tzq.conf", the authentication library's handle and the host's stored credential,
// the local cluster's name, address and UUID, and the managed-host package's commands.
//
// A singleton: `init` creates or re-targets it, `instance` returns it. Used from one thread;
// nothing is locked. Scripts are run from argument vectors (each value one argument); as root
// a script runs only when it and every directory above it belong to root and are not writable
// by group or others.
#pragma once

#include <string>
#include <vector>

#include "qlnsat_api.h"
#include "lib/platform/HXCTypes.h"

class NVElem;
class NVList;
class VList;

class HostConfig {
 public:
  // Creates the instance with `path` on the first call (the file is not read then); later, a
  // different path re-targets it and re-reads the file, while another copy of the same path is
  // released unless `borrowed`.
  static void init(const char* path, bool borrowed);
  // The instance; before any `init` an internal error stops the process.
  static HostConfig* instance();
  // TZQ_CONF (default "/etc/QLNStzq") followed by "/tzq.conf", into `buffer` of `size` bytes,
  // or into a new[] buffer of 4096 bytes when `buffer` is null or `size` 0.
  static char* get_local_config_path(u32 size, char* buffer);
  // Unix: nothing. Windows: TZQ_HOME, TZQ_CONF and TZQ_LOG from the system environment of the
  // registry into the process environment (each one that is not empty), and TZQ_DIAG and
  // TZQ_LDF with TZQ_LOG's value when it was found.
  static void init_env_vars();
  // Writes "/opt/QLNSfxqh" into a non-null buffer of at least 14 bytes.
  static void get_mh_home_dir(char* buffer);
  // The managed-host package's directory: "/opt/QLNSfxqh"; on Windows the registry's
  // "InstallDir" of SOFTWARE\Korvane\FXQH, or "\Program Files\TALIVEN\QLNSfxqh" when that
  // is empty or missing.
  static std::string get_mh_package_dir();

  // Re-reads the file: false (the values read before stay) when it cannot be opened.
  bool refresh_config();
  const char* get_config_path() const { return config_path; }
  // Keeps the new path (releasing the old one unless borrowed); returns the flag.
  bool set_config_path(const char* path, bool borrowed);

  // The key's text; "HXC" when absent; null without a configuration or for a converted key.
  const char* get_value(const char* key);
  const char* get_tier_type() { return get_value("TIER_TYPE"); }
  // The key's unsigned decimal value; 0xFFFFFFFF when absent or when its text is not wholly a
  // decimal number (logged once, the key then reads as absent until the file is read again).
  u32 get_unsigned_value(const char* key);
  u32 get_task_timeout() { return get_unsigned_value("TASK_TIMEOUT"); }
  u32 get_snapshot_poll_interval() { return get_unsigned_value("SNAPSHOT_POLL_INTERVAL"); }
  u32 get_controller_notify_retry_interval() {
    return get_unsigned_value("CONTROLLER_NOTIFICATION_RETRY_INTERVAL");
  }
  u32 get_controller_hb_retry_interval() {
    return get_unsigned_value("CONTROLLER_HB_RETRY_INTERVAL");
  }
  u32 get_tier_reachability_timer_interval() { return get_unsigned_value("MAX_PRECHECK_DELAY"); }
  u32 get_controller_hb_retry_frequency() {
    return get_unsigned_value("CONTROLLER_HB_RETRY_LIMIT");
  }
  u32 get_ping_retry_frequency() { return get_unsigned_value("PING_RETRY_FREQUENCY"); }
  u32 get_hb_interval() { return get_unsigned_value("HB_INTERVAL"); }
  u32 get_db_poll_interval() { return get_unsigned_value("DB_POLL_INTERVAL"); }
  // How long one exchange of a tool with a daemon may take in all, in seconds; absent, 0 or
  // not a number: 60.
  int get_cli_timeout() {
    u32 v = get_unsigned_value("CLI_TIMEOUT");
    return v == 0 || v > 86400u ? 60 : static_cast<int>(v);
  }
  // A new list (the caller's) of the integers of "PING_RETRY_INTERVALS" split at ","; a piece
  // that is not wholly a number gives 0, empty pieces are skipped, "," alone gives [0]. Null
  // when the key is absent or empty.
  VList* get_ping_retry_intervals();
  // The first host of "CONFIGURATOR_IPS" (split at blanks, repeats dropped, once per file
  // read); the element stays the configuration's. Null when absent or empty.
  NVElem* get_first_configurator_ip();
  // The first directory of "kqr_data_dir" (split at ";", once per process), or null.
  char* get_kqr_data_dir();

  // Initialises the authentication library with the product's profile and keeps the stored
  // credential of domain "tzq_domain" (type "qx"). False, keeping the handle and credential
  // from before, when either fails.
  bool init_cred();

  // The local cluster's name: the kept one, else the tier script's "ClusterName".
  const char* get_local_cluster_name();
  // The kept address; with the tier type "HXC" and none kept, the tier script's
  // "ClusterAddress".
  const char* get_local_cluster_address();
  // The tier script's answer for the cluster attribute as a new[] text, or null.
  char* get_local_cluster_attr(const char* attribute);
  bool set_local_cluster_name(const char* name);
  bool set_local_cluster_addr(const char* address);
  // The first line of "clusteruuidfile" in the data directory, kept; null (tried again later)
  // when there is none.
  const char* get_local_clusteruuid();
  // The first line of the cluster-UUID file at `path` without its line end (at most 4095
  // characters) as a new[] text; null for no file or an empty first line.
  static char* read_clusteruuid_file(const char* path);
  const char* get_host_name() const { return _host_name; }
  void set_tzqd_mode(s32 mode) { tzqd_mode = mode; }

  // Starts the managed host's discovery refresh without waiting for it.
  void refresh_discovery(const char* context);
  void refresh_tzq_discovery() { refresh_discovery(" --context TZQ=on"); }
  // A new UUID from the managed host's UUID tool as a new[] text, or null when it gives none.
  char* get_hostuuid();
  // Whether `text` is a UUID as the tool prints it: 8-4-4-4-12 hexadecimal digits.
  static bool is_uuid_text(const char* text);
  // The product script's answer for the node names as a new[] text, or null.
  const char* get_remote_tzqd_hostname(const char* nodes);

  // The command vectors run by the operations above (for their callers' logs and tests).
  std::vector<std::string> cluster_attr_command(const char* attribute);
  std::vector<std::string> discovery_command(const char* context) const;
  std::vector<std::string> hostuuid_command() const;
  std::vector<std::string> remote_hostname_command(const char* nodes) const;

  void* sec_handle = nullptr;  // the initialised library's handle
  qlnsat_credential_t tzq_cred = nullptr;

 private:
  HostConfig(const char* path, bool borrowed);
  ~HostConfig();
  HostConfig(const HostConfig&) = delete;
  HostConfig& operator=(const HostConfig&) = delete;

  // The script's answer: its standard output, only when it ran and ended with status 0.
  static bool run_script(const std::vector<std::string>& argv, std::string* answer);

  NVList* attributes = nullptr;
  const char* config_path = nullptr;
  bool name_ref = false;
  NVList* cs_info = nullptr;
  s32 tzqd_mode = 0;
  static HostConfig* singleton;
  const char* this_cluster = nullptr;
  const char* this_cluster_address = nullptr;
  const char* this_clusteruuid = nullptr;
  char _host_name[256];
};

// The instance's stored credential.
qlnsat_credential_t get_tzq_cred();
