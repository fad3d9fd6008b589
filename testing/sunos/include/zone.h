/* Zones of the emulated Solaris layer: the zone id of the calling process (settable). */
#ifndef SUNOS_EMUL_ZONE_H
#define SUNOS_EMUL_ZONE_H
#ifdef __cplusplus
extern "C" {
#endif
typedef int zoneid_t;
#define GLOBAL_ZONEID 0
zoneid_t getzoneid(void);
#ifdef __cplusplus
}
#endif
#endif
