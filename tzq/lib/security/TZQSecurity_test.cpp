// The administration access list: written from a UUID list and the host configuration, each
// case in a child process of its own (the host configuration is a process-wide singleton that
// keeps the cluster UUID it read).
#include "lib/security/TZQSecurity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/commoncmd/HostConfig.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/security/authz.h"

namespace {

// Leaves the enclosing function with `code`. Inside a child's lambda that becomes the exit status
// the parent prints, so distinct codes within a test tell which check failed.
#define CHECK_OR(code, cond) \
  if (!(cond)) return code

// The n-th cluster UUID of these tests (n a single digit).
#define UUID(n) "6f1c2a3b-0000-4000-8000-00000000000" #n

// TZQ_HOME and TZQ_CONF in `dir`, the configuration text and the local cluster's UUID (none
// when empty).
void configure(const TempDir& dir, const std::string& conf, const std::string& local_uuid) {
  // The access file's writer does not create its directory, so both levels are made here.
  mkdir((dir / "web").c_str(), 0755);
  mkdir((dir / "web/admin").c_str(), 0755);
  // `acl_path` reads TZQ_HOME at every call, which puts the access file inside the temporary
  // directory. The tests call this in the child, so the parent's environment stays unchanged.
  setenv("TZQ_HOME", dir.path().c_str(), 1);
  setenv("TZQ_CONF", dir.path().c_str(), 1);
  // Without this file the tests expect no line for a local cluster.
  if (!local_uuid.empty()) write_text(dir / "clusteruuidfile", local_uuid + "\n");
  write_text(dir / "tzq.conf", conf + "kqr_data_dir=" + dir.path() + "\n");
  // Comes last, when the directories, the variables and both files are in place.
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
}

// Builds a new heap list for each call, because `gen_new_acl` frees the one it gets whether it
// succeeds or fails; a caller must neither delete nor reuse it.
NVList* uuids(std::vector<const char*> names) {
  NVList* l = new NVList();
  for (const char* n : names) l->append(n);
  return l;
}

std::string acl(const TempDir& dir) { return read_text(dir / "web/admin/.dremxaccess"); }

TEST(AccessList, ALineForEveryUuidNamingTheFirstConfiguratorHostThenTheLocalOnce) {
  struct Row {
    const char* name;
    std::vector<const char*> remote;
    const char* local;
    const char* want;
  } rows[] = {
      {"two hosts: every line names the first", {UUID(2)}, UUID(3),
       UUID(2) "@tzq_domain@cfg.qx:user\n" UUID(3) "@tzq_domain@cfg.qx:user\n"},
      {"the local UUID among the remote ones is written once", {UUID(1), UUID(2)}, UUID(1),
       UUID(1) "@tzq_domain@cfg.qx:user\n" UUID(2) "@tzq_domain@cfg.qx:user\n"},
      {"no UUID at all: an empty file", {}, "", ""},
  };
  // In the third row the write loop has nothing to do, yet the commit still puts a file in place,
  // so success and an empty text are expected.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const int status = run_in_child([&] {
      configure(dir, "CONFIGURATOR_IPS=cfg other cfg\n", r.local);
      CHECK_OR(2, TZQSecurity::gen_new_acl(uuids(r.remote)));
      CHECK_OR(3, acl(dir) == r.want);
      struct stat st;
      // `lstat` does not follow a symbolic link, so a link at this path would fail the
      // regular-file check below.
      CHECK_OR(4, lstat((dir / "web/admin/.dremxaccess").c_str(), &st) == 0);
      // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be 0400
      // exactly.
      CHECK_OR(5, S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0400);
      return 0;
    });
    EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  }
}

