// The file lock between processes: a lock held by another process is waited for and taken as
// soon as that process dies, never broken by replacing the lock file; a lock file that was
// removed is created again; a record-lock call the system refuses is a failure.
#include "client/utils/qlnsat_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/utils/qlnsat_lock_holder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using at_test::LockHolder;

namespace {

struct Str {
    at_string_t s{nullptr, 0};
    explicit Str(const std::string &t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
};

qlnsat_flock_t *new_flock(const std::string &path)
{
    Str p(path);
    return reinterpret_cast<qlnsat_flock_t *>(flock_new(&p.s, &p.s));
}

void destroy(qlnsat_flock_t *l)
{
    if (l != nullptr) {
        QLNSAT_LOCK_FINI(l);
        at_free(l);
    }
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether another process would find a write lock on path taken (asked in a child, since
// record locks never conflict within one process).
bool locked_elsewhere(const std::string &path)
{
    int rc = at_test::run_in_child([&] {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0)
            return 2;
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        return fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1;
    });
    return rc == 1;
}

class QlnsatFlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_err_clear();
        at_test::clear_log();
    }
    at_test::TempDir dir_;
    std::string path_ = dir_.file("QLNSatlocal.conf.lock");
};

TEST_F(QlnsatFlock, TryOfALockHeldElsewhereIsBusyAndLeavesTheFileInPlace)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    ino_t before = inode_of(path_);
    LockHolder holder(path_, true);
    ASSERT_TRUE(holder.ok());

    auto t0 = Clock::now();
    EXPECT_EQ(QLNSAT_TRY_WLOCK(l), 0x6302);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(QLNSAT_FLOCK_TRY_LIMIT_MS));
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "Lock already locked");
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->file, "qlnsatflock");
    EXPECT_EQ(QLNSAT_TRY_RLOCK(l), 0x6302);
    EXPECT_EQ(inode_of(path_), before);
    EXPECT_TRUE(locked_elsewhere(path_));  // the holder still has it
    destroy(l);
}

TEST_F(QlnsatFlock, WaitingLockIsTakenAsSoonAsTheHolderDies)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    ino_t before = inode_of(path_);
    LockHolder holder(path_, true);
    ASSERT_TRUE(holder.ok());

    auto t0 = Clock::now();
    Clock::time_point dead;
    const pid_t waiter = at_test::thread_id();
    std::atomic<bool> returned{false}, outlived{false};
    std::thread killer([&] {
        // The holder ends once the waiting lock has outlived the try operations' limit, still
        // pausing between its polls.
        outlived = at_test::eventually([&] {
            return returned || (Clock::now() - t0 > 2 * std::chrono::milliseconds(QLNSAT_FLOCK_TRY_LIMIT_MS) &&
                                at_test::blocked_in(waiter, "nanosleep"));
        }) && !returned;
        holder.end();
        dead = Clock::now();  // the holder has been reaped: its lock is gone
    });
    int rc = QLNSAT_WLOCK(l);
    returned = true;
    auto taken = Clock::now();
    killer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(outlived);
    // Polls are milliseconds apart, the wait's own limit two minutes: taken within seconds of
    // the holder's end (measured from then, so a slow kill does not count).
    EXPECT_LT(taken - dead, 10000ms);
    EXPECT_EQ(inode_of(path_), before);  // the same file: nothing was broken
    EXPECT_TRUE(locked_elsewhere(path_));
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_FALSE(locked_elsewhere(path_));
    destroy(l);
}

TEST_F(QlnsatFlock, WaitBeyondTheLimitFailsIsLoggedAndLeavesTheFileAlone)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    l->wait_limit_ms = 300;
    ino_t before = inode_of(path_);
    LockHolder holder(path_, true);
    ASSERT_TRUE(holder.ok());

    EXPECT_EQ(QLNSAT_WLOCK(l), 0x6303);
    EXPECT_EQ(QLNSAT_RLOCK(l), 0x6303);
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "Lock held by another process too long");
    // The holder's lock belongs to its open of the file, which names no process.
    EXPECT_NE(at_test::log_text().find("Lock file " + path_ + " still held by another holder"),
              std::string::npos)
        << at_test::log_text();
    EXPECT_EQ(inode_of(path_), before);
    EXPECT_TRUE(locked_elsewhere(path_));
    destroy(l);
}

