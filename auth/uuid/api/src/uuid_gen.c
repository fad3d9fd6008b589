/*
 * The version-1 UUID generator; see uuid_gen.h.
 */
#include "uuid/api/src/uuid_gen.h"

#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "uuid/api/src/uuid_lock.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_trace.h"

typedef struct gen_state_s {
    uint64_t clock;
    uint8_t node[6];
    uint16_t seq;
} gen_state_t;

/* Process-wide; touched only under the host lock. */
static struct {
    int state_loaded;       /* state holds the state file's content or the last UUID's */
    gen_state_t state;
    int state_written;      /* the state file has been written by this process */
    uint64_t next_write;    /* UUID clock value from which the state is written again */
    uint64_t last_reading;
    unsigned count;         /* UUIDs made with last_reading before the current one */
    int have_hw_node;
    uint8_t hw_node[6];
} gen;

static uint64_t read_uuid_clock(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 10000000ULL + (uint64_t)tv.tv_usec * 10ULL + UUID_CLOCK_OFFSET;
}

/* The reading the new UUID's timestamp is based on; the timestamp is it plus gen.count.
 * Waiting for the clock to move is waiting for the next microsecond: spinning on the clock (no
 * system call on Linux) costs less than any sleep would. */
static uint64_t next_reading(void)
{
    for (;;) {
        uint64_t now = read_uuid_clock();
        if (now != gen.last_reading) {
            gen.last_reading = now;
            gen.count = 0;
            return now;
        }
        if (gen.count + 1 < UUID_TICKS_PER_READING) {
            gen.count++;
            return now;
        }
    }
}

static int random_bytes(void *buf, size_t len)
{
    char *p = buf;

    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* The hardware address of the first interface address the ARP table answers for. */
static int find_hw_node(uint8_t node[6])
{
    char buf[256];
    struct ifconf ifc;
    int found = 0;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    size_t off;

    if (s < 0)
        return 0;
    memset(buf, 0, sizeof buf);
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(s, SIOCGIFCONF, &ifc) == 0) {
        for (off = 0; !found && off + sizeof(struct ifreq) <= (size_t)ifc.ifc_len;
             off += sizeof(struct ifreq)) {
            struct ifreq *ifr = (struct ifreq *)(buf + off);
            struct arpreq arp;
            memset(&arp, 0, sizeof arp);
            memcpy(&arp.arp_pa, &ifr->ifr_addr, sizeof arp.arp_pa);
            /* Linux answers only for a named device. */
            memcpy(arp.arp_dev, ifr->ifr_name, sizeof arp.arp_dev - 1);
            if (ioctl(s, SIOCGARP, &arp) == 0 && (arp.arp_flags & ATF_COM)) {
                memcpy(node, arp.arp_ha.sa_data, 6);
                found = 1;
            }
        }
    }
    close(s);
    return found;
}

static int load_state(void)
{
    char path[UUID_PATH_MAX + 1];
    char *data = NULL;
    size_t len = 0;

    if (uuid_store_path(UUID_ETC_DIR, UUID_STATE_FILE_NAME, path) != 0 ||
        uuid_store_read_file(path, &data, &len) != 0)
        return 0;
    if (len >= UUID_STATE_SIZE) {
        memcpy(&gen.state.clock, data, 8);
        memcpy(gen.state.node, data + 8, 6);
        memcpy(&gen.state.seq, data + 14, 2);
        gen.state_loaded = 1;
    }
    free(data);
    return gen.state_loaded;
}

static int write_state(void)
{
    char path[UUID_PATH_MAX + 1];
    unsigned char data[UUID_STATE_SIZE];
    int rc = uuid_store_path(UUID_ETC_DIR, UUID_STATE_FILE_NAME, path);

    memcpy(data, &gen.state.clock, 8);
    memcpy(data + 8, gen.state.node, 6);
    memcpy(data + 14, &gen.state.seq, 2);
    if (rc == 0)
        rc = uuid_store_write_file(path, data, sizeof data);
    if (rc != 0) {
        if (rc == UUID_ERR_OPEN)
            uuid_trace(UUID_TRACE_ERROR, "createFile: Error in fopen %s\n", path);
        else
            uuid_trace(UUID_TRACE_ERROR, "\twriteToFile: Error in fwrite.\n");
        return UUID_ERR_NO_MEMORY;
    }
    gen.state_written = 1;
    gen.next_write = gen.state.clock + UUID_STATE_WRITE_INTERVAL;
    return 0;
}

int uuid_generate_v1_locked(os_uuid *out)
{
    uint64_t reading = next_reading();
    uint64_t ts = reading + gen.count;
    uint8_t node[6];
    uint16_t seq;
    int rc = 0;

    if (!gen.have_hw_node)
        gen.have_hw_node = find_hw_node(gen.hw_node);
    if (gen.have_hw_node)
        memcpy(node, gen.hw_node, sizeof node);
    else if (random_bytes(node, sizeof node) != 0)
        rc = UUID_ERR_GENERATE;

    if (rc == 0 && !gen.state_loaded)
        load_state();
    if (rc == 0 && (!gen.state_loaded || memcmp(gen.state.node, node, sizeof node) != 0)) {
        if (random_bytes(&seq, sizeof seq) != 0)
            rc = UUID_ERR_GENERATE;
    } else if (rc == 0) {
        /* The clock went back: a new sequence keeps the UUIDs apart from the earlier ones. */
        seq = (uint16_t)(gen.state.seq + (ts < gen.state.clock ? 1 : 0));
    }

    if (rc == 0) {
        gen.state.clock = ts;
        memcpy(gen.state.node, node, sizeof node);
        gen.state.seq = seq;
        gen.state_loaded = 1;
        if (!gen.state_written || ts >= gen.next_write)
            rc = write_state();
    }
    if (rc == 0) {
        out->time_low = (uint32_t)(ts & 0xFFFFFFFFu);
        out->time_mid = (uint16_t)((ts >> 32) & 0xFFFFu);
        out->time_hi_and_version = (uint16_t)(((ts >> 48) & 0x0FFFu) | 0x1000u);
        out->clock_seq_low = (uint8_t)(seq & 0xFFu);
        out->clock_seq_hi_and_reserved = (uint8_t)(((seq >> 8) & 0x3Fu) | 0x80u);
        memcpy(out->node, node, sizeof node);
    }

    /* Whoever takes the host lock next must not read the same time. */
    while (read_uuid_clock() == reading)
        ;
    return rc;
}

int os_uuid_generate(os_uuid *out)
{
    uuid_host_lock_t lock;
    int rc;

    if (out == NULL || uuid_host_lock(&lock) != 0)
        return UUID_ERR_GENERATE;
    rc = uuid_generate_v1_locked(out);
    uuid_host_unlock(&lock);
    return rc == 0 ? 0 : UUID_ERR_GENERATE;
}
