/*
 * Copies each given text into a fixed buffer of the new host, mirrors it as an attribute and then
 * hands a host with a machine id to the installed link function; the destructor calls the unlink
 * counterpart. The static methods pass through to one registry, where create looks an id up before
 * it constructs and adds a host.
 */
#include "lib/common/Host.h"

#include "lib/primitives/HXCString.h"
#include "lib/primitives/TextDup.h"

ObjectRegistry<Host> Host::registry("TZQ_Host_Hash", 113);
Host::VMLink Host::vm_link = nullptr;
Host::VMLink Host::vm_unlink = nullptr;

namespace {

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

Host::Host(const char* id, const char* name, const char* vmid) {
  m_id[0] = m_name[0] = m_vmid[0] = '\0';
  struct Field {
    const char* value;
    char* member;
    const char* attribute;
  } fields[] = {{id, m_id, "HostID"}, {name, m_name, "NodeName"}, {vmid, m_vmid, "VirtualMachineID"}};
  for (const Field& f : fields) {
    if (f.value == nullptr) continue;
    hxcstrlcpy(f.member, f.value, kFieldSize);
    set_attribute(f.attribute, text_dup(f.member), false);
  }
  // Runs after the loop so that the link function receives a host whose fields and attributes are
  // complete.
  if (m_vmid[0] != '\0' && vm_link != nullptr) vm_link(this);
}

void Host::set_vm_links(VMLink link, VMLink unlink) {
  vm_link = link;
  vm_unlink = unlink;
}

Host::~Host() {
  // Called even for a host without a machine id, so the unlink function must accept a host that
  // was never linked.
  if (vm_unlink != nullptr) vm_unlink(this);
  if (m_hosts_entry != nullptr) {
    delete m_hosts_entry;  // borrowed: unlinks only
    m_hosts_entry = nullptr;
  }
}

bool Host::init() { return registry.init(); }

void Host::destroy() { registry.destroy(); }

Host* Host::find(const char* id) { return registry.find(id); }

Host* Host::create(const char* id, const char* name, const char* vmid, bool* exists) {
  if (empty(id) || empty(name) || !registry.ready()) return nullptr;
  Host* host = registry.find(id);
  // A null return from the check above leaves `*exists` untouched.
  if (exists != nullptr) *exists = host != nullptr;
  if (host == nullptr) {
    host = new Host(id, name, vmid);
    if (!registry.add(host)) {
      delete host;
      return nullptr;
    }
  }
  // A host found by id keeps its old name and machine id; the new arguments are dropped.
  host->set_stale(false);
  return host;
}

bool Host::remove(Host*& host) { return registry.remove(host); }

VList* Host::get_hosts() { return registry.list(); }
