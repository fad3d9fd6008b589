/* The process-information file "/proc/<pid>/psinfo" of the emulated Solaris layer: a record
 * of fixed layout whose program-name field holds PRFNSZ bytes. Our own layout; only the name
 * field and the record's length matter to the code built on it. */
#ifndef SUNOS_EMUL_PROCFS_H
#define SUNOS_EMUL_PROCFS_H
#include <stdint.h>
#include <sys/types.h>

#define PRFNSZ 16
#define PRARGSZ 80

typedef struct psinfo {
    int pr_flag;
    int pr_nlwp;
    int pr_pid;
    int pr_ppid;
    int pr_pgid;
    int pr_sid;
    int pr_uid;
    int pr_euid;
    int pr_gid;
    int pr_egid;
    uint64_t pr_addr;
    uint64_t pr_size;
    uint64_t pr_rssize;
    uint64_t pr_ttydev;
    uint16_t pr_pctcpu;
    uint16_t pr_pctmem;
    int32_t pr_pad;
    int64_t pr_start[2];
    int64_t pr_time[2];
    int64_t pr_ctime[2];
    char pr_fname[PRFNSZ];
    char pr_psargs[PRARGSZ];
    int pr_wstat;
    int pr_argc;
    uint64_t pr_argv;
    uint64_t pr_envp;
    char pr_reserved[200];
} psinfo_t;
#endif
