// Test support for the object model: what the logger was handed (numbered messages and debug
// lines), a peer transport that records each send, a connection probe that answers as told,
// and a host configuration with a local cluster over a temporary configuration directory.
// Each installs itself for its scope and puts back what was there before.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/TZQMsgStruct.h"

namespace model_testing {

// Records the numbered messages and the debug lines of the tags used by the object model.
class LogRecorder {
 public:
  LogRecorder() {
    sink_ = tmpfile();
    log_.open("model", sink_, 0x12, nullptr);
    for (const char* tag : {"msg", "ping", "network1"}) log_.enable_debug(tag);
    previous_ = _unified_log_function__;
    _unified_log_function__ = &log_;
  }
  ~LogRecorder() {
    _unified_log_function__ = previous_;
    if (sink_ != nullptr) fclose(sink_);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  static std::vector<log_testing::QueuedRecord>& records() {
    return log_testing::RecordingQueue::records();
  }
  // The texts of the messages numbered `id`.
  std::vector<std::string> texts(u32 id) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.id == id && (r.flags & LOGF_DEBUG) == 0) out.push_back(r.text);
    }
    return out;
  }
  size_t count(u32 id) const { return texts(id).size(); }
  // Every numbered message, in order.
  std::vector<u32> ids() const {
    std::vector<u32> out;
    for (const auto& r : records()) {
      if ((r.flags & LOGF_DEBUG) == 0) out.push_back(r.id);
    }
    return out;
  }
  std::vector<std::string> debug() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if ((r.flags & LOGF_DEBUG) != 0) out.push_back(r.text);
    }
    return out;
  }
  // Whether the debug line `text` was written.
  bool has_debug(const std::string& text) const {
    for (const std::string& line : debug()) {
      if (line == text) return true;
    }
    return false;
  }
  void clear() { records().clear(); }

 private:
  log_testing::LoggerScope scope_{"tzq_model_test"};
  log_testing::RecordingQueue queue_;
  Log log_;
  FILE* sink_ = nullptr;
  ILog* previous_ = nullptr;
};

struct Send {
  std::string uuid, address, text;
};

// Takes the place of the peer transport: every send is recorded and reported as queued.
class RecordingTransport {
 public:
  RecordingTransport() {
    sends().clear();
    previous_ = Cluster::set_peer_send(&record);
  }
  ~RecordingTransport() {
    Cluster::set_peer_send(previous_);
    sends().clear();
  }
  RecordingTransport(const RecordingTransport&) = delete;
  RecordingTransport& operator=(const RecordingTransport&) = delete;

  static std::vector<Send>& sends() {
    static std::vector<Send> s;
    return s;
  }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const Send& s : sends()) out.push_back(s.address);
    return out;
  }

 private:
  static bool record(TZQMsgStruct* msg, const char* uuid, const char* address) {
    sends().push_back({uuid != nullptr ? uuid : "(null)", address != nullptr ? address : "(null)",
                       msg->getnwmessage()});
    return true;
  }
  Cluster::PeerSend previous_;
};

// Takes the place of the connection probe: records what it was asked and answers `answer`
// (none when empty).
class ProbeSeam {
 public:
  explicit ProbeSeam(std::string answer) {
    answer_() = std::move(answer);
    asked().clear();
    previous_ = Cluster::set_connection_probe(&probe);
  }
  ~ProbeSeam() { Cluster::set_connection_probe(previous_); }
  ProbeSeam(const ProbeSeam&) = delete;
  ProbeSeam& operator=(const ProbeSeam&) = delete;

  static std::vector<std::string>& asked() {
    static std::vector<std::string> a;
    return a;
  }

 private:
  static std::string& answer_() {
    static std::string a;
    return a;
  }
  static char* probe(const char* addresses) {
    asked().push_back(addresses != nullptr ? addresses : "(null)");
    if (answer_().empty()) return nullptr;
    char* out = new char[answer_().size() + 1];
    std::snprintf(out, answer_().size() + 1, "%s", answer_().c_str());
    return out;
  }
  Cluster::ConnectProbe previous_;
};

// A configuration directory with "tzq.conf" (`settings`, lines of NAME=VALUE), the host
// configuration over it with the local cluster `local`, and the cluster registry; the
// registry is destroyed with the scope.
class ModelScope {
 public:
  explicit ModelScope(const std::string& settings = "", const char* local = "local") {
    write_text(dir_ / "tzq.conf", "TIER_TYPE=HXC\n" + settings);
    set_env("TZQ_CONF", dir_.path().c_str());
    HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
    HostConfig::instance()->refresh_config();
    HostConfig::instance()->set_local_cluster_name(local);
    local_name_stored() = true;
    HashTable::init();
    Cluster::init();
  }
  ~ModelScope() {
    // Every cluster is removed, whatever its stale flag.
    VList* clusters = Cluster::get_clusters();
    while (clusters != nullptr && clusters->head() != nullptr) {
      Cluster* c = static_cast<Cluster*>(clusters->head()->getobject());
      Cluster::remove(c);
    }
    Cluster::destroy();
    unset_env("TZQ_CONF");
  }
  ModelScope(const ModelScope&) = delete;
  ModelScope& operator=(const ModelScope&) = delete;

  // Whether a scope of this process stored a local cluster name (the host configuration
  // keeps it for the process).
  static bool& local_name_stored() {
    static bool stored = false;
    return stored;
  }

  const TempDir& dir() const { return dir_; }
  // Writes "tzqmain.json".
  void main_file(const std::string& text) const { write_text(dir_ / "tzqmain.json", text); }

 private:
  TempDir dir_;
};

// The registries of service groups, Tessarines and dependencies over a `ModelScope`, with a
// helper that takes a snapshot text in; everything is destroyed with the scope.
class BusinessModelScope : public ModelScope {
 public:
  explicit BusinessModelScope(const std::string& settings = "", const char* local = "local")
      : ModelScope(settings, local) {
    ServiceGroup::init();
    Tessarine::init();
    Dependency::init();
  }
  ~BusinessModelScope() {
    Dependency::destroy();
    Tessarine::destroy();
    ServiceGroup::destroy();
  }
  // Takes in the snapshot object of `json` as the configuration load does.
  static void snapshot(const std::string& json) {
    bool bad = false;
    NVList* s = ObjectCache::extract_one_object(json.c_str(), &bad);
    ObjectCache::consume_snapshot(s);
    delete s;
  }
};

}  // namespace model_testing
