/*
 * A read-only view of the loader interface's process-wide state, and the reader/writer lock's
 * operations, for the loader's own tests. Programs never use it.
 */
#ifndef QLNSAT_API_INTERNAL_H
#define QLNSAT_API_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qlnsat_api_state_s {
    unsigned load_count;       /* loads counted; 0: nothing loaded */
    unsigned loaded_api_index; /* highest API number a bulk resolution stored */
    int library_loaded;        /* a library handle is held */
    int autoloader_set;        /* the loader library has been opened */
    const char *home_dir;      /* the home directory in force, or null */
} qlnsat_api_state_t;

void qlnsat_api_state(qlnsat_api_state_t *out);

/* The symbol table: the name of an API number (null for the end entry and beyond) and
 * whether its address is resolved. */
const char *qlnsat_api_symbol_name(unsigned number);
int qlnsat_api_symbol_resolved(unsigned number);

/* Row i of the version table: 1 with its fields, 0 past the end. */
int qlnsat_api_version_row(unsigned i, unsigned *major, unsigned *minor, unsigned *last_index);

/* The lock: acquire as reader, as writer, release; and its counters. Runs the once-only
 * set-up first. */
void qlnsat_api_mon_read(const char *caller);
void qlnsat_api_mon_write(const char *caller);
void qlnsat_api_mon_release(const char *caller);
void qlnsat_api_mon_counts(int *readers, int *queued_writers, int *lock_type);
/* Readers inside a read acquisition that have not entered yet (blocked, or about to check). */
int qlnsat_api_mon_waiting_readers(void);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_API_INTERNAL_H */
