/*
 * The steps the generated forwarders (qlnsat_api_forwarders.c) share with the loader core
 * (api.c). Every one runs the unit's once-only set-up first. Thread-safe.
 */
#ifndef QLNSAT_API_FORWARD_H
#define QLNSAT_API_FORWARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* When nothing is loaded, loads and initialises the library for the whole API (no version
 * record, no profile). The context made is stored in *own when own is given, else dropped: its
 * load stays counted for the rest of the process. */
void qlnsat_fwd_autoinit(void **own);
/* The library's function of that number and name, looked up under the reader lock (resolved
 * on first use when the bulk resolution did not cover it); null when nothing is loaded or the
 * library lacks it. */
void *qlnsat_fwd_lookup(unsigned number, const char *name);
/* Writes the line text to the trace at level 4 (no source prefix). */
void qlnsat_fwd_trace_call(const char *text);
/* Under the writer lock: counts a load of its own (no version, no profile), then looks the
 * function up. 0 with *fn; the load's code; 0x6016 when the function is missing (the load
 * stays counted). */
int qlnsat_fwd_regopen(unsigned number, const char *name, void **fn);
/* Takes the writer lock and looks the function up: 0 with *fn and the lock held, to be ended
 * by qlnsat_fwd_regclose_end; 0x6016 (lock released, no load dropped) when nothing is loaded
 * or the function is missing. */
int qlnsat_fwd_regclose_begin(unsigned number, const char *name, void **fn);
/* Drops one load and releases the writer lock. */
void qlnsat_fwd_regclose_end(void);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_API_FORWARD_H */
