#include "cmd/tzqd/tzqd.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/common/BusinessObject.h"
#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/FaultPolicy.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/VirtualMachine.h"
#include "lib/daemon/DaemonLock.h"
#include "lib/daemon/DaemonLog.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/daemon/Intake.h"
#include "lib/daemon/MainLoop.h"
#include "lib/httpc/HTTPTransport.h"
#include "lib/security/TZQSecurity.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCThread.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfWriter.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"

#ifndef TZQD_BUILD_TIME
#define TZQD_BUILD_TIME 0
#endif


namespace tzqd {

namespace {

constexpr const char* kPackageVersion = "7.0.0.000";
constexpr const char* kProductVersion = "7.0.000.000";
constexpr const char* kPstamp = "7.0.0.000-2015-06-12_22.21.37";

// The environment keeps the pointer of each text, so each lives as long as the process.
void set_default(const char* name, const std::string& value) {
  if (getenv(name) != nullptr) return;
  char* text = new char[4096];
  snprintf(text, 4096, "%s=%s", name, value.c_str());
  putenv(text);
}

// Makes the directory and its missing parents, 0700; false when it cannot be made.
bool make_dirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return HXCMakeOwnerDir(dir.c_str()) == 0 || errno == EEXIST;
}

Log* normal_log() { return static_cast<Log*>(_unified_log_function__); }

void open_on_stdout(u32 flags) {
  if (_unified_log_function__ != nullptr) _unified_log_function__->open("tzqd", stdout, flags, nullptr);
}

}  // namespace

void setProductEnv() {
  set_default("TZQ_HOME", "/opt/QLNStzq");
  set_default("TZQ_CONF", "/etc/QLNStzq");
  set_default("HXCONE_NUMTHREADS", "2");
  set_default("HXCONE_TRIGGERS_DIR", std::string(getenv("TZQ_HOME")) + "/bin/triggers");
}

namespace {

// The two loggers, made once: a command line answered before the daemon's environment is
// set up has them already.
void create_loggers() {
  if (_unified_log_function__ != nullptr) return;
  set_default("TZQ_LOG", "/var/QLNStzq");
  setlocale(LC_ALL, "");
  Log::set_binary_log_hook(LdfWriter::log_hook());
  Log::init("HXC", "Q-16", "tzqd");
  _unified_log_function__ = new Log();
  _unified_logerr_function__ = new Log();
}

// Whether the command line asks for the usage or the version: every such line ends in
// `tzqd_process_args`, with the answer or with the refusal of the line.
bool asks_for_usage_or_version(int argc, char** argv) {
  for (int i = 1; i < argc && i <= 1025; ++i) {
    if (argv[i][0] != '-' || !HXCUtils::is_ascii_str(argv[i])) continue;
    const int v = argvalue(argv[i]);
    if (v == ARG_HELP || v == ARG_VERSION) return true;
  }
  return false;
}

}  // namespace

void setLogEnv() {
  create_loggers();
  const std::string log = getenv("TZQ_LOG");
  for (const std::string& dir : {log + "/log/", log + "/lock"}) {
    std::string d = dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    if (!make_dirs(d)) {
      admin_message(SEV_ERR, 11086, "Exiting because the %s directory cannot be created.", dir.c_str());
      HXCExit(1, nullptr);
    }
  }
}

void setDiagEnv() {
  // The diagnostics directory is made and entered, the thread registered for capture.
  if (FFDC::setup_for_daemon("tzqd") != 0) HXCExit(1, nullptr);
  // The environment keeps the text itself; this runs once.
  static char pwd[4096 + 4] = "PWD=";
  if (getcwd(pwd + 4, sizeof pwd - 4) != nullptr) HXCPutenv(pwd);
}

void setFFDCEnv() {
  if (getenv("HXCONE_DISABLE_FFDC_ON_BOOT") != nullptr)
    Log::disable_ffdc();
  else
    Log::enable_ffdc();
}

void setEnv() {
  HXCCloseAllFilesExceptStd();
  setProductEnv();
  setLogEnv();
  setDiagEnv();
  setFFDCEnv();
}

void tzqd_usage(u32 sev, u32 number, const char* fmt, ...) {
  if (number > 0 && _unified_logerr_function__ != nullptr) {
    _unified_logerr_function__->open("tzqd-err", stderr, 131090, nullptr);
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    Log::log_app(_unified_logerr_function__, sev, __func__, __FILE__, static_cast<u32>(__LINE__),
                 HXC_MSG_CATEGORY, number, "%s", text);
  }
  open_on_stdout(18);
  TZQ_LOG_APP(SEV_INFO, 30001, "Usage:");
  TZQ_LOG_APP(SEV_INFO, 0, "\ttzqd \n\ttzqd -help\n\ttzqd -version\n");
  fflush(stdout);
  HXCExit(number > 0 ? 1 : 0, nullptr);
}

