// One node of a cluster as the configuration snapshot describes it: its host id, its node name
// and, when the node is a virtual machine, that machine's id.
//
// Hosts are made and owned by their cluster while it takes in the "Hosts" records of a
// snapshot; the cluster destroys them when it is refreshed or removed. A host links itself to
// its virtual machine when the virtual-machine registry has installed its link functions, and
// unlinks itself when destroyed, so that no machine keeps a host that no longer exists. The
// class also keeps a registry of hosts by id ("TZQ_Host_Hash"), which neither the daemon nor
// the tools use: a host registered there is owned by the registry instead. Used by one thread.
#pragma once

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class Cluster;
class VElem;
class VList;

class Host : public BusinessObject {
 public:
  // Hosts are counted with the virtual machines: there is no pool of their own.
  TZQ_MEM_OPERATORS(MEM_VIRTUAL_MACHINE)

  static constexpr unsigned kFieldSize = 4096;

  // Each of the three may be null; a given one is kept cut to 4095 characters, and the same
  // cut text becomes its attribute ("HostID", "NodeName", "VirtualMachineID").
  Host(const char* id, const char* name, const char* vmid);
  ~Host() override;

  const char* id() const { return m_id; }
  const char* name() const { return m_name; }
  const char* vmid() const { return m_vmid; }
  void set_cluster(Cluster* cluster) { clus = cluster; }
  Cluster* get_cluster() const { return clus; }
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  const char* object_label() const override { return "Host"; }

  // Installed by the virtual-machine registry: `link` makes a new host with a machine id the
  // host of that machine when it is registered; `unlink` clears the link of the machine whose
  // host is going. Null (the default): hosts link to nothing.
  using VMLink = void (*)(Host* host);
  static void set_vm_links(VMLink link, VMLink unlink);

  // The host registry (113 buckets). `create` needs an id and a node name; an id already
  // registered gives that host with `*exists` true.
  static bool init();
  static void destroy();
  static Host* find(const char* id);
  static Host* create(const char* id, const char* name, const char* vmid, bool* exists);
  static bool remove(Host*& host);
  static VList* get_hosts();

  // For the registry.
  const char* registry_key() const { return m_id; }
  VElem*& registry_entry() { return m_hosts_entry; }

 protected:
  const char* message_name() const override { return m_name; }

 private:
  char m_id[kFieldSize];
  char m_name[kFieldSize];
  char m_vmid[kFieldSize];
  VElem* m_hosts_entry = nullptr;
  Cluster* clus = nullptr;

  static ObjectRegistry<Host> registry;
  static VMLink vm_link;
  static VMLink vm_unlink;
};
