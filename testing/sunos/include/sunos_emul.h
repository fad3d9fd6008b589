/* The script of the emulated Solaris layer: what the system answers, set by tests.
 *
 * The layer stands in for the Solaris calls that the platform layer and the authentication
 * library use (process control, zones, the high-resolution clock, "/dev/poll", psinfo files,
 * the address-resolution table, the secure-RPC domain), so that their Solaris code runs and is
 * tested on Linux. Every setting is process-wide and guarded by one lock; `sunos_emul_reset`
 * puts back the defaults: classes RT 59, TS 60, SHR 60, FSS 60, FX 60, no failure scripted,
 * the global zone, no clock offset, the real "/proc", an empty address table, no secure-RPC
 * domain. */
#ifndef SUNOS_EMUL_H
#define SUNOS_EMUL_H

#include <stddef.h>
#include <sys/priocntl.h>

#ifdef __cplusplus
extern "C" {
#endif

void sunos_emul_reset(void);

/* Process control. A class that is set answers PC_GETCID with its id and limit (the RT maximum
 * priority, the TS/SHR/FSS user-priority limit, the FX maximum user priority); a limit below 0
 * removes the class. A non-zero error makes every PC_GETCID fail with it. */
void sunos_emul_set_class(const char *name, int limit);
void sunos_emul_fail_getcid(int err);
/* A non-zero error makes PC_SETPARMS fail with it; otherwise the parameters are recorded. */
void sunos_emul_refuse_setparms(int err);
/* The number of accepted PC_SETPARMS calls; the last parameters into *out (when any). */
int sunos_emul_setparms_count(pcparms_t *out);
/* The class id PC_GETCID gives for a name, -1 when none. */
int sunos_emul_class_id(const char *name);

/* Zones: the id getzoneid returns. */
void sunos_emul_set_zoneid(int id);

/* gethrtime = the monotonic clock + offset; this sets the offset so that it reads `ns` now. */
void sunos_emul_set_hrtime(long long ns);

/* A directory that stands for "/" under paths that begin with "/proc/" (null: the real
 * paths). */
void sunos_emul_set_proc_root(const char *dir);

/* The address-resolution table that SIOCGARP answers from. */
void sunos_emul_arp_add(const char *ipv4, const unsigned char hw[6]);
void sunos_emul_arp_clear(void);
/* The number of SIOCGARP requests answered or refused so far. */
int sunos_emul_arp_requests(void);

/* The secure-RPC domain sysinfo(SI_SRPC_DOMAIN) gives (null: the call fails). */
void sunos_emul_set_srpc_domain(const char *domain);

/* What was written to poll devices since the last reset: the number of writes, and for write
 * `i` its byte count and up to `max` of its entries. -1 for a write that was not made. */
int sunos_emul_devpoll_writes(void);
/* A non-zero error makes every write to a poll device fail with it (nothing is recorded). */
void sunos_emul_fail_devpoll_writes(int err);
long sunos_emul_devpoll_write(int i, struct pollfd *entries, int max);

#ifdef __cplusplus
}
#endif
#endif
