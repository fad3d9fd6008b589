/*
 * Checks that the sslwatch counter moves for every kind of change it promises to report and stays
 * put for others. Each test builds a Tree, a small profile directory, watches its paths and
 * compares sslwatch::epoch() before and after a change on disk. The inotify instance belongs to
 * the process, so watches of earlier tests live on; the epoch taken after watching also reads away
 * whatever they left queued.
 */
#include "client/sslcomm/sslwatch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pki/qlns_testpki.h"

namespace {

using qlns::testpki::TempDir;

// A trust directory with one authority, a configuration file beside it, and a name that is
// not there yet.
struct Tree {
    // Declared first because members are initialised in this order and root is built from
    // tmp.path().
    TempDir tmp;
    std::string root = tmp.path() + "/profile";
    std::string trusted = root + "/trusted";
    std::string conf = root + "/local.conf";
    // The directory "later" is absent too, so the watch ends at root, waiting for an entry of that
    // name.
    std::string missing = root + "/later/global.conf";
    Tree()
    {
        mkdir(root.c_str(), 0700);
        mkdir(trusted.c_str(), 0700);
        put(trusted + "/ae77b8a0.0", "authority");
        put(conf, "settings");
        put(root + "/sibling", "not watched");
    }
    // A failed ASSERT_NE leaves only this function; the calling test goes on.
    static void put(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }
    bool watch_all() const
    {
        return sslwatch::watch(trusted, true) && sslwatch::watch(conf, false) &&
               sslwatch::watch(missing, false);
    }
};

TEST(SslWatch, EveryChangeToWhatIsWatchedAdvancesTheEpoch)
{
    struct Case {
        const char *name;
        std::function<void(const Tree &)> change;
    };
    const Case cases[] = {
        {"authority rewritten", [](const Tree &t) { Tree::put(t.trusted + "/ae77b8a0.0", "other"); }},
        {"authority added", [](const Tree &t) { Tree::put(t.trusted + "/cd0110d9.0", "new"); }},
        {"authority removed", [](const Tree &t) { unlink((t.trusted + "/ae77b8a0.0").c_str()); }},
        {"authority replaced by rename",
         [](const Tree &t) {
             // The staged file is created in root under a name nobody watches, so only the rename
             // into the trust directory can move the counter.
             Tree::put(t.root + "/staged", "replacement");
             rename((t.root + "/staged").c_str(), (t.trusted + "/ae77b8a0.0").c_str());
         }},
        {"authority's mode changed", [](const Tree &t) { chmod((t.trusted + "/ae77b8a0.0").c_str(), 0644); }},
        {"configuration replaced by rename",
         [](const Tree &t) {
             Tree::put(t.root + "/local.conf.tmp", "new settings");
             rename((t.root + "/local.conf.tmp").c_str(), t.conf.c_str());
         }},
        {"configuration appended to",
         [](const Tree &t) {
             int fd = open(t.conf.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "x", 1), 1);
             close(fd);
         }},
        {"missing directory created", [](const Tree &t) { mkdir((t.root + "/later").c_str(), 0700); }},
        {"trust directory renamed away",
         [](const Tree &t) { rename(t.trusted.c_str(), (t.root + "/old").c_str()); }},
        {"directory along the path renamed",
         [](const Tree &t) { rename(t.root.c_str(), (t.tmp.path() + "/moved").c_str()); }},
    };
    // The tree of the last round is gone before the next one takes its epoch, so its removal is
    // not mistaken for the change under test.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        ASSERT_TRUE(t.watch_all());
        const unsigned long long before = sslwatch::epoch();
        // With nothing changed a second call has to agree, or the inequality below would prove
        // nothing.
        EXPECT_EQ(sslwatch::epoch(), before);
        c.change(t);
        EXPECT_NE(sslwatch::epoch(), before);
    }
}

// Root is watched for the names trusted, local.conf and later only. Creating and deleting
// "another" does queue events, but their name is not in that set.
TEST(SslWatch, AChangeBesideTheWatchedNamesLeavesTheEpoch)
{
    Tree t;
    ASSERT_TRUE(t.watch_all());
    // Settle what setting up the tree left queued.
    const unsigned long long before = sslwatch::epoch();
    Tree::put(t.root + "/sibling", "rewritten");
    Tree::put(t.root + "/another", "created");
    unlink((t.root + "/another").c_str());
    EXPECT_EQ(sslwatch::epoch(), before);
    // Reading a watched file changes nothing either.
    FILE *f = fopen(t.conf.c_str(), "r");
    // Opening and reading raise events that the watch mask does not ask for.
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_GT(fread(buf, 1, sizeof buf, f), 0u);
    fclose(f);
    EXPECT_EQ(sslwatch::epoch(), before);
}

TEST(SslWatch, LinksAreFollowedToTheirTargetsAndLinksInATrustDirectoryRefused)
{
    Tree t;
    const std::string link = t.tmp.path() + "/link.conf";
    ASSERT_EQ(symlink(t.conf.c_str(), link.c_str()), 0);
    ASSERT_TRUE(sslwatch::watch(link, false));
    const unsigned long long before = sslwatch::epoch();
    // Written by its real path, so the event comes from the watch on the target, not from the
    // link's name.
    Tree::put(t.conf, "changed through the target");
    const unsigned long long after = sslwatch::epoch();
    EXPECT_NE(after, before);
    // The link itself pointed elsewhere.
    unlink(link.c_str());
    ASSERT_EQ(symlink((t.root + "/sibling").c_str(), link.c_str()), 0);
    EXPECT_NE(sslwatch::epoch(), after);

    ASSERT_EQ(symlink((t.root + "/sibling").c_str(), (t.trusted + "/cd0110d9.0").c_str()), 0);
    // Refused because holds_link finds the new link; without the entries flag that scan is not
    // made.
    EXPECT_FALSE(sslwatch::watch(t.trusted, true));
    EXPECT_TRUE(sslwatch::watch(t.trusted, false));  // the directory alone can be watched
    EXPECT_FALSE(sslwatch::watch("relative/path", false));
}

// The fork handler closes the child's inotify descriptor, forgets its watches and adds one to the
// counter, so an epoch kept from before the fork no longer matches.
TEST(SslWatch, AForkedChildStartsFromAnotherEpoch)
{
    Tree t;
    ASSERT_TRUE(t.watch_all());
    const unsigned long long before = sslwatch::epoch();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's changes are its own to see; the parent's queue is left to the parent.
        bool ok = sslwatch::epoch() != before;
        // The parent's watches are gone here, so the child has to add its own before it can see a
        // change.
        ok = ok && sslwatch::watch(t.conf, false);
        const unsigned long long child = sslwatch::epoch();
        Tree::put(t.conf, "child");
        ok = ok && sslwatch::epoch() != child;
        // The child reports through its exit status, and _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent still sees the child's change through its own watch.
    EXPECT_NE(sslwatch::epoch(), before);
}

}  // namespace