// Whatever the model or the configuration holds, every line of the file is a principal of a
// cluster: a name that is not a UUID gets no line, a host that is not a host name no file.
TEST(AccessList, NoNameOfTheModelOrTheConfigurationWritesALineOfItsOwn) {
  struct Row {
    const char* name;
    std::string conf;
    std::vector<const char*> remote;
    const char* local;
    // The expected result: leaving out an invalid UUID still counts as success, while a refused
    // host fails the whole call.
    bool ok;
    const char* want;
    // Only the start of the message, as the rest contains the temporary path. Control bytes appear
    // escaped, a line feed as \x0a, so a name cannot split the log line.
    const char* logged;
  } rows[] = {
      {"a UUID with line feeds", "CONFIGURATOR_IPS=cfg\n", {"uA\nstaff:group\nx", UUID(2)}, "", true,
       UUID(2) "@tzq_domain@cfg.qx:user\n",
       "HXC ERROR Q-16-25-37004 Left the invalid cluster UUID [uA\\x0astaff:group\\x0ax] out of "},
      {"a local UUID that is not one", "CONFIGURATOR_IPS=cfg\n", {UUID(2)}, "staff:group", true,
       UUID(2) "@tzq_domain@cfg.qx:user\n",
       "HXC ERROR Q-16-25-37004 Left the invalid cluster UUID [staff:group] out of "},
      {"a host with a colon", "CONFIGURATOR_IPS=staff:group\n", {UUID(2)}, "", false, "old:user\n",
       "HXC ERROR Q-16-25-37003 Refused the configurator host [staff:group] of ["},
      {"a host with a control byte", "CONFIGURATOR_IPS=cfg\x01staff\n", {UUID(2)}, "", false, "old:user\n",
       "HXC ERROR Q-16-25-37003 Refused the configurator host [cfg\\x01staff] of ["},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const int status = run_in_child([&] {
      configure(dir, r.conf, r.local);
      // With an old file present, a refused host can be told from a rewrite: those rows expect
      // this very text back.
      write_text(dir / "web/admin/.dremxaccess", "old:user\n", 0400);
      cmd_testing::LogOnFile log(&_unified_log_function__, "acl_test");
      CHECK_OR(2, TZQSecurity::gen_new_acl(uuids(r.remote)) == r.ok);
      CHECK_OR(3, acl(dir) == r.want);
      CHECK_OR(4, log.text().find(r.logged) != std::string::npos);
      return 0;
    });
    EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  }
}

