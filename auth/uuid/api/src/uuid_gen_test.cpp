// The version-1 generator against its real state file and the network's ARP table: each test
// runs in a child with a private root and network, with or without a hardware address.
#include "uuid/api/src/uuid_gen.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uuid/api/src/uuid_test_root.h"

using uuid_test::Checks;
using uuid_test::exists;
using uuid_test::get;
using uuid_test::put;
using uuid_test::RootOptions;

namespace {

// Drives the generator through os_uuid_generate and, in one case, uuid_generate_v1_locked, then
// takes the UUIDs and the state file apart and compares them. A test that needs a given starting
// state writes it with encode; stored_state reads back what the generator left. The generator
// keeps its state in a process-wide variable, so a case that depends on the file being loaded or
// first written needs a process that has made no UUID yet. Each test body gathers its findings in
// a Checks object and returns them.
const std::string kState = "/etc/.statehostuuid";
// Must spell the same address as kMac: this text configures the private network, and the bytes are
// what the UUIDs have to carry.
const std::string kMacText = "02:11:22:33:44:55";
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Undoes the generator's split of the 60-bit timestamp; the mask drops the version, so 0x1ABC in
// the high field gives back 0x0ABC.
uint64_t timestamp_of(const os_uuid &u)
{
    return (uint64_t(u.time_hi_and_version & 0x0FFF) << 48) | (uint64_t(u.time_mid) << 32) |
           u.time_low;
}

// The variant bits take the place of the top two, so only 14 bits of the sequence survive in a
// UUID: 0x1234 is stored as 0x92 and 0x34 and comes back as 0x1234.
unsigned seq_of(const os_uuid &u)
{
    return (unsigned(u.clock_seq_hi_and_reserved & 0x3F) << 8) | u.clock_seq_low;
}

// The explicit length keeps zero bytes, so nodes can be compared and put in a set as strings.
std::string node_of(const uint8_t *n)
{
    return std::string(reinterpret_cast<const char *>(n), 6);
}

struct State {
    uint64_t clock = 0;
    uint8_t node[6] = {};
    uint16_t seq = 0;
};

// The offsets 0, 8 and 14 must match those in load_state and write_state; the integers stay in
// host byte order.
std::string encode(const State &s)
{
    std::string b(UUID_STATE_SIZE, '\0');
    std::memcpy(&b[0], &s.clock, 8);
    std::memcpy(&b[8], s.node, 6);
    std::memcpy(&b[14], &s.seq, 2);
    return b;
}

std::optional<State> stored_state()
{
    std::optional<std::string> b = get(kState);
    // Stricter than load_state, which also takes a longer file: the generator must leave exactly
    // 16 bytes.
    if (!b || b->size() != UUID_STATE_SIZE)
        return std::nullopt;
    State s;
    std::memcpy(&s.clock, b->data(), 8);
    std::memcpy(s.node, b->data() + 8, 6);
    std::memcpy(&s.seq, b->data() + 14, 2);
    return s;
}

// The same formula as the generator's own clock, so stored clocks can be placed before or after
// the time it will read.
uint64_t uuid_clock_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 10000000 + uint64_t(tv.tv_usec) * 10 + UUID_CLOCK_OFFSET;
}

TEST(UuidGenerator, VersionAndVariantBitsAndRisingTimestamps)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        uint64_t last = 0;
        std::set<std::string> seen;
        for (int i = 0; i < 2000; i++) {
            os_uuid u;
            if (os_uuid_generate(&u) != 0) {
                c.expect(false, "generation failed at " + std::to_string(i));
                break;
            }
            c.expect((u.time_hi_and_version >> 12) == 1, "version 1");
            c.expect((u.clock_seq_hi_and_reserved & 0xC0) == 0x80, "variant bits 10");
            // With a random node in each UUID, the distinctness check below would pass even if the
            // time stood still; this one would not.
            c.expect(timestamp_of(u) > last, "timestamp rises at " + std::to_string(i));
            last = timestamp_of(u);
            seen.insert(std::string(reinterpret_cast<const char *>(&u), sizeof u));
        }
        c.eq(seen.size(), size_t(2000), "distinct UUIDs");
        return c.failures();
    });
}

TEST(UuidGenerator, WritesStateOnFirstUuidAndNotAgainWithinTenSeconds)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        os_uuid first, second;
        c.eq(os_uuid_generate(&first), 0, "first");
        std::optional<State> s = stored_state();
        c.expect(s.has_value(), "state file of 16 bytes");
        struct stat st;
        c.expect(stat(kState.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644, "mode 0644");
        if (s) {
            c.eq(s->clock, timestamp_of(first), "stored clock");
            c.expect(node_of(s->node) == node_of(first.node), "stored node");
            // The file keeps all 16 bits of the sequence while the UUID carries 14, hence the
            // mask.
            c.eq(unsigned(s->seq & 0x3FFF), seq_of(first), "stored clock sequence");
        }
        std::optional<std::string> before = get(kState);
        c.eq(os_uuid_generate(&second), 0, "second");
        // The second UUID has a later timestamp and a new random node, so any rewrite would change
        // the file's bytes.
        c.expect(get(kState) == before, "state not rewritten within ten seconds");
        return c.failures();
    });
}

TEST(UuidGenerator, WithoutHardwareAddressEachUuidGetsARandomNode)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        std::set<std::string> nodes;
        for (int i = 0; i < 4; i++) {
            os_uuid u;
            c.eq(os_uuid_generate(&u), 0, "generate");
            nodes.insert(node_of(u.node));
        }
        c.eq(nodes.size(), size_t(4), "distinct nodes");
        return c.failures();
    });
}

