// The named-object registry: one object per name, lookups by name, hand-back without cleanup,
// finalisation that cleans up each object once, and the duplicate check as the arbiter between
// threads.
#include "client/utils/at_object_manager.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"

namespace {

// Holds a counted string for one scope. It must not be copied, because both destructors would then
// run at_strfini on the same buffer.
struct Name {
    at_string_t s{nullptr, 0};
    explicit Name(const char *t) { at_strinit(&s, t); }
    ~Name() { at_strfini(&s); }
    const at_string_t *get() const { return &s; }
};

// Reached through a cleanup record's user_data; it shows how often the callback ran and with which
// pointer.
struct Counter {
    int calls = 0;
    void *last_data = nullptr;
};

// Does not free data, because the tests register addresses of local variables.
void count_cleanup(void *data, void *user)
{
    auto *c = static_cast<Counter *>(user);
    c->calls++;
    c->last_data = data;
}

// The record comes from at_calloc because finalisation passes it to at_free; a local record would
// break there. The Counter stays with the test and must live until the callback has run or the
// record has been handed back.
at_object_cleanup_data *cleanup_for(Counter *c)
{
    auto *cd = static_cast<at_object_cleanup_data *>(at_calloc(sizeof(at_object_cleanup_data), nullptr));
    cd->callback = count_cleanup;
    cd->user_data = c;
    return cd;
}

// Gives each test an empty registry. TearDown runs after the test body's locals are gone, so a
// test that registers a Counter has to finalise or unregister it within its own body.
class ObjectManager : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(object_manager_initialize(), 0); }
    void TearDown() override { object_manager_finalize(); }
};

TEST_F(ObjectManager, SecondRegistrationOfANameIsRefusedAndTheFirstStays)
{
    Name a("A");
    int first = 1, second = 2;
    EXPECT_EQ(object_manager_register(a.get(), &first, nullptr), 0);
    // The refusal comes from the duplicate check in register; the search below compares addresses
    // to show that the first object was not replaced.
    EXPECT_EQ(object_manager_register(a.get(), &second, nullptr), 0x6057);
    void *found = nullptr;
    ASSERT_EQ(object_manager_search(a.get(), &found), 0);
    EXPECT_EQ(found, &first);
}

TEST_F(ObjectManager, NamesAreCaseSensitiveAndOrderedShorterFirst)
{
    // "key" and "KEY" have the same length and differ in case alone, while "key2" is one character
    // longer and starts with "key", so a prefix match would also be caught.
    Name lower("key"), upper("KEY"), longer("key2");
    int x = 0, y = 0, z = 0;
    EXPECT_EQ(object_manager_register(lower.get(), &x, nullptr), 0);
    EXPECT_EQ(object_manager_register(upper.get(), &y, nullptr), 0);
    EXPECT_EQ(object_manager_register(longer.get(), &z, nullptr), 0);
    void *found = nullptr;
    ASSERT_EQ(object_manager_search(upper.get(), &found), 0);
    EXPECT_EQ(found, &y);
    ASSERT_EQ(object_manager_search(longer.get(), &found), 0);
    EXPECT_EQ(found, &z);

    // These entries borrow the strings of the Name objects and are never registered; they exist to
    // call the comparison directly.
    at_object_entry_t e1{*lower.get(), nullptr, nullptr}, e2{*longer.get(), nullptr, nullptr};
    // object_compare takes pointers to entry pointers, hence the extra level of address.
    const at_object_entry_t *p1 = &e1, *p2 = &e2;
    EXPECT_LT(object_compare(&p1, &p2), 0);
    EXPECT_GT(object_compare(&p2, &p1), 0);
    EXPECT_EQ(object_compare(&p1, &p1), 0);
}

TEST_F(ObjectManager, SearchForAnUnknownNameGivesNotFoundAndNull)
{
    Name never("never registered");
    // Starts as a non-null value, so the null seen afterwards must have been written by the
    // search.
    void *found = &found;
    EXPECT_EQ(object_manager_search(never.get(), &found), 0x6016);
    EXPECT_EQ(found, nullptr);
}

TEST_F(ObjectManager, UnregisterHandsBackTheCleanupRecordWithoutCallingIt)
{
    Name key(GLOBAL_CONFIG_OBJ_KEY);
    Counter c;
    int data = 0;
    at_object_cleanup_data *cd = cleanup_for(&c);
    ASSERT_EQ(object_manager_register(key.get(), &data, cd), 0);
    void *out = nullptr;
    at_object_cleanup_data *out_cd = nullptr;
    ASSERT_EQ(object_manager_unregister(key.get(), &out, &out_cd), 0);
    EXPECT_EQ(out, &data);
    EXPECT_EQ(out_cd, cd);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(object_manager_search(key.get(), &out), 0x6016);
    // out_cd still holds the record from the first unregister, so the null check below proves that
    // a failed call clears its outputs.
    EXPECT_EQ(object_manager_unregister(key.get(), &out, &out_cd), 0x6016);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_cd, nullptr);
    // Finalisation does not know it any more either.
    EXPECT_EQ(object_manager_finalize(), 0);
    EXPECT_EQ(c.calls, 0);
    // Unregistering handed the record back, so the test has to free it; finalisation no longer
    // reaches it.
    at_free(cd);
    ASSERT_EQ(object_manager_initialize(), 0);  // for TearDown
}