TEST(AccessList, WithoutAConfiguratorHostTheFileIsLeftAlone) {
  TempDir dir;
  const int status = run_in_child([&] {
    // Both UUIDs are valid and only the configurator host is absent, so nothing else can cause the
    // failure.
    configure(dir, "X=1\n", UUID(1));
    write_text(dir / "web/admin/.dremxaccess", "old:user\n", 0400);
    // Installed after `configure`, since the check below compares the whole log text with a single
    // message.
    cmd_testing::LogOnFile log(&_unified_log_function__, "acl_test");
    CHECK_OR(2, !TZQSecurity::gen_new_acl(uuids({UUID(2)})));
    CHECK_OR(3, log.text() == "HXC ERROR Q-16-25-37001 Unable to get central server name.\n");
    return acl(dir) == "old:user\n" ? 0 : 5;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(AccessList, AMissingDirectoryIsReportedWithItsErrorNumber) {
  TempDir dir;
  const int status = run_in_child([&] {
    configure(dir, "CONFIGURATOR_IPS=cfg\n", UUID(1));
    // Works only while the directory is empty, so it has to come before anything is written there.
    // Opening the output then fails with ENOENT, the 2 in the expected message.
    rmdir((dir / "web/admin").c_str());
    cmd_testing::LogOnFile log(&_unified_log_function__, "acl_test");
    CHECK_OR(2, !TZQSecurity::gen_new_acl(uuids({})));
    const std::string want = "HXC ERROR Q-16-25-37002 Cannot open [" + (dir / "web/admin/.dremxaccess") +
                             "] for write access, error is [2]\n";
    // The writer's own line about the failure comes first.
    return log.text().find(want) != std::string::npos ? 0 : 4;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(AccessList, AFullDiskKeepsTheOldFileWhole) {
  TempDir dir;
  const int status = run_in_child([&] {
    // A mount namespace of its own keeps the small file system below out of the rest of the
    // machine's sight. This needs privileges; 77 tells the parent to skip the test instead of
    // failing it.
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // The copied mounts may still be shared with the parent namespace; marking them all private
    // stops the tmpfs mount from spreading there.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    configure(dir, "CONFIGURATOR_IPS=cfg\n", "");
    // Mounted after `configure`, which makes the mount point, and before the old file is written,
    // since the mount would hide anything already in the directory.
    if (mount("tmpfs", (dir / "web/admin").c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    write_text(dir / "web/admin/.dremxaccess", "old:user\n", 0400);
    // Fill the file system but for a few bytes.
    {
      FILE* f = fopen((dir / "web/admin/filler").c_str(), "w");
      std::string block(4096, 'x');
      // Flushing after each block brings a full disk to light at once instead of leaving the data
      // in the stdio buffer.
      while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
      }
      fclose(f);
    }
    std::vector<std::string> names;
    // Each line takes 60 bytes (36 for the UUID, 12 for "@tzq_domain@", 3 for "cfg", 9 for
    // ".qx:user" and the line feed), so 2000 lines make 120000 bytes, more than the whole 64k file
    // system could hold.
    for (int i = 0; i < 2000; ++i) {
      char uuid[40];
      snprintf(uuid, sizeof uuid, "6f1c2a3b-0000-4000-8000-%012d", i);
      names.push_back(uuid);
    }
    NVList* l = new NVList();
    for (const std::string& n : names) l->append(n.c_str());
    cmd_testing::LogOnFile log(&_unified_log_function__, "acl_test");
    CHECK_OR(2, !TZQSecurity::gen_new_acl(l));
    const std::string text = log.text();
    // Which line the message quotes depends on where the write fails, so only the fixed text
    // before and after the UUID's last digits is compared.
    CHECK_OR(3, text.find("HXC ERROR Q-16-25-30010 Cannot write '6f1c2a3b-0000-4000-8000-") != std::string::npos);
    // The quoted line keeps its line feed, which is why one stands before the closing quote.
    CHECK_OR(4, text.find("@tzq_domain@cfg.qx:user\n' to " + (dir / "web/admin/.dremxaccess")) != std::string::npos);
    CHECK_OR(5, acl(dir) == "old:user\n");
    umount((dir / "web/admin").c_str());
    return 0;
  });
  // Checked before the general expectation, which would otherwise report the missing privilege as
  // a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(AccessList, TheServerGrantsTheListedPrincipalAdminOnItsNextConnection) {
  TempDir dir;
  const int status = run_in_child([&] {
    configure(dir, "CONFIGURATOR_IPS=cfg\n", "");
    shttpd_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ll_init(&ctx.connections);
    ll_init(&ctx.registered_uris);
    ll_init(&ctx.namespaces);
    // `ctx.root` points into this string's buffer, so the string must outlive every use of `ctx`
    // and stay unmodified.
    std::string root = dir / "web";
    ctx.root = root.data();
    auth_info* info = init_auth_info(&ctx, "", nullptr);
    // Equal to the line `gen_new_acl` writes for this UUID and host, without the ":user" at its
    // end.
    const char* principal = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@tzq_domain@cfg.qx";
    auto connection = [&] {
      conn* c = new conn();
      c->ctx = &ctx;
      c->ns = &ctx.default_ns;
      c->user_name = const_cast<char*>(principal);
      c->role.ptr = "TZQ";
      c->role.len = 3;
      return c;
    };
    conn* before = connection();
    // No access file exists yet, so the principal is refused. `ctx` and `info` are not set up
    // again afterwards, so the later grant shows that a new file takes effect without a restart.
    CHECK_OR(2, is_authorized(before) == 0);
    CHECK_OR(3, TZQSecurity::gen_new_acl(uuids({"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})));
    conn* after = connection();
    CHECK_OR(4, is_authorized(after) == 1);
    for (conn* c : {before, after}) {
      // `perms` is destroyed separately, and only when set, because deleting the connection does
      // not do it.
      if (c->perms) qx_vector_destroy(c->perms);
      delete c;
    }
    free_auth_info(info);
    free_registered_uris(&ctx);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(AccessList, TheDaemonsCallTakesTheCacheListAndTheLocalCluster) {
  TempDir dir;
  const int status = run_in_child([&] {
    configure(dir, "CONFIGURATOR_IPS=cfg\n", UUID(9));
    // The overload without arguments takes the object cache's list. Nothing has filled the cache
    // in this child, so the local cluster's line is the only one expected.
    CHECK_OR(2, TZQSecurity::gen_new_acl());
    return acl(dir) == UUID(9) "@tzq_domain@cfg.qx:user\n" ? 0 : 3;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

}  // namespace
