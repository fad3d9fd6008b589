// Each case runs in a child process of its own: the configuration is a process-wide singleton
// whose caches last for the process.
#include "lib/commoncmd/HostConfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "profile/profile_tool.h"

namespace {

using script_doubles::Doubles;
using script_doubles::lines;
using script_doubles::with_doubles;

// The configuration read from `text` as "tzq.conf" of `dir`.
HostConfig* configured(const TempDir& dir, const std::string& text) {
  // The file is written before init and refresh_config read it, and TZQ_CONF is set before
  // get_local_config_path is asked for the path. refresh_config is needed on a second call for the
  // same directory, where init finds an equal path and reads nothing.
  write_text(dir / "tzq.conf", text, 0644);
  setenv("TZQ_CONF", dir.path().c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig* c = HostConfig::instance();
  c->refresh_config();
  return c;
}

// Takes over the list and deletes it, so a getter's result can be passed in directly. A null list
// becomes {-1}, which keeps "no list" apart from an empty one.
std::vector<int> numbers(VList* list) {
  std::vector<int> out;
  if (list == nullptr) return {-1};
  for (VElem* e = list->head(); e != nullptr; e = e->next()) out.push_back(e->gets32());
  delete list;
  return out;
}

// Lets a getter's result be compared with == even when it is null, which strcmp could not take.
std::string text_or_null(const char* t) { return t != nullptr ? t : "(null)"; }

// One configuration text and the check to run on it. The check returns 0 for success and otherwise
// a number that tells which expectation failed; it becomes the child's exit status.
struct Case {
  const char* name;
  std::string conf;
  std::function<int(HostConfig*, const TempDir&)> check;
};

TEST(HostConfig, ReadsTheKeysOfItsFile) {
  Case cases[] = {
      {"lower-case key with blanks", "hb_interval = 30\n",
       [](HostConfig* c, const TempDir&) { return c->get_hb_interval() == 30u ? 0 : 2; }},
      {"a number with a unit counts as absent, logged once", "HB_INTERVAL=30s\n",
       [](HostConfig* c, const TempDir&) {
         // The sink is in place before the first read, so it sees whatever that read logs. Two
         // reads and exactly one record with number 30905 show that the complaint is not repeated.
         CapturingLogSink sink;
         CHECK_OR(2, c->get_hb_interval() == 0xFFFFFFFFu);
         CHECK_OR(3, c->get_hb_interval() == 0xFFFFFFFFu);
         CHECK_OR(4, sink.app(30905).size() == 1);
         // An absent key gives the same 0xFFFFFFFF as the bad number above, so a caller cannot
         // tell the two apart by value.
         return c->get_task_timeout() == 0xFFFFFFFFu ? 0 : 5;
       }},
      {"ping intervals with a bad piece", "PING_RETRY_INTERVALS=5,x,10\n",
       [](HostConfig* c, const TempDir&) {
         // A piece that is not a number keeps its place as 0, so "5,x,10" gives three intervals.
         CHECK_OR(2, numbers(c->get_ping_retry_intervals()) == (std::vector<int>{5, 0, 10}));
         // Splitting works on a copy: the stored text still has its commas after the list was
         // built.
         return strcmp(c->get_value("PING_RETRY_INTERVALS"), "5,x,10") == 0 ? 0 : 3;
       }},
      {"ping intervals with an empty piece", "PING_RETRY_INTERVALS=5,,10\n",
       [](HostConfig* c, const TempDir&) {
         // Unlike a bad piece, an empty one is dropped: "5,,10" gives two intervals, not three.
         return numbers(c->get_ping_retry_intervals()) == (std::vector<int>{5, 10}) ? 0 : 2;
       }},
      {"ping intervals of one comma", "PING_RETRY_INTERVALS=,\n",
       [](HostConfig* c, const TempDir&) {
         // With no piece at all between the separators the list is not empty but holds a single 0.
         return numbers(c->get_ping_retry_intervals()) == (std::vector<int>{0}) ? 0 : 2;
       }},
      {"ping intervals empty or absent", "PING_RETRY_INTERVALS= # none\n",
       [](HostConfig* c, const TempDir&) {
         // The "#" starts a comment, so the key is present with an empty value; that must read
         // like the absent key tested next.
         CHECK_OR(2, c->get_ping_retry_intervals() == nullptr);
         // The temporary directory lives until the end of the full expression, so its file still
         // exists while configured reads it. Its path differs from the first one, so init takes it
         // as a new configuration.
         return configured(TempDir(), "X=1\n")->get_ping_retry_intervals() == nullptr ? 0 : 3;
       }},
      {"configurator hosts", "CONFIGURATOR_IPS=a b a\n",
       [](HostConfig* c, const TempDir&) {
         NVElem* first = c->get_first_configurator_ip();
         CHECK_OR(2, first != nullptr && strcmp(first->name(), "a") == 0);
         // The same pointer comes back on a second call, so the list is built once and stays the
         // configuration's; the check does not delete it.
         CHECK_OR(3, c->get_first_configurator_ip() == first);
         // "a b a" gives two entries: the repeated host is stored once.
         CHECK_OR(4, first->getNVList()->count() == 2);
         // The hosts are kept apart from the ordinary values, so a lookup by key finds nothing.
         return c->get_value("CONFIGURATOR_IPS") == nullptr ? 0 : 5;
       }},
      {"data directories", "kqr_data_dir=a;b\n",
       [](HostConfig* c, const TempDir&) {
         // Of a list separated by ";" the first directory is the one reported.
         return text_or_null(c->get_kqr_data_dir()) == "a" ? 0 : 2;
       }},
      {"a data directory list of one separator", "kqr_data_dir=;\n",
       [](HostConfig* c, const TempDir&) { return c->get_kqr_data_dir() == nullptr ? 0 : 2; }},
      {"the cluster UUID without its line end", "",
       [](HostConfig*, const TempDir& dir) {
         // The data directory's path is known only here, so the case's own text is empty and the
         // check configures the same directory again with the path filled in.
         write_text(dir / "clusteruuidfile", "u1\n");
         HostConfig* c = configured(dir, "kqr_data_dir=" + dir.path() + ";other\n");
         CHECK_OR(2, text_or_null(c->get_local_clusteruuid()) == "u1");
         // The file now says something else, so an answer of "u1" can only come from the cached
         // value.
         write_text(dir / "clusteruuidfile", "u2\n");
         return text_or_null(c->get_local_clusteruuid()) == "u1" ? 0 : 3;  // kept
       }},
      {"an empty cluster UUID file", "",
       [](HostConfig*, const TempDir& dir) {
         write_text(dir / "clusteruuidfile", "");
         HostConfig* c = configured(dir, "kqr_data_dir=" + dir.path() + "\n");
         // An empty file gives null, and that failure must not be cached, or the write below would
         // go unnoticed.
         CHECK_OR(2, c->get_local_clusteruuid() == nullptr);
         write_text(dir / "clusteruuidfile", "u3\n");
         return text_or_null(c->get_local_clusteruuid()) == "u3" ? 0 : 3;  // tried again
       }},
      {"defaults and names", "X=1\n",
       [](HostConfig* c, const TempDir&) {
         // A file that was read but lacks the key yields the default "HXC"; without any file the
         // getter returns null, as the next test shows.
         CHECK_OR(2, strcmp(c->get_tier_type(), "HXC") == 0);
         CHECK_OR(3, c->get_unsigned_value("ABSENT") == 0xFFFFFFFFu);
         // get_mh_home_dir is given no length, so the caller must provide the room:
         // "/opt/QLNSfxqh" takes 13 characters and the terminator, 14 of these 16 bytes.
         char home[16];
         HostConfig::get_mh_home_dir(home);
         CHECK_OR(4, strcmp(home, "/opt/QLNSfxqh") == 0);
         // The name setter refuses empty and null text, whereas the address setter below accepts
         // an empty text and keeps it.
         CHECK_OR(5, !c->set_local_cluster_name("") && !c->set_local_cluster_name(nullptr));
         CHECK_OR(6, c->set_local_cluster_name("c1") && strcmp(c->get_local_cluster_name(), "c1") == 0);
         CHECK_OR(7, c->set_local_cluster_addr("10.0.0.1"));
         CHECK_OR(8, c->set_local_cluster_addr("") && strcmp(c->get_local_cluster_address(), "") == 0);
         char host[256];
         gethostname(host, sizeof host);
         return strcmp(c->get_host_name(), host) == 0 ? 0 : 9;
       }},
  };
  for (const Case& k : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The directory belongs to the parent, which removes it after the child has ended. configured
    // runs inside the child, so the environment change and the singleton's caches disappear with
    // it.
    int status = run_in_child([&] { return k.check(configured(dir, k.conf), dir); });
    // The exit status is the number of the check that failed, which together with the case's name
    // locates the expectation.
    EXPECT_TRUE(exited_zero(status)) << k.name << ": status " << WEXITSTATUS(status);
  }
}

TEST(HostConfig, WithoutAFileEveryGetterReportsAbsence) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int status = run_in_child([&] {
    // The directory exists but holds no tzq.conf, so the path is well formed and only the file is
    // absent.
    setenv("TZQ_CONF", dir.path().c_str(), 1);
    HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
    HostConfig* c = HostConfig::instance();
    // The failed read is reported by the return value; the getters afterwards must still work and
    // return their absent values.
    CHECK_OR(2, !c->refresh_config());
    CHECK_OR(3, c->get_tier_type() == nullptr);
    CHECK_OR(4, c->get_hb_interval() == 0xFFFFFFFFu);
    CHECK_OR(5, c->get_ping_retry_intervals() == nullptr && c->get_kqr_data_dir() == nullptr);
    CHECK_OR(6, c->get_first_configurator_ip() == nullptr);
    // A tier type other than "HXC": the tier script is not asked.
    return c->get_local_cluster_address() == nullptr ? 0 : 7;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HostConfig, ASecondInitReadsOnlyForAnotherPath) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int status = run_in_child([&] {
    HostConfig* c = configured(dir, "HB_INTERVAL=1\n");
    CHECK_OR(2, c->get_hb_interval() == 1u);
    // The file is changed without a refresh, so a read caused by the second init would show up as
    // 2 instead of 1.
    write_text(dir / "tzq.conf", "HB_INTERVAL=2\n");
    // An equal, newly allocated path: released, nothing read.
    HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
    CHECK_OR(3, c->get_hb_interval() == 1u);
    std::string other = dir / "other.conf";
    write_text(other, "HB_INTERVAL=3\n");
    // init takes over the path it is given, so it needs an array of its own from new[] and not
    // other.c_str(); the test does not delete it.
    char* path = new char[other.size() + 1];
    strcpy(path, other.c_str());
    HostConfig::init(path, false);
    CHECK_OR(4, c->get_hb_interval() == 3u);
    // The third init replaced the stored path as well as the values.
    return strcmp(c->get_config_path(), other.c_str()) == 0 ? 0 : 5;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HostConfig, WithoutTheLibraryNoCredentialIsKept) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int status = run_in_child([&] {
    // TZQ_HOME names a directory that holds only the configuration file, so there is no library to
    // load from it.
    setenv("TZQ_HOME", dir.path().c_str(), 1);
    HostConfig* c = configured(dir, "kqr_data_dir=" + dir.path() + "\n");
    CHECK_OR(2, !c->init_cred());
    // A failed call must leave both fields null, because get_tzq_cred hands the credential out
    // without a further sign of failure.
    CHECK_OR(3, c->sec_handle == nullptr && c->tzq_cred == nullptr);
    return get_tzq_cred() == nullptr ? 0 : 4;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

// The test profile of host "hostA" for the cluster below, and one of host "hostB".
constexpr const char* kClusterUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A directory of profiles written once by the profile tool. dir has to be declared before made,
// because the initializer of made already uses it; made tells the tests whether the tool
// succeeded.
struct Profiles {
  TempDir dir;
  bool made = qlns::testprofile::run_profile_tool(
      QLNS_PROFILE_TOOL, dir / "p", {{"hostA", kClusterUuid}, {"hostB", kClusterUuid}});
  std::string data(const char* host) const { return dir / "p" + "/" + host; }
};

// Creating the profiles is shared: the first caller runs the tool and later ones get the same
// object. It is never deleted, so the directory's destructor does not run on it at process exit.
const Profiles& profiles() {
  static Profiles* p = new Profiles();
  return *p;
}

TEST(HostConfig, InitCredKeepsTheHandleAndTheStoredHostCredential) {
  const Profiles& p = profiles();
  // Checked in the parent before the child starts, so a failed tool run is reported as such and
  // not as a credential error.
  ASSERT_TRUE(p.made);
  TempDir home;
  int status = run_in_child([&] {
    qlns::testprofile::use_profiles(p.dir / "p", QLNSAT_LIB_DIR);
    setenv("TZQ_HOME", home.path().c_str(), 1);
    // The data directory is the first entry of the list, so the second one must have no influence
    // on which profile is opened.
    HostConfig* c = configured(home, "kqr_data_dir=" + p.data("hostA") + ";/nowhere\n");
    CHECK_OR(2, c->init_cred());
    CHECK_OR(3, c->sec_handle != nullptr && c->tzq_cred != nullptr);
    CHECK_OR(4, get_tzq_cred() == c->tzq_cred);
    // The credential is the host's: a certificate whose subject names the cluster's UUID.
    std::string pem = c->tzq_cred;
    // This shows only that the text is a certificate; whose it is comes from the extracted user
    // and domain below.
    CHECK_OR(5, pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos);
    qlnsat_credential_detials_t* details = nullptr;
    CHECK_OR(6, qlnsAtExtractInfo(c->sec_handle, c->tzq_cred, &details) == 0 && details != nullptr);
    // Name and domain are copied into strings, with null read as empty, because they live inside
    // details and are gone after qlnsAtFree.
    std::string user = details->userinfo->name != nullptr ? details->userinfo->name : "";
    std::string domain =
        details->userinfo->domain.domainname != nullptr ? details->userinfo->domain.domainname : "";
    qlnsAtFree(details);
    CHECK_OR(7, user == kClusterUuid);
    CHECK_OR(8, domain == "tzq_domain");
    // A second call keeps the handle and reads the credential again.
    void* handle = c->sec_handle;
    // Only the handle is compared with the earlier one; the credential is read anew, so its
    // address may change.
    CHECK_OR(9, c->init_cred() && c->sec_handle == handle && c->tzq_cred != nullptr);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HostConfig, InitCredWithoutAHostCredentialKeepsTheEarlierOne) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir home, empty;
  int status = run_in_child([&] {
    qlns::testprofile::use_profiles(p.dir / "p", QLNSAT_LIB_DIR);
    setenv("TZQ_HOME", home.path().c_str(), 1);
    HostConfig* c = configured(home, "kqr_data_dir=" + p.data("hostA") + "\n");
    CHECK_OR(2, c->init_cred());
    // The pointers are remembered, not the text, so the last check can tell an untouched
    // credential from one that was read again.
    qlnsat_credential_t kept = c->tzq_cred;
    void* handle = c->sec_handle;
    // The stored credential is deleted: the next call finds none and keeps what it had.
    char qx[] = "qx";
    // Writable arrays, as is name further down, because the user information takes non-const
    // pointers. They must stay in scope until the delete call returns.
    char dom[] = "tzq_domain";
    qlnsat_userinfo_t user{};
    user.domain.domaintype = qx;
    user.domain.domainname = dom;
    std::string name = kClusterUuid;
    user.name = name.data();
    // Deletes through the handle that init_cred opened, so the entry is gone from the very store
    // the next call searches.
    CHECK_OR(3, qlnsAtDeleteCredentialsFromStore(handle, &user, nullptr) == 0);
    CHECK_OR(4, !c->init_cred());
    CHECK_OR(5, c->tzq_cred == kept && c->sec_handle == handle);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

// ---- Scripts -----------------------------------------------------------------------------

TEST(HostConfigScripts, TheTierQueryIsOneArgumentPerValue) {
  // The doubles stand in for the product's scripts: the variable ANSWER sets what they print, and
  // they record the arguments they were started with, which the parent compares after the child
  // has ended.
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    HostConfig* c = configured(d.dir, "X=1\n");
    // The blanks and the line end around the answer must be trimmed before it is kept.
    setenv("ANSWER", "  cluster-A \n", 1);
    CHECK_OR(2, text_or_null(c->get_local_cluster_name()) == "cluster-A");
    CHECK_OR(3, text_or_null(c->get_local_cluster_address()) == "cluster-A");
    unsetenv("ANSWER");
    // The text has blanks and quotes of its own. It must arrive as one argument, which would fail
    // if a shell split a command line.
    const char* host = c->get_remote_tzqd_hostname("node1 \"node 2\"");
    CHECK_OR(4, host == nullptr);  // no answer: null
    return 0;
  });
  EXPECT_RAN(status);
  std::string perl = "/opt/QLNSfxqh/bin/perl";
  std::string tier = d.home + "/bin/execTierCmd.pl";
  // The record follows the order of the calls: name, address, remote host. The last call is
  // recorded although it gave no answer, so the null came from an empty answer and not from a
  // script that was never started.
  EXPECT_EQ(d.recorded(),
            lines({perl, tier, "--tier-type", "HXC", "--object-type", "cluster", "--action",
                   "query", "--attribute", "ClusterName"}) +
                lines({perl, tier, "--tier-type", "HXC", "--object-type", "cluster", "--action",
                       "query", "--attribute", "ClusterAddress"}) +
                lines({perl, d.home + "/bin/find_remote_tzqd_hostname.pl", "node1 \"node 2\""}));
}

TEST(HostConfigScripts, AnAnswerCountsOnlyFromAScriptThatSucceeded) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    // The tier type contains a blank so that the record can show it still travels as one argument.
    HostConfig* c = configured(d.dir, "TIER_TYPE=other tier\n");
    setenv("ANSWER", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", 1);
    char* uuid = c->get_hostuuid();
    CHECK_OR(2, text_or_null(uuid) == "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // The caller owns the UUID and releases it with delete[].
    delete[] uuid;
    setenv("ANSWER", "not a uuid", 1);
    // A script that succeeds is not enough: text that does not have the form of a UUID is refused.
    CHECK_OR(3, c->get_hostuuid() == nullptr);
    // The answer is valid again and only the exit status is bad, so the null below is due to the
    // status alone.
    setenv("ANSWER", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1);
    setenv("ERRTEXT", "Error 19: Unable to open library", 1);
    setenv("STATUS", "19", 1);
    CHECK_OR(4, c->get_hostuuid() == nullptr);
    // STATUS is still 19, so this script's answer is dropped as well, but the run itself appears
    // in the record.
    CHECK_OR(5, c->get_local_cluster_attr("ClusterName") == nullptr);
    // Another tier type: the address is only what was set.
    return c->get_local_cluster_address() == nullptr ? 0 : 6;
  });
  EXPECT_RAN(status);
  // Three calls give three runs, so neither a UUID nor a failure is cached. The address query adds
  // no run, because the tier type is not "HXC".
  std::string uuid_run = lines({"/opt/QLNSfxqh/bin/hostuuid", "list", "--new"});
  EXPECT_EQ(d.recorded(), uuid_run + uuid_run + uuid_run +
                              lines({"/opt/QLNSfxqh/bin/perl", d.home + "/bin/execTierCmd.pl",
                                     "--tier-type", "other tier", "--object-type", "cluster",
                                     "--action", "query", "--attribute", "ClusterName"}));
}

TEST(HostConfigScripts, AsRootAScriptOthersCanChangeIsNotRun) {
  if (geteuid() != 0) GTEST_SKIP() << "the check applies to root";
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  // Two different faults are set up: the UUID tool is itself writable by its group, while for the
  // tier script it is the directory holding it that others can write to.
  chmod((d.dir / "opt/QLNSfxqh/bin/hostuuid").c_str(), 0775);
  chmod((d.home + "/bin").c_str(), 0777);
  int status = with_doubles(d, [&] {
    HostConfig* c = configured(d.dir, "X=1\n");
    // A valid answer is ready, so a null can only mean that the script was refused.
    setenv("ANSWER", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1);
    CHECK_OR(2, c->get_hostuuid() == nullptr);
    CHECK_OR(3, c->get_local_cluster_name() == nullptr);
    return 0;
  });
  EXPECT_RAN(status);
  // An empty record shows that the refusal came before the start, not after the script had run.
  EXPECT_EQ(d.recorded(), "");
}

TEST(HostConfigScripts, TheDiscoveryRefreshStartsInTheBackground) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  std::string fifo = d.dir / "done";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The double ends by writing to the FIFO, which the test reads: no sleeping.
  write_text(d.dir / "opt/QLNSfxqh/bin/fxqhcmd.pl",
             "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> " + d.record +
                 "; done\necho --- >> " + d.record + "\necho done > " + fifo + "\n",
             0755);
  int status = with_doubles(d, [&] {
    HostConfig* c = configured(d.dir, "X=1\n");
    // The call must return while the script is still running. The script's write to the FIFO waits
    // for a reader, so a call that waited for the script would never reach the read below.
    c->refresh_tzq_discovery();
    std::string got = read_text(fifo);  // blocks until the double has written
    CHECK_OR(2, got == "done\n");
    // Without a context the "--context" pair is left out entirely instead of being passed with an
    // empty value.
    c->refresh_discovery(nullptr);
    got = read_text(fifo);
    return got == "done\n" ? 0 : 3;
  });
  EXPECT_RAN(status);
  std::string script = "/opt/QLNSfxqh/bin/fxqhcmd.pl";
  // The double writes its record before it writes to the FIFO, so both runs are complete and in
  // order here. The script is started directly, without perl as the first argument.
  EXPECT_EQ(d.recorded(),
            lines({script, "--family", "HXC", "--refresh", "--context", "TZQ=on", "--wait"}) +
                lines({script, "--family", "HXC", "--refresh", "--wait"}));
}

}  // namespace