TEST_F(ObjectManager, BadArgumentsAreRefusedBeforeAnythingElse)
{
    Name empty("");
    Name a("A");
    int data = 0;
    void *out = nullptr;
    at_object_cleanup_data *cd = nullptr;
    // The empty string has length 0, which check_name refuses just like a null name.
    EXPECT_EQ(object_manager_register(empty.get(), &data, nullptr), 0x6002);
    EXPECT_EQ(object_manager_register(nullptr, &data, nullptr), 0x6002);
    EXPECT_EQ(object_manager_register(a.get(), nullptr, nullptr), 0x6002);
    EXPECT_EQ(object_manager_search(empty.get(), &out), 0x6002);
    EXPECT_EQ(object_manager_search(a.get(), nullptr), 0x6002);
    EXPECT_EQ(object_manager_unregister(a.get(), &out, nullptr), 0x6002);
    // Even on a registry that is not initialised, the arguments are looked at first.
    EXPECT_EQ(object_manager_finalize(), 0);
    // With the registry down, null data still gives 0x6002, while the valid call after it gets as
    // far as the state check and gives 0x6026.
    EXPECT_EQ(object_manager_register(a.get(), nullptr, nullptr), 0x6002);
    EXPECT_EQ(object_manager_register(a.get(), &data, nullptr), 0x6026);
    (void)cd;
    ASSERT_EQ(object_manager_initialize(), 0);
}

TEST_F(ObjectManager, FinalizeCleansUpEachObjectOnceAndThenRefusesEverything)
{
    const char *names[] = {LOCKS_KEY, DATA_OBJS_KEY, GLOBAL_CONFIG_OBJ_KEY};
    Counter counters[3];
    int data[3] = {0, 1, 2};
    for (int i = 0; i < 3; i++) {
        // This Name ends with each pass of the loop while its entry stays registered, which relies
        // on register copying the string.
        Name n(names[i]);
        ASSERT_EQ(object_manager_register(n.get(), &data[i], cleanup_for(&counters[i])), 0);
    }
    // An entry without a cleanup record takes the branch of finalisation that skips the callback.
    Name plain("no cleanup");
    ASSERT_EQ(object_manager_register(plain.get(), &data[0], nullptr), 0);
    ASSERT_EQ(object_manager_finalize(), 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(counters[i].calls, 1);
        EXPECT_EQ(counters[i].last_data, &data[i]);
    }
    Name n(LOCKS_KEY);
    void *out = nullptr;
    at_object_cleanup_data *cd = nullptr;
    // The refused second finalisation must not run callbacks again, so the counters are checked
    // once more below and still have to be 1.
    EXPECT_EQ(object_manager_finalize(), 0x6026);
    EXPECT_EQ(object_manager_register(n.get(), &data[0], nullptr), 0x6026);
    EXPECT_EQ(object_manager_search(n.get(), &out), 0x6026);
    EXPECT_EQ(object_manager_unregister(n.get(), &out, &cd), 0x6026);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(counters[i].calls, 1);
    ASSERT_EQ(object_manager_initialize(), 0);
}

TEST_F(ObjectManager, InitializingTwiceKeepsWhatIsRegistered)
{
    Name a("A");
    int data = 0;
    ASSERT_EQ(object_manager_register(a.get(), &data, nullptr), 0);
    // The second call returns 0 without making a new list; had it replaced the list, the search
    // below would miss "A".
    ASSERT_EQ(object_manager_initialize(), 0);
    void *out = nullptr;
    EXPECT_EQ(object_manager_search(a.get(), &out), 0);
    EXPECT_EQ(out, &data);
}

#ifndef AT_SINGLE_THREADED
TEST_F(ObjectManager, ConcurrentRegistrationsOfOneNameHaveOneWinner)
{
    constexpr int kThreads = 8;
    Name key(GLOBAL_CONFIG_OBJ_KEY);
    // The values are never read; the addresses alone tell the threads' objects apart.
    int objects[kThreads];
    std::atomic<int> winners{0}, losers{0}, mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    void *winner = nullptr;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            // Spinning on the flag holds the threads back until all of them have been created, so
            // that their registrations overlap as much as possible.
            while (!go.load())
                ;
            int rc = object_manager_register(key.get(), &objects[i], nullptr);
            if (rc == 0)
                winners++;
            else if (rc == 0x6057)
                losers++;
            // Every thread, winner or loser, then finds the one object.
            void *found = nullptr;
            // A loser sees 0x6057 only after the winner's entry is in the list, so this search
            // must succeed whatever the thread's own result was.
            if (object_manager_search(key.get(), &found) != 0 || found == nullptr)
                mismatches++;
            // The refused registration recorded an error on the losing threads; it is expected
            // here and is cleared.
            at_err_clear();
        });
    }
    go = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    // With 8 threads, one wins and the other 7 must all have received 0x6057 rather than some
    // other error.
    EXPECT_EQ(losers.load(), kThreads - 1);
    EXPECT_EQ(mismatches.load(), 0);
    ASSERT_EQ(object_manager_search(key.get(), &winner), 0);
    bool is_one_of_them = false;
    for (int i = 0; i < kThreads; i++)
        is_one_of_them |= winner == &objects[i];
    EXPECT_TRUE(is_one_of_them);
}
#endif

}  // namespace
