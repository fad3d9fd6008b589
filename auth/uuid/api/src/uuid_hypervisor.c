/*
 * Host UUIDs from the hypervisor; see uuid_hypervisor.h.
 */
#define _GNU_SOURCE
#include "uuid/api/src/uuid_hypervisor.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_text.h"
#include "uuid/api/src/uuid_trace.h"

/* Obtains the host UUID as text in braces from two independent sources, each of which fills a
   caller's buffer of OS_UUID_TEXT_LEN + 1 bytes. The Xen path searches the inventory file for one
   entry and accepts its value only if it is a bare UUID. The VMware path goes through a
   replaceable function pointer to a forked child, which executes the port instruction and passes
   the registers back through shared memory. The parent trusts those registers only after the child
   has ended normally, then formats them. */
int uuid_xen_control_domain(char *text)
{
    static const char entry[] = UUID_XEN_ENTRY;
    char *data = NULL;
    size_t len = 0;
    const char *value;
    const char *quote;
    int rc = uuid_store_read_file(UUID_XEN_INVENTORY, &data, &len);

    if (rc == UUID_ERR_OPEN)
        return UUID_XEN_NO_INVENTORY;
    if (rc == UUID_ERR_NO_MEMORY) {
        uuid_trace(UUID_TRACE_ERROR, "\treadVMFromFile: ERROR malloc failed.\n");
        return UUID_ERR_NO_MEMORY;
    }
    if (rc != 0)
        return UUID_XEN_NO_ENTRY;
    value = memmem(data, len, entry, sizeof entry - 1);
    if (value != NULL) {
        /* UUID_XEN_ENTRY ends with the opening quote, so value now stands on the first character
           of the UUID and the next quote found is the closing one. */
        value += sizeof entry - 1;
        quote = memchr(value, '\'', len - (size_t)(value - data));
        /* Anything but a UUID would become a host identity that no reader can parse. */
        if (quote != NULL && uuid_text_is_bare_uuid(value, (size_t)(quote - value))) {
            text[0] = '{';
            memcpy(text + 1, value, (size_t)(quote - value));
            /* The fixed index fits because an accepted value fills exactly the space between the
               two braces. */
            text[OS_UUID_TEXT_LEN - 1] = '}';
            text[OS_UUID_TEXT_LEN] = '\0';
            free(data);
            return UUID_XEN_FOUND;
        }
    }
    free(data);
    return UUID_XEN_NO_ENTRY;
}

/* The record the probing child fills in; shared with the caller. */
typedef struct backdoor_result_s {
    volatile sig_atomic_t faulted;
    /* Set only after regs is filled. The mapping starts zeroed, so a child that dies early leaves
       this 0 and its registers are ignored. */
    volatile sig_atomic_t done;
    uint32_t regs[4];
} backdoor_result_t;

/* A handler receives only the signal number, so the child leaves the record's address here before
   it installs on_fault. */
static backdoor_result_t *probe_result;

static void on_fault(int sig)
{
    (void)sig;
    probe_result->faulted = 1;
    /* Returning would run the faulting instruction again. _exit also skips the exit handlers and
       stdio buffers inherited from the parent. */
    _exit(1);
}

/* Never returns: each path ends in _exit, so the child cannot run on into the parent's code after
   fork. */
static void probe_in_child(backdoor_result_t *result)
{
    struct sigaction sa;

    probe_result = result;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fault;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, NULL) != 0)
        _exit(2);
#if defined(__i386__) || defined(__x86_64__)
    {
        uint32_t eax, ebx, ecx, edx;
        __asm__ __volatile__("inl %%dx, %%eax"
                             : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx)
                             : "a"(UUID_VMWARE_MAGIC), "b"(0u), "c"(UUID_VMWARE_CMD_BIOS_UUID),
                               "d"(UUID_VMWARE_PORT)
                             : "memory");
        result->regs[0] = eax;
        result->regs[1] = ebx;
        result->regs[2] = ecx;
        result->regs[3] = edx;
        result->done = 1;
        _exit(0);
    }
#else
    /* No such port outside x86: as if the instruction had faulted. */
    result->faulted = 1;
    _exit(1);
#endif
}

int uuid_vmware_backdoor(uint32_t regs[4])
{
    backdoor_result_t *result;
    pid_t pid;
    int status = 0;
    int rc;

    /* MAP_SHARED is essential: with private memory the child's writes would go to its own copy and
       the parent would still see zeros. */
    result = mmap(NULL, sizeof *result, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (result == MAP_FAILED)
        return -2;
    memset(result, 0, sizeof *result);
    pid = fork();
    if (pid < 0) {
        munmap(result, sizeof *result);
        return -2;
    }
    if (pid == 0)
        probe_in_child(result);
    while (waitpid(pid, &status, 0) < 0)
        ;
    if (result->done && !result->faulted && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        memcpy(regs, result->regs, sizeof result->regs);
        rc = 0;
    } else {
        rc = -3;
    }
    munmap(result, sizeof *result);
    return rc;
}

static uuid_vmware_backdoor_t backdoor_fn = uuid_vmware_backdoor;

void uuid_vmware_set_backdoor(uuid_vmware_backdoor_t backdoor)
{
    backdoor_fn = backdoor != NULL ? backdoor : uuid_vmware_backdoor;
}

int uuid_vmware_probe(char *text)
{
    uint32_t regs[4];
    unsigned char b[16];
    int rc;
    int i;

    if (text == NULL)
        return -4;
    rc = backdoor_fn(regs);
    if (rc != 0)
        return rc;
    /* An eax that still holds the magic number means that nothing replaced the input, so the
       instruction ran but no hypervisor answered. */
    if (regs[0] == 0 || regs[0] == UUID_VMWARE_MAGIC || regs[0] == 0xFFFFFFFFu)
        return -1;
    /* Takes the bytes of each register lowest first: regs[0] = 0x44332211 gives b[0] = 0x11 to
       b[3] = 0x44, and the text starts with "{11223344-". */
    for (i = 0; i < 16; i++)
        b[i] = (unsigned char)(regs[i / 4] >> (8 * (i % 4)));
    snprintf(text, OS_UUID_TEXT_LEN + 1,
             "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return 0;
}
