/*
 * Reading DT_NEEDED from an ELF file of the machine's own class and byte order.
 */
#include "client/pluginframe/plugin_deps.h"

#include <elf.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

/* Bounds that no real shared object comes near; beyond them the file is taken as malformed
 * rather than read into memory. */
#define MAX_PHDRS 4096
#define MAX_DYN_BYTES (1 << 20)
#define MAX_STRTAB_BYTES (16 << 20)

#if __BYTE_ORDER == __LITTLE_ENDIAN
#define NATIVE_DATA ELFDATA2LSB
#else
#define NATIVE_DATA ELFDATA2MSB
#endif
#if __ELF_NATIVE_CLASS == 64
#define NATIVE_CLASS ELFCLASS64
#else
#define NATIVE_CLASS ELFCLASS32
#endif

/* Exactly len bytes at off, or 0x606F. */
static int read_at(int fd, void *buf, size_t len, uint64_t off)
{
    size_t done = 0;

    /* pread may deliver fewer bytes than asked, so the loop goes on from the bytes already read.
       An interrupted call is retried; end of file before len bytes is a failure, so a truncated
       file never yields a partly filled structure. */
    while (done < len) {
        ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QLNSAT_ERR_READ;
        done += (size_t)n;
    }
    return 0;
}

/* The file offset of a virtual address, through the loadable segment that holds it. */
static int vaddr_to_offset(const ElfW(Phdr) *ph, int n, uint64_t vaddr, uint64_t *off)
{
    /* The bound is p_filesz, not p_memsz, because the zero-filled tail of a segment has no bytes
       in the file. With p_vaddr 0x1000, p_filesz 0x200 and p_offset 0x400, address 0x1010 gives
       offset 0x410, while 0x1200 is refused. Testing vaddr >= p_vaddr first keeps the unsigned
       subtraction from wrapping. */
    for (int i = 0; i < n; i++) {
        if (ph[i].p_type == PT_LOAD && vaddr >= ph[i].p_vaddr &&
            vaddr - ph[i].p_vaddr < ph[i].p_filesz) {
            *off = ph[i].p_offset + (vaddr - ph[i].p_vaddr);
            return 0;
        }
    }
    return QLNSAT_ERR_READ;
}

static int names_soname(const char *name, const char *soname)
{
    /* For "libqlnsat.so" this accepts "libqlnsat.so" and "libqlnsat.so.1" but neither
       "libqlnsat.so1" nor "libqlnsat_t.so". Reading name[n] stays within the string, since the
       first n characters have already matched. */
    size_t n = strlen(soname);
    return strncmp(name, soname, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

static int scan(int fd, const char *soname, int *needs)
{
    ElfW(Ehdr) eh;
    ElfW(Phdr) *ph = NULL;
    ElfW(Dyn) *dyn = NULL;
    char *strtab = NULL;
    uint64_t strtab_addr = 0, strtab_size = 0, strtab_off = 0;
    size_t ndyn = 0;
    int dyn_index = -1;
    int rc;

    rc = read_at(fd, &eh, sizeof eh, 0);
    if (rc != 0)
        return rc;
    /* The entry size must equal the native structure's because the table is read straight into an
       array of it. */
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != NATIVE_CLASS ||
        eh.e_ident[EI_DATA] != NATIVE_DATA || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
        eh.e_phnum == 0 || eh.e_phnum > MAX_PHDRS)
        return QLNSAT_ERR_READ;
    ph = calloc(eh.e_phnum, sizeof *ph);
    if (ph == NULL)
        return QLNSAT_ERR_NOMEM;
    rc = read_at(fd, ph, (size_t)eh.e_phnum * sizeof *ph, eh.e_phoff);
    for (int i = 0; rc == 0 && i < eh.e_phnum; i++) {
        if (ph[i].p_type == PT_DYNAMIC)
            dyn_index = i;
    }
    /* Without a dynamic segment rc is still 0, so the caller's *needs of 0 stands as the answer. */
    if (rc != 0 || dyn_index < 0)
        goto out;
    if (ph[dyn_index].p_filesz > MAX_DYN_BYTES) {
        rc = QLNSAT_ERR_READ;
        goto out;
    }
    ndyn = ph[dyn_index].p_filesz / sizeof *dyn;
    /* At least one element is requested, since calloc may return null for a size of zero and that
       would pass for a memory shortage. */
    dyn = calloc(ndyn ? ndyn : 1, sizeof *dyn);
    if (dyn == NULL) {
        rc = QLNSAT_ERR_NOMEM;
        goto out;
    }
    rc = read_at(fd, dyn, ndyn * sizeof *dyn, ph[dyn_index].p_offset);
    if (rc != 0)
        goto out;
    /* The string table is located in a pass of its own because DT_NEEDED entries may precede
       DT_STRTAB. */
    for (size_t i = 0; i < ndyn && dyn[i].d_tag != DT_NULL; i++) {
        if (dyn[i].d_tag == DT_STRTAB)
            strtab_addr = dyn[i].d_un.d_ptr;
        else if (dyn[i].d_tag == DT_STRSZ)
            strtab_size = dyn[i].d_un.d_val;
    }
    if (strtab_size == 0 || strtab_size > MAX_STRTAB_BYTES ||
        vaddr_to_offset(ph, eh.e_phnum, strtab_addr, &strtab_off) != 0) {
        rc = QLNSAT_ERR_READ;
        goto out;
    }
    strtab = malloc(strtab_size + 1);
    if (strtab == NULL) {
        rc = QLNSAT_ERR_NOMEM;
        goto out;
    }
    rc = read_at(fd, strtab, strtab_size, strtab_off);
    if (rc != 0)
        goto out;
    /* The added terminator ends a last name that lacks its own; with the offset check below,
       string comparison cannot run past the buffer. */
    strtab[strtab_size] = '\0';
    for (size_t i = 0; i < ndyn && dyn[i].d_tag != DT_NULL; i++) {
        if (dyn[i].d_tag != DT_NEEDED)
            continue;
        if (dyn[i].d_un.d_val >= strtab_size) {
            rc = QLNSAT_ERR_READ;
            goto out;
        }
        /* The scan continues after a match, so a malformed later entry still fails the whole file. */
        if (names_soname(strtab + dyn[i].d_un.d_val, soname))
            *needs = 1;
    }
out:
    free(strtab);
    free(dyn);
    free(ph);
    return rc;
}

int plugin_file_needs(const char *path, const char *soname, int *needs)
{
    int fd = -1;
    int rc;

    if (path == NULL || soname == NULL || needs == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *needs = 0;
    rc = at_os_open_r(path, O_RDONLY, &fd);
    if (rc != 0)
        return rc;
    rc = scan(fd, soname, needs);
    close(fd);
    /* scan may have set *needs before it met a bad entry. */
    if (rc != 0)
        *needs = 0;
    return rc;
}
