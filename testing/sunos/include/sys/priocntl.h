/* The process-control call of the emulated Solaris layer: scheduling classes by name
 * (PC_GETCID) and the parameters of the calling process (PC_SETPARMS). Written for our tests
 * from what the Solaris unit of the platform layer expects; see sunos_emul.h for the script. */
#ifndef SUNOS_EMUL_SYS_PRIOCNTL_H
#define SUNOS_EMUL_SYS_PRIOCNTL_H

#include <sys/types.h>
#include <sys/wait.h> /* idtype_t and P_PID */

#ifdef __cplusplus
extern "C" {
#endif

#ifndef P_MYID
#define P_MYID (-1)
#endif

typedef short pri_t;

#define PC_GETCID 0
#define PC_SETPARMS 2

#define PC_CLNMSZ 16
#define PC_CLINFOSZ (32 / sizeof(int))
#define PC_CLPARMSZ (32 / sizeof(int))

typedef struct pcinfo {
    id_t pc_cid;                  /* class id, filled by PC_GETCID */
    char pc_clname[PC_CLNMSZ];    /* class name, given */
    int pc_clinfo[PC_CLINFOSZ];   /* class-specific information */
} pcinfo_t;

typedef struct pcparms {
    id_t pc_cid;
    int pc_clparms[PC_CLPARMSZ];  /* class-specific parameters */
} pcparms_t;

long priocntl(idtype_t idtype, id_t id, int cmd, ...);

#ifdef __cplusplus
}
#endif
#endif