// The first UUID of a process, with the given state file in place (none when absent).
struct SeqRow {
    const char *name;
    std::optional<State> state;
    std::optional<unsigned> seq;  // expected clock sequence; none: a new random one
};

TEST(UuidGenerator, ClockSequenceFollowsTheStateFile)
{
    const uint64_t now = uuid_clock_now();
    State same_past, same_future, other_node;
    std::memcpy(same_past.node, kMac, 6);
    // Five seconds back, in ticks of 100 ns.
    same_past.clock = now - 50000000;
    same_past.seq = 0x1234;
    same_future = same_past;
    same_future.clock = now + 36000000000ULL;  // an hour ahead: the clock was set back
    other_node = same_past;
    // One differing bit is enough for the generator to give up the stored sequence.
    other_node.node[5] ^= 1;
    const SeqRow rows[] = {
        {"same node, earlier clock: the stored sequence", same_past, 0x1234},
        {"same node, later stored clock: the sequence plus one", same_future, 0x1235},
        {"another node: a new random sequence", other_node, std::nullopt},
        {"no state file: a new random sequence", std::nullopt, std::nullopt},
    };
    for (const SeqRow &row : rows) {
        SCOPED_TRACE(row.name);
        RootOptions opt;
        opt.mac = kMacText;
        EXPECT_IN_PRIVATE_ROOT(opt, [&] {
            Checks c;
            // Several fresh processes, so that a random sequence that happens to equal the
            // stored one cannot pass for the stored one.
            std::set<unsigned> seqs;
            for (int i = 0; i < 4; i++) {
                // The state is put back before each child because the previous one rewrote the
                // file with kMac as its node. Otherwise the rows expecting a random sequence would
                // find a matching node from the second pass on and keep the first child's
                // sequence.
                if (row.state)
                    c.expect(put(kState, encode(*row.state)), "state written");
                else
                    unlink(kState.c_str());
                int pipefd[2];
                c.expect(pipe(pipefd) == 0, "pipe");
                // The generating is left to the child: a UUID made in this process would leave its
                // state loaded, and later children would start from that instead of the file. The
                // exit status is 1 for a failed generation or wrong node, 2 for a failed write to
                // the pipe.
                int status = at_test::run_in_child([&] {
                    os_uuid u;
                    if (os_uuid_generate(&u) != 0 || std::memcmp(u.node, kMac, 6) != 0)
                        return 1;
                    unsigned s = seq_of(u);
                    return write(pipefd[1], &s, sizeof s) == sizeof s ? 0 : 2;
                });
                c.eq(status, 0, "generated with the interface's hardware address");
                unsigned s = 0;
                c.expect(read(pipefd[0], &s, sizeof s) == sizeof s, "sequence read");
                close(pipefd[0]);
                close(pipefd[1]);
                seqs.insert(s);
                std::optional<State> after = stored_state();
                c.expect(after && node_of(after->node) == node_of(kMac), "state file rewritten");
            }
            if (row.seq) {
                c.eq(seqs.size(), size_t(1), "one sequence");
                c.eq(*seqs.begin(), *row.seq & 0x3FFF, "sequence");
            } else {
                // Four random 14-bit values are all equal about once in 2^42 runs.
                c.expect(seqs.size() > 1, "random sequences");
            }
            return c.failures();
        });
    }
}

TEST(UuidGenerator, ProcessesGeneratingTogetherNeverRepeatAUuid)
{
    RootOptions opt;
    opt.mac = kMacText;
    EXPECT_IN_PRIVATE_ROOT(opt, [] {
        Checks c;
        // Every process starts from the same node and sequence: only the timestamps keep
        // their UUIDs apart.
        State s;
        std::memcpy(s.node, kMac, 6);
        s.clock = uuid_clock_now() - 1000;
        s.seq = 0x0777;
        c.expect(put(kState, encode(s)), "state written");
        const int procs = 4, each = 500;
        bool ok = false;
        std::vector<std::string> outputs = uuid_test::run_together(
            procs,
            [&] {
                std::vector<os_uuid> made(each);
                for (os_uuid &u : made)
                    if (os_uuid_generate(&u) != 0)
                        return std::string("generation failed");
                return std::string(reinterpret_cast<const char *>(made.data()),
                                   made.size() * sizeof(os_uuid));
            },
            &ok);
        c.expect(ok, "every generator ended well");
        std::string all;
        for (const std::string &o : outputs)
            all += o;
        std::set<std::string> distinct;
        for (size_t off = 0; off + sizeof(os_uuid) <= all.size(); off += sizeof(os_uuid))
            distinct.insert(all.substr(off, sizeof(os_uuid)));
        // A short or failed process shows up here: 4 times 500 UUIDs of equal size must arrive,
        // and the text "generation failed" would upset the total.
        c.eq(all.size(), size_t(procs * each) * sizeof(os_uuid), "bytes received");
        c.eq(distinct.size(), size_t(procs * each), "distinct UUIDs");
        return c.failures();
    });
}

TEST(UuidGenerator, FailsWhenTheStateFileCannotBeWritten)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // A directory cannot be opened for writing as a file, and the entry inside keeps it from
        // being removed as an empty one.
        c.expect(mkdir(kState.c_str(), 0755) == 0 && put(kState + "/x", "x"), "state blocked");
        os_uuid u;
        // os_uuid_generate turns every failure into 5, hiding the 3 that the inner function
        // reports.
        c.eq(os_uuid_generate(&u), 5, "generate");
        // The failed write left state_written unset, so this call tries the file again although
        // the state is already in memory.
        c.eq(uuid_generate_v1_locked(&u), 3, "generate under the lock");
        return c.failures();
    });
}

}  // namespace