void tzqd_version() {
  open_on_stdout(18);
  char built[256] = "";
  long t = static_cast<long>(TZQD_BUILD_TIME);
  HXCUtils::i18n_localtime(&t, built, sizeof built);
  TZQ_LOG_APP(SEV_INFO, 30004, "Tessarines version information:");
  TZQ_LOG_APP(SEV_INFO, 30005, "\tEngine Version\t\t%s\n", kPackageVersion);
  TZQ_LOG_APP(SEV_INFO, 30006, "\tProduct Version\t\t%s\n", kProductVersion);
  TZQ_LOG_APP(SEV_INFO, 30007, "\tProtocol Version\t%d.%d\n", 1, 0);
  TZQ_LOG_APP(SEV_INFO, 30008, "\tBuild Date\t\t%s\n", built);
  TZQ_LOG_APP(SEV_INFO, 30009, "\tPSTAMP\t\t\t%s\n", kPstamp);
  fflush(stdout);
  HXCExit(0, nullptr);
}

void stop_tzqd() {
  // The command reports through a tool's logs; the daemon's, made but never opened, go.
  if (_unified_logerr_function__ != _unified_log_function__) delete _unified_logerr_function__;
  delete _unified_log_function__;
  _unified_log_function__ = nullptr;
  _unified_logerr_function__ = nullptr;
  initialization("tzqd");
  HostConfig* hc = tzq_cli_init();
  TZQOperation* op = TZQOperation::create("-stop", "Daemon");
  char* text = nullptr;
  if (op != nullptr) {
    op->set_source_cluster(hc->get_local_cluster_name());
    op->set_source_version();
    text = op->to_JSON();
    TZQOperation::destroy_and_delete(op);
  }
  if (text == nullptr) {
    TZQ_LOG_USER(SEV_WARN, 30301, "Error creating request");
    HXCExit(1, nullptr);
  }
  TZQMsgStruct* answer = do_command(text, nullptr);
  delete[] text;
  if (answer == nullptr) {
    TZQ_LOG_USER(SEV_ERR, 30302, "Cannot connect to TZQ daemon");
    HXCExit(1, nullptr);
  }
  NVList* response = msg_to_nvlist(answer);
  delete answer;
  print_messages(response);
  // The answer is shown before the wait, not a minute later.
  fflush(stdout);
  int code = get_exit_code(response);
  delete response;
  // The daemon ends its loop a little over 5 seconds after acknowledging; returning after
  // it is gone lets a caller start a new one at once. A loaded machine may take longer than
  // the ten seconds: then the command waits on until the daemon that took the stop has let go
  // of its instance lock, a minute at most in all.
  sleep(10);
  if (code == 0 && !tzqd::wait_instance_released(50 * 1000)) {
    TZQ_LOG_USER(SEV_ERR, 0, "The daemon took the stop but had not ended a minute later");
    code = 1;
  }
  HXCExit(exit_status(code), nullptr);
}

u32 tzqd_process_args(int argc, char** argv) {
  if (argc > 1025) tzqd_usage(SEV_ERR, 30304, "Argument count limit exceeded");
  u32 mode = 0;
  int options = 0;
  bool help = false, version = false, stop = false;
  for (int i = 1; i < argc; ++i) {
    if (!HXCUtils::is_ascii_str(argv[i]))
      tzqd_usage(SEV_ERR, 30012,
                 "Cannot complete the task because one or more arguments are invalid. Enter valid "
                 "English arguments.");
    if (argv[i][0] != '-') continue;
    switch (argvalue(argv[i])) {
      case ARG_HELP: help = true; break;
      case ARG_VERSION: version = true; break;
      case ARG_STOP: stop = true; break;
      case ARG_FOREGROUND: mode |= kForeground; break;
      case ARG_DONOT_USE_VIP: break;
      default: tzqd_usage(SEV_ERR, 30528, "Unknown option: %s", argv[i]);
    }
    ++options;
  }
  // Usage and version are for every user; running or stopping the daemon is the
  // superuser's.
  if (help) {
    if (options < 2) tzqd_usage(SEV_INFO, 0, nullptr);
    tzqd_usage(SEV_ERR, 30018, "Invalid number of arguments specified");
  }
  if (version) {
    if (options < 2) tzqd_version();
    tzqd_usage(SEV_ERR, 30019, "Invalid number of arguments specified");
  }
  if (HXCIsUserRoot() != 0) {
    open_on_stdout(18);
    TZQ_LOG_APP(SEV_ERR, 30016, "Command failed. The user must be %s.", "root");
    fflush(stdout);
    HXCExit(1, nullptr);
  }
  if (stop) {
    if (argc == 2) stop_tzqd();
    tzqd_usage(SEV_ERR, 30015, "Invalid arguments");
  }
  return mode;
}

void initLogging(u32 mode) {
  if (mode & kForeground) {
    _unified_log_function__->open("tzqd", stdout, 0, nullptr);
  } else {
    HXCDaemonize();
    _unified_log_function__->open("tzqd", nullptr, 0, nullptr);
  }
  _unified_log_function__->set_cache_enabled();
  Log::start_logger();
  if (_unified_logerr_function__ != _unified_log_function__) delete _unified_logerr_function__;
  _unified_logerr_function__ = _unified_log_function__;
}

void pm_block_func(s32 block_time) {
  (void)block_time;
  HXCThreadYield();
}

