/*
 * The host UUID as a hypervisor gives it: the control domain's UUID from the Xen inventory
 * file, or the BIOS UUID that a VMware guest reads through the hypervisor's backdoor I/O port.
 *
 * The backdoor is an I/O instruction that only a VMware guest lets a user process execute;
 * anywhere else it faults. It therefore runs in a forked child that ends through its SIGSEGV
 * handler when the instruction faults, and nowhere else. The backdoor call is one function
 * behind a pointer so that tests can stand in for the hypervisor.
 */
#ifndef UUID_HYPERVISOR_H
#define UUID_HYPERVISOR_H

#include <stdint.h>

#include "uuid/api/include/os_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_XEN_INVENTORY "/etc/xensource-inventory"
#define UUID_XEN_ENTRY "CONTROL_DOMAIN_UUID='"

#define UUID_XEN_FOUND 0
#define UUID_XEN_NO_INVENTORY 1 /* the inventory file cannot be opened */
#define UUID_XEN_NO_ENTRY 2     /* no entry, no closing quote, or not a UUID */

/* The control domain UUID as "{" + the entry's value + "}" (letter case as in the file) into
 * text (OS_UUID_TEXT_LEN + 1 bytes). A value that is not a UUID text counts as no entry.
 * UUID_XEN_FOUND, UUID_XEN_NO_INVENTORY, UUID_XEN_NO_ENTRY, or 3 when out of memory. */
int uuid_xen_control_domain(char *text);

#define UUID_VMWARE_MAGIC 0x564D5868u
#define UUID_VMWARE_PORT 0x5658u
#define UUID_VMWARE_CMD_BIOS_UUID 19u

/* One backdoor call: 0 with eax, ebx, ecx, edx in regs; -2 when no child can be started; -3
 * when the instruction faulted (not a VMware guest) or the child ended otherwise. */
typedef int (*uuid_vmware_backdoor_t)(uint32_t regs[4]);
int uuid_vmware_backdoor(uint32_t regs[4]);
/* Test seam: the backdoor call the probe uses; null restores uuid_vmware_backdoor. */
void uuid_vmware_set_backdoor(uuid_vmware_backdoor_t backdoor);

/* The BIOS UUID text into text (OS_UUID_TEXT_LEN + 1 bytes): 0; -4 null text; -2 or -3 from
 * the backdoor; -1 when the answer says this is not a VMware guest. */
int uuid_vmware_probe(char *text);

#ifdef __cplusplus
}
#endif

#endif /* UUID_HYPERVISOR_H */