TEST_F(QlnsatFlock, TwoRecordsOfOneProcessExcludeEachOtherAndClosingOneKeepsTheOther)
{
    qlnsat_flock_t *a = new_flock(path_);
    qlnsat_flock_t *b = new_flock(path_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    ASSERT_EQ(QLNSAT_WLOCK(a), 0);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(b), 0x6302) << "a second record of the process must wait";
    EXPECT_EQ(QLNSAT_TRY_RLOCK(b), 0x6302);
    destroy(b); // closes another descriptor of the file
    EXPECT_TRUE(locked_elsewhere(path_)) << "the first record's lock went with the other's close";
    ASSERT_EQ(QLNSAT_RELEASE(a), 0);

    b = new_flock(path_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(b), 0) << "free once the first record released it";
    EXPECT_EQ(QLNSAT_RELEASE(b), 0);
    destroy(a);
    destroy(b);
}

TEST_F(QlnsatFlock, ChildThatInheritsAHeldRecordDoesNotShareTheLock)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_WLOCK(l), 0);

    int rc = at_test::run_in_child([&] {
        if (QLNSAT_TRY_WLOCK(l) != 0x6302)
            return 1; // the parent's lock must not count as the child's
        QLNSAT_LOCK_FINI(l);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(locked_elsewhere(path_)) << "the child's close dropped the parent's lock";
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    destroy(l);
}

TEST_F(QlnsatFlock, ReadLocksOfTwoProcessesShare)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    LockHolder reader(path_, false);
    ASSERT_TRUE(reader.ok());
    auto t0 = Clock::now();
    EXPECT_EQ(QLNSAT_RLOCK(l), 0);
    EXPECT_LT(Clock::now() - t0, 1000ms);  // at once: the reader would be held for good
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(l), 0x6302);
    destroy(l);
}

TEST_F(QlnsatFlock, DeletedLockFileIsCreatedAgainAndLocked)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_WLOCK(l), 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_FALSE(locked_elsewhere(dir_.file("other")));

    EXPECT_EQ(QLNSAT_WLOCK(l), 0);  // next operation: the file is back, and locked
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_TRUE(locked_elsewhere(path_));
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_FALSE(locked_elsewhere(path_));

    // A file put in its place is taken up too.
    std::string other = dir_.write("replacement", "");
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    ino_t replaced = inode_of(path_);
    EXPECT_EQ(QLNSAT_WLOCK(l), 0);
    EXPECT_EQ(l->ino, static_cast<uint64_t>(replaced));
    EXPECT_TRUE(locked_elsewhere(path_));
    destroy(l);
}

TEST_F(QlnsatFlock, LockFileIsCreatedReadableAndOutlivesTheLock)
{
    mode_t old = umask(022);
    qlnsat_flock_t *l = new_flock(path_);
    umask(old);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0644));
    destroy(l);
    EXPECT_TRUE(fs::exists(path_));
    // An existing file is used as it is.
    qlnsat_flock_t *again = new_flock(path_);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(QLNSAT_WLOCK(again), 0);
    destroy(again);
}

TEST_F(QlnsatFlock, RefusedRecordLockCallIsAFailure)
{
    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    // The same file, but open for reading only: a write lock on it is refused by the system.
    int ro = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    ASSERT_GE(dup2(ro, l->fd), 0);
    close(ro);
    EXPECT_EQ(QLNSAT_WLOCK(l), 0x6303);
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "Unable to lock file");
    EXPECT_NE(at_test::log_text().find("Record lock on " + path_ + " failed; err 9"),
              std::string::npos);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(l), 0x6303);
    EXPECT_EQ(QLNSAT_RLOCK(l), 0);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    destroy(l);
}

TEST_F(QlnsatFlock, InvalidDescriptionsAndRecords)
{
    Str empty("");
    EXPECT_EQ(flock_new(&empty.s, &empty.s), nullptr);
    ASSERT_GE(at_err_count(), 2);
    EXPECT_STREQ(at_err_get(0)->text, "flock or lock_name or fqfn invalid");
    EXPECT_STREQ(at_err_get(1)->text, "qlnsat_flock_t initialize failed");
    EXPECT_STREQ(at_err_get(1)->file, "qlnsatflock");

    at_err_clear();
    EXPECT_EQ(new_flock(dir_.file("missing/dir/x.lock")), nullptr);
    EXPECT_EQ(at_err_get(0)->reason, 0x601C);
    EXPECT_STREQ(at_err_get(0)->text, "Unable to open lock file");

    qlnsat_flock_t *l = new_flock(path_);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_LOCK_FINI(l), 0);
    at_err_clear();
    EXPECT_EQ(QLNSAT_WLOCK(l), 0x6002);  // no open descriptor any more
    EXPECT_STREQ(at_err_get(0)->text, "lock NULL");
    EXPECT_EQ(QLNSAT_RELEASE(l), 0x6002);
    at_free(l);
}

}  // namespace