namespace {

// The registries in their order of creation; the classes that are still to come take their
// places in this list as they land: VirtualMachine::init after Tessarine::init.
void create_registries() {
  HashTable::init();
  Cluster::init();
  ServiceGroup::init();
  Tessarine::init();
  VirtualMachine::init();
  Dependency::init();
  Task::init();
  Subtask::init();
  ObjectCache::DaemonSteps steps = ObjectCache::get_daemon_steps();
  steps.gen_new_acl = [] { return TZQSecurity::gen_new_acl(); };
  steps.refresh_discovery = [] { HostConfig::instance()->refresh_discovery(nullptr); };
  // The controller roles after every intake of a configuration, and the heartbeats.
  steps.compute_local_cluster_role = [] { Tessarine::compute_local_cluster_role(); };
  steps.received_controller_heartbeat = [](Cluster* sender) { sender->received_controller_heartbeat(); };
  ObjectCache::set_daemon_steps(steps);
  set_controller_of([](const char* name) -> const char* {
    Tessarine* t = Tessarine::find(name);
    return t != nullptr ? t->get_controller_cluster() : nullptr;
  });
}

// The shut-down order: Dependency::destroy, FaultPolicy::destroy (the policies outlive the
// dependencies), Tessarine::destroy and ServiceGroup::destroy come before Cluster::destroy;
// VirtualMachine::destroy takes its place after it, before Task::destroy and Subtask::destroy.
[[noreturn]] void shut_down(int status) {
  BusinessObject::destroy_objects = true;
  Dependency::destroy();
  FaultPolicy::destroy();
  Tessarine::destroy();
  ServiceGroup::destroy();
  Cluster::destroy();
  VirtualMachine::destroy();
  Task::destroy();
  Subtask::destroy();
  release_intake();
  Log::stop_logger();
  exit_grace();
  admin_message(SEV_NOTE, 30056, "Tessarines Daemon exited gracefully");
  if (_unified_logerr_function__ != _unified_log_function__) delete _unified_logerr_function__;
  delete normal_log();
  _unified_log_function__ = _unified_logerr_function__ = nullptr;
  Log::destroy();
  HashTable::destroy();
  HXCExit(status, nullptr);
}

}  // namespace

void MAIN(int argc, char** argv) {
  // The usage and the version need none of the daemon's directories, which only the
  // superuser can make in their default places: such a command line is answered first.
  if (asks_for_usage_or_version(argc, argv)) {
    HXCCloseAllFilesExceptStd();
    setProductEnv();
    create_loggers();
    tzqd_process_args(argc, argv);
  }
  setEnv();
  u32 mode = tzqd_process_args(argc, argv);
  initLogging(mode);
  create_registries();
  HTTPTransport::init("/var/QLNStzq/log/.http_send_file", 5634);
  // The built-in fault policies; without them no dependency could act, so the daemon does
  // not start.
  if (!FaultPolicy::init()) shut_down(1);
  HXCSetCrashHandlers();

  char* path = HostConfig::get_local_config_path(0, nullptr);
  HostConfig::init(path, false);
  HostConfig::instance()->refresh_config();
  HostConfig::instance()->set_tzqd_mode(static_cast<s32>(mode));

  setup_locking();

  TZQ_LOG_APP(SEV_INFO, 30042, "\n=== New TZQ Engine Instance [%d] ============================\n",
              static_cast<int>(getpid()));
  TZQ_LOG_APP(SEV_INFO, 30043, "Tessarines Daemon started");
  if (argc > 1) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) joined += ' ';
      joined += argv[i];
    }
    if (joined.size() > 4095) joined.resize(4095);
    TZQ_LOG_APP(SEV_INFO, 30044, "Tessarines Daemon startup arguments = %s", joined.c_str());
  }
  TZQ_LOG_APP(SEV_INFO, 30045, "Tessarines Daemon package version = %s", kPackageVersion);
  TZQ_LOG_APP(SEV_INFO, 30046, "Tessarines Daemon version = %s", kProductVersion);
  TZQ_LOG_APP(SEV_INFO, 30047, "Tessarines Daemon pstamp = %s", kPstamp);
  // Every connection and every file of the daemon takes a descriptor: it may use all the
  // system allows it, not the lower soft limit it was started with.
  if (!HXCUtils::raise_descriptor_limit())
    TZQ_LOG_APP(SEV_WARN, 0, "The open-file limit could not be raised: %s", strerror(errno));
  HXCUtils::log_limits();

  char* node = HXCUtils::get_system();
  if (node == nullptr || strcasecmp(node, "localhost") == 0) {
    TZQ_LOG_APP(SEV_WARN, 30053, "Tessarines Daemon node name retrieval failed");
    delete[] node;
    shut_down(1);
  }
  admin_message(SEV_NOTE, 30054, "Tessarines Daemon starting on: %s", node);
  delete[] node;
  HXCSetDaemonDispositions();
  if (!(mode & kForeground)) put_args(argv);
  Memory::block(&pm_block_func);
  int status = run_as_server_mt(mode, 0, nullptr);
  shut_down(status);
}

}  // namespace tzqd
