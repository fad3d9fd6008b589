/*
 * Turns the configuration file into registered objects: load_config reads the text, parses it into
 * one list, stores the local cluster's name and address, and passes the snapshot to one of two
 * intakes. The full intake fills the registries section by section, sweeps out what is gone and
 * then works on peer addresses, while the tools' intake stops at the local cluster. Other classes
 * take part through a shared table of function pointers, which has to be filled before the intake
 * runs. Texts and lists handed back by the helpers belong to the caller, who deletes them.
 */
#include "lib/common/ObjectCache.h"

#include <sys/types.h>

#include "lib/common/BusinessObject.h"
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

ObjectCache::SnapshotClasses snapshot_classes;

void wrong_kind(const char* part, const char* where) { BusinessObject::log_wrong_kind(part, where); }

// The records of a section: null when it is absent or not an array (logged).
VList* section(NVList* snapshot, const char* key) {
  NVElem* e = snapshot->inquire(key);
  if (e == nullptr) return nullptr;
  if (e->vtype() != VTYPE_VLIST) {
    wrong_kind("the section", key);
    return nullptr;
  }
  return e->getvlist();
}

// Calls `take` with each record of the section that is an object; the first record that is
// not one is logged for the section, and every such record is passed over.
template <class Take>
void each_record(NVList* snapshot, const char* key, Take take) {
  VList* records = section(snapshot, key);
  if (records == nullptr) return;
  bool logged = false;
  for (VElem* v = records->head(); v != nullptr;) {
    VElem* next = v->next();  // `take` may drop the record's element
    if (v->vtype() == VTYPE_NVLIST) {
      take(v);
    } else if (!logged) {
      wrong_kind("a record", key);
      logged = true;
    }
    v = next;
  }
}

// A null list counts as naming nobody, so without a peer_clusters function no peer address is
// probed or checked.
bool listed(VList* uuids, const char* uuid) {
  return uuids != nullptr && uuid != nullptr && uuids->inquire_str(uuid, true) != nullptr;
}

}  // namespace

void ObjectCache::set_snapshot_classes(const SnapshotClasses& classes) { snapshot_classes = classes; }

const ObjectCache::SnapshotClasses& ObjectCache::get_snapshot_classes() { return snapshot_classes; }

