#include "lib/common/ObjectCache.h"

#include <sys/types.h>

#include "lib/common/Cluster.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONParser.h"
#include "lib/platform/HXCFile.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

bool ObjectCache::first_snapshot_received = false;

namespace {

constexpr unsigned kPathSize = 4096;

VList* section(NVList* snapshot, const char* key) {
  NVElem* e = snapshot->inquire(key);
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

}  // namespace

int ObjectCache::read_config_file(const char* path, char** text) {
  *text = nullptr;
  off_t size = HXCGetFileSize(path);
  if (size < 0) {
    TZQ_LOG_APP(SEV_ERR, 40128, "File [%s] does not exist or is not readable", path);
    return 1;
  }
  int fd = -1;
  int err = 0;
  HXCOpenFile(path, 0, 1, 0, 0, 0, 0, 0, &fd, &err);
  if (fd < 0) {
    TZQ_LOG_APP(SEV_ERR, 40120, "Cannot open [%s] for reading, error is [%x]", path, err);
    return 1;
  }
  char* buffer = new char[static_cast<size_t>(size) + 1];
  ssize_t nread = 0;
  int ok = HXCReadFile(fd, buffer, static_cast<size_t>(size), &nread, nullptr, &err);
  HXCCloseFile(fd);
  if (!ok || nread != size) {
    TZQ_LOG_APP(SEV_ERR, 40121, "Cannot read file [%s] fully, error is [%x]", path, err);
    delete[] buffer;
    return 1;
  }
  buffer[size] = '\0';
  *text = buffer;
  return 0;
}

NVList* ObjectCache::extract_one_object(const char* text, bool* bad_syntax) {
  *bad_syntax = false;
  if (text == nullptr) return nullptr;
  JSONParser parser(text_dup(text));
  JSONDataExtractor extractor;
  parser.set_event_handler(&extractor);
  ParseError pe;
  if (!parser.parse(pe)) {
    *bad_syntax = true;
    return nullptr;
  }
  VList* data = extractor.extract_data();
  if (data == nullptr) return nullptr;
  NVList* object = nullptr;
  if (data->count() == 1 && data->head()->vtype() == VTYPE_NVLIST) {
    object = data->head()->getnvlist();
    data->head()->set_ref(1);
  }
  delete data;
  return object;
}

int ObjectCache::parse_json_buffer(const char* text, NVList** object, const char* path) {
  bool bad_syntax = false;
  *object = extract_one_object(text, &bad_syntax);
  if (*object != nullptr) return 0;
  if (bad_syntax) {
    TZQ_LOG_APP(SEV_ERR, 40122, "Cannot parse JSON format in [%s]", path);
  } else {
    TZQ_LOG_APP(SEV_ERR, 40123, "JSON data is not correct in [%s]", path);
  }
  return 1;
}

void ObjectCache::consume_local_cluster_snapshot(NVList* snapshot) {
  if (snapshot == nullptr) return;
  VList* clusters = section(snapshot, "Clusters");
  Cluster* local = nullptr;
  VList before;
  for (VElem* v = clusters != nullptr ? clusters->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    bool exists = false;
    Cluster* c = Cluster::create_from_json_data(v->getnvlist(), &exists);
    if (c == nullptr) continue;
    if (c->is_local()) {
      local = c;
      break;
    }
    if (!exists) before.append(static_cast<void*>(c), 1);
  }
  // Clusters registered on the way to the local one are not the tool's.
  for (VElem* v = before.head(); v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getptr());
    Cluster::remove(c);
  }
  if (local == nullptr) return;
  VList* hosts = section(snapshot, "Hosts");
  for (VElem* v = hosts != nullptr ? hosts->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_NVLIST) Cluster::create_hosts_from_json_data(v->getnvlist(), nullptr);
  }
  local->determine_local_working_ipaddr(false);
}

int ObjectCache::load_config(bool read_local_clus) {
  char* conf = HXCUtils::get_conf();
  char path[kPathSize];
  hxcsnprintf(path, sizeof path, "%s/%s", conf, "tzqmain.json");
  delete[] conf;
  char* text = nullptr;
  if (read_config_file(path, &text) != 0) return 1;
  NVList* object = nullptr;
  int rc = parse_json_buffer(text, &object, path);
  delete[] text;
  if (rc != 0) return 1;
  HostConfig* hc = HostConfig::instance();
  NVElem* name = object->inquire("TargetClusterName");
  NVElem* snapshot = object->inquire("Snapshot");
  bool has_snapshot = snapshot != nullptr && snapshot->vtype() == VTYPE_NVLIST;
  if (name == nullptr || name->vtype() != VTYPE_STR || (!read_local_clus && has_snapshot) ||
      !hc->set_local_cluster_name(name->getstr())) {
    delete object;
    return 1;
  }
  NVElem* address = object->inquire("TargetClusterAddress");
  if (address != nullptr && address->vtype() == VTYPE_STR) {
    hc->set_local_cluster_addr(address->getstr());
  }
  if (has_snapshot) {
    consume_local_cluster_snapshot(snapshot->getnvlist());
    first_snapshot_received = true;
  }
  delete object;
  return 0;
}
