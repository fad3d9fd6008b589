/*
 * Generation of new UUIDs: RFC 4122 version 1 from the UUID clock, the host's hardware address
 * (random when none is found) and a clock sequence kept in the state file
 * "/etc/.statehostuuid". The state is read once per process and written on the first UUID and
 * then at most every ten seconds of the UUID clock. Generators on the host are serialised by
 * the host lock; within it a generator waits for the clock to move past its reading before it
 * lets go, so the next generator, in any process, reads a later time.
 */
#ifndef UUID_GEN_H
#define UUID_GEN_H

#include <stdint.h>

#include "uuid/api/include/os_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offset of the UUID clock (100 ns since 1582-10-15) from the Unix epoch. */
#define UUID_CLOCK_OFFSET 0x01B21DD213814000ULL
/* Ticks of the UUID clock between two readings of gettimeofday: a reading can stand for at
 * most this many UUIDs without running into the next reading. */
#define UUID_TICKS_PER_READING 10
/* How far apart (in UUID clock ticks) state writes are at the least. */
#define UUID_STATE_WRITE_INTERVAL 100000000ULL
/* Size of the state file: clock (8), node (6), clock sequence (2), host byte order. */
#define UUID_STATE_SIZE 16

/* A new UUID, taking the host lock around the generation. 0, or 5 on any failure. */
int os_uuid_generate(os_uuid *out);

/* The same for a caller that holds the host lock (uuid_lock.h). 0; 3 when the state file cannot
 * be written; 5 when no random numbers can be had. The UUID is handed out only with 0. */
int uuid_generate_v1_locked(os_uuid *out);

#ifdef __cplusplus
}
#endif

#endif /* UUID_GEN_H */