int ObjectCache::read_config_file(const char* path, char** text) {
  *text = nullptr;
  off_t size = HXCGetFileSize(path);
  if (size < 0) {
    TZQ_LOG_APP(SEV_ERR, 40128, "File [%s] does not exist or is not readable", path);
    return 1;
  }
  HXCHandle fd = HXC_NO_HANDLE;
  int err = 0;
  HXCOpenFile(path, 0, 1, 0, 0, 0, 0, 0, &fd, &err);
  if (fd == HXC_NO_HANDLE) {
    TZQ_LOG_APP(SEV_ERR, 40120, "Cannot open [%s] for reading, error is [%x]", path, err);
    return 1;
  }
  // The extra byte holds the terminator: a file of 10 bytes gets a buffer of 11.
  char* buffer = new char[static_cast<size_t>(size) + 1];
  HXCIoCount nread = 0;
  int ok = HXCReadFile(fd, buffer, static_cast<size_t>(size), &nread, nullptr, &err);
  HXCCloseFile(fd);
  // A file that shrank after its size was taken gives a short read and fails here, so the caller
  // never gets half a text; `*text` is still null then.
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
  // A top-level object and a top-level array holding one object give the same list.
  VElem* only = data->count() == 1 ? data->head() : nullptr;
  // Two top-level values, or a single one that is not an object, leave the result null with
  // `*bad_syntax` false, which parse_json_buffer reports as 40123 and not as 40122.
  if (only != nullptr && only->vtype() == VTYPE_NVLIST) {
    object = only->getnvlist();
    // Marks the list as borrowed by its element, so that deleting `data` below leaves it alive for
    // the caller.
    only->set_ref(1);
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

void ObjectCache::consume_snapshot(NVList* snapshot) {
  if (snapshot == nullptr) return;
  const SnapshotClasses& classes = snapshot_classes;
  VList new_clusters;

  each_record(snapshot, "Clusters", [&](VElem* v) {
    bool exists = false;
    Cluster* c = Cluster::create_from_json_data(v->getnvlist(), &exists);
    if (c == nullptr || exists) return;
    TZQ_LOG_APP(SEV_INFO, 40126, "Found new Cluster [%s] in snapshot", c->get_uuid());
    // The UUID is copied, and no cluster pointer kept, because the cluster sweep runs before this
    // list is read and may remove the cluster.
    new_clusters.append(text_dup(c->get_uuid()), 0);
  });
  // Machines come before hosts because a host links itself to its machine while it is being
  // constructed, and the machine should be registered by then.
  if (classes.virtual_machine != nullptr) {
    each_record(snapshot, "VirtualMachines", [&](VElem* v) {
      bool exists = false;
      classes.virtual_machine(v->getnvlist(), &exists);
    });
  }
  each_record(snapshot, "Hosts", [&](VElem* v) {
    bool exists = false;
    Cluster::create_hosts_from_json_data(v->getnvlist(), &exists);
  });
  if (classes.service_group != nullptr) {
    each_record(snapshot, "ServiceGroups", [&](VElem* v) {
      bool exists = false;
      classes.service_group(v->getnvlist(), &exists);
    });
  }
  if (classes.tessarine != nullptr) {
    each_record(snapshot, "Tessarines", [&](VElem* v) {
      bool exists = false;
      classes.tessarine(v->getnvlist(), &exists);
    });
  }
  // Dependencies in two passes: the known ones are refreshed (and their records dropped),
  // the sweep removes the ones no longer named, and only then are the new ones made, so that
  // a new dependency is checked against what survives.
  if (classes.dependency != nullptr) {
    each_record(snapshot, "Dependencies", [&](VElem* v) {
      bool exists = false;
      classes.dependency(v->getnvlist(), false, &exists);
      // Deleting the element takes the record out of the section. With a known dependency A and a
      // new one B, this pass refreshes A and drops its record, so the second pass meets only B.
      if (exists) delete v;
    });
  }
  // The sweep does not depend on the section being present: a snapshot without "Dependencies"
  // names none, so those registered before count as deleted.
  if (classes.remove_deleted_dependencies != nullptr) classes.remove_deleted_dependencies();
  if (classes.dependency != nullptr) {
    each_record(snapshot, "Dependencies", [&](VElem* v) {
      bool exists = false;
      classes.dependency(v->getnvlist(), true, &exists);
    });
  }
  if (classes.remove_deleted_business_services != nullptr) {
    classes.remove_deleted_business_services();
  }
  // Removing a cluster destroys its hosts, whose destructors call the unlink function, so the
  // machines are swept after the clusters.
  Cluster::remove_deleted_clusters();
  if (classes.remove_deleted_vms != nullptr) classes.remove_deleted_vms();

  VList* peers = classes.peer_clusters != nullptr ? classes.peer_clusters() : nullptr;
  for (VElem* v = new_clusters.head(); v != nullptr; v = v->next()) {
    // The cluster is looked up again by UUID; one that the sweep removed gives null and is passed
    // over, as is a new cluster that is no peer.
    Cluster* c = listed(peers, v->getstr()) ? Cluster::find(v->getstr()) : nullptr;
    if (c != nullptr) c->determine_working_ipaddr(true);
  }
  if (classes.schedule_heartbeats != nullptr) classes.schedule_heartbeats();
  // Unlike the loop above, this one goes through the registered clusters, old and new, and picks
  // the peers.
  VList* clusters = Cluster::get_clusters();
  for (VElem* v = clusters != nullptr ? clusters->head() : nullptr; v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getobject());
    if (listed(peers, c->get_uuid())) c->check_lastworking_ipaddr(true);
  }
  delete peers;
  TZQ_LOG_APP(SEV_INFO, 40124, "Consumed snapshot successfully");
}

void ObjectCache::consume_local_cluster_snapshot(NVList* snapshot) {
  if (snapshot == nullptr) return;
  VList* records = section(snapshot, "Clusters");
  Cluster* local = nullptr;
  VList before;
  bool logged = false;
  for (VElem* v = records != nullptr ? records->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) {
      if (!logged) wrong_kind("a record", "Clusters");
      logged = true;
      continue;
    }
    bool exists = false;
    Cluster* c = Cluster::create_from_json_data(v->getnvlist(), &exists);
    if (c == nullptr) continue;
    if (c->is_local()) {
      local = c;
      // Records after the first local cluster are not read. For records A, B, local, C, the
      // clusters A and B are made and later removed, and C is never made.
      break;
    }
    // Only clusters made by this call are listed. One registered earlier therefore stays, and a
    // UUID that occurs twice is listed once, so the loop below cannot remove the same cluster
    // twice.
    if (!exists) before.append(static_cast<BusinessObject*>(c), 1);
  }
  // Clusters registered on the way to the local one are not the tool's; a record may have
  // made a cluster that a later record of the same UUID made the local one, which stays.
  for (VElem* v = before.head(); v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getobject());
    if (c != local) Cluster::remove(c);
  }
  // Without a local cluster no hosts are taken in, though the clusters made on the way are already
  // removed.
  if (local == nullptr) return;
  each_record(snapshot, "Hosts", [&](VElem* v) {
    Cluster::create_hosts_from_json_data(v->getnvlist(), nullptr);
  });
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
  // The name is required: when it is absent, not a text or refused, the load ends before the
  // snapshot is touched. The address below is optional, and one of the wrong kind is ignored.
  if (name == nullptr || name->vtype() != VTYPE_STR || !hc->set_local_cluster_name(name->getstr())) {
    delete object;
    return 1;
  }
  NVElem* address = object->inquire("TargetClusterAddress");
  if (address != nullptr && address->vtype() == VTYPE_STR) {
    hc->set_local_cluster_addr(address->getstr());
  }
  NVElem* snapshot = object->inquire("Snapshot");
  // A snapshot of the wrong kind is logged but does not fail the load: the result is still 0, the
  // name and address stay set, and first_snapshot_received is left as it was.
  if (snapshot != nullptr && snapshot->vtype() != VTYPE_NVLIST) {
    wrong_kind("Snapshot", path);
  } else if (snapshot != nullptr) {
    // Names the file as the source of the records while the intake runs.
    BusinessObject::record_sender = path;
    if (read_local_clus) {
      consume_local_cluster_snapshot(snapshot->getnvlist());
    } else {
      consume_snapshot(snapshot->getnvlist());
    }
    // The pointer refers to the local `path` buffer, so it must be cleared before this function
    // returns or it would dangle.
    BusinessObject::record_sender = nullptr;
    first_snapshot_received = true;
  }
  // The snapshot list is part of `object` and goes with it, so an intake has to move out whatever
  // it wants to keep.
  delete object;
  return 0;
}
