/*
 * Runs a group of clusters on one machine, one daemon each, inside private PID, mount and network
 * namespaces, and lets a test steer and question them. Constructing a Scenario writes the file
 * tree, forks a holder whose child becomes the namespaces' first process, then joins the clusters
 * by a bridge; ok_ is set once all three steps succeed, otherwise error_ says which failed.
 * Programs inside start through Scenario::spawn, and ClusterNode adds the cluster's network
 * namespace and environment. The simulated programs are steered by files in a cluster's sim
 * directory, while the daemon's state is read from its output or from dumps requested with curl.
 * The destructor kills the daemons before the holder, whose death ends whatever still runs inside.
 */
#include "cluster/scenario.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "hostroot/private_host_root.h"

namespace cluster_test {

namespace {

// The profile tool's arguments, the access lists and CONFIGURATOR_IPS must carry the same word, so
// they take it from here.
const char* const kConfigurator = "CONF";
// Fork and the switch of the PID namespace for children happen under one lock: the switch
// belongs to the forking thread.
std::mutex spawn_mu;

// Escapes quotes and backslashes and nothing else, so the text must hold no control characters:
// a"b becomes "a\"b", but a raw newline would make the JSON invalid.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives a JSON array of strings, so an empty vector becomes [] and stays valid where a list is
// expected.
std::string names(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
  return out + "]";
}

// An empty text counts as a failed copy, so a source file must have content.
bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  const std::string text = read_text(from);
  return !text.empty() && write_text(to, text, mode);
}

// Each mkdir makes one level, so a parent has to stand before its children in the list. A
// directory that already exists is accepted.
bool make_dirs(const std::string& base, std::initializer_list<const char*> dirs) {
  for (const char* d : dirs)
    if (mkdir((base + "/" + d).c_str(), 0755) != 0 && errno != EEXIST) return false;
  return true;
}

// The descriptor keeps the namespace reachable for a later setns; it is -1 when the process is
// gone or may not be looked at.
int open_ns(pid_t pid, const char* ns) {
  return open(("/proc/" + std::to_string(pid) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// The order matters to model_json: the first two clusters become the controller candidates, and
// the dependencies run A:web to B:app to C:db. The addresses share one /24, the prefix length
// make_network assigns.
std::vector<ClusterSpec> three_clusters() {
  return {{"A", "0a1b2c3d-0000-4a00-8a00-00000000000a", "hostA", "a1", "10.77.0.1", {"web"}},
          {"B", "0a1b2c3d-0000-4b00-8b00-00000000000b", "hostB", "b1", "10.77.0.2", {"app"}},
          {"C", "0a1b2c3d-0000-4c00-8c00-00000000000c", "hostC", "c1", "10.77.0.3", {"db"}}};
}

// The members taken from host_members, group_members and virtual_machines are spliced in as raw
// JSON, so they must be valid text without a leading comma. Names and addresses go through quoted.
std::string model_json(const std::vector<ClusterSpec>& clusters, const Settings& settings,
                       const std::string& target) {
  // Stays empty when no cluster bears the target's name.
  std::string address;
  for (const ClusterSpec& c : clusters)
    if (c.name == target) address = c.address;
  std::ostringstream s;
  s << "{\"TargetClusterName\": " << quoted(target) << ", \"TargetClusterAddress\": " << quoted(address)
    << ",\n \"Snapshot\": {\n  \"Clusters\": [";
  for (size_t i = 0; i < clusters.size(); ++i) {
    const ClusterSpec& c = clusters[i];
    s << (i ? ",\n    " : "") << "{\"ClusterUUID\": " << quoted(c.uuid) << ", \"Name\": " << quoted(c.name)
      << ", \"ClusterType\": \"HXC\"";
    if (settings.virtual_addresses) s << ", \"ClusterAddresses\": " << names({c.address});
    s << "}";
  }
  s << "],\n  \"Hosts\": [";
  for (size_t i = 0; i < clusters.size(); ++i) {
    const ClusterSpec& c = clusters[i];
    s << (i ? ",\n    " : "") << "{\"ClusterUUID\": " << quoted(c.uuid) << ", \"NodeName\": " << quoted(c.node)
      << ", \"IPAddresses\": " << names({c.address});
    const auto more = settings.host_members.find(c.name);
    if (more != settings.host_members.end() && !more->second.empty()) s << ", " << more->second;
    s << "}";
  }
  s << "],\n  \"ServiceGroups\": [";
  std::vector<std::string> members;
  // A flag rather than an index decides the comma, because a cluster may have no groups and the
  // list runs over two nested loops.
  bool first = true;
  for (const ClusterSpec& c : clusters) {
    for (const std::string& g : c.groups) {
      s << (first ? "" : ",\n    ") << "{\"GroupName\": " << quoted(g) << ", \"ClusterName\": " << quoted(c.name);
      // Group members are looked up by cluster and group together, as "A:web", since two clusters
      // may have a group of the same name.
      const auto more = settings.group_members.find(c.name + ":" + g);
      if (more != settings.group_members.end() && !more->second.empty()) s << ", " << more->second;
      s << "}";
      first = false;
      members.push_back(c.name + ":" + g);
    }
  }
  // The first entry takes in the groups of all clusters; for three_clusters that is ["A:web",
  // "B:app", "C:db"].
  s << "],\n  \"Tessarines\": [{\"Name\": \"shop\", \"ID\": \"1\", \"ServiceGroupList\": " << names(members);
  if (clusters.size() >= 2) {
    s << ", \"ControllerClusterList\": [{\"Name\": " << quoted(clusters[0].name) << ", \"value\": 1}, {\"Name\": "
      << quoted(clusters[1].name) << ", \"value\": 2}]";
  }
  if (!settings.controller.empty()) s << ", \"ControllerCluster\": " << quoted(settings.controller);
  s << "}";
  // The first entry has ID 1, and the increment comes before the printing, so the settings' own
  // entries count from 2.
  int tessarine_id = 1;
  for (const auto& more : settings.more_tessarines) {
    s << ",\n    {\"Name\": " << quoted(more.first) << ", \"ID\": \"" << ++tessarine_id
      << "\", \"ServiceGroupList\": " << names(more.second);
    if (clusters.size() >= 2) {
      s << ", \"ControllerClusterList\": [{\"Name\": " << quoted(clusters[0].name) << ", \"value\": 1}, {\"Name\": "
        << quoted(clusters[1].name) << ", \"value\": 2}]";
    }
    if (!settings.controller.empty()) s << ", \"ControllerCluster\": " << quoted(settings.controller);
    s << "}";
  }
  s << "],\n  ";
  if (!settings.virtual_machines.empty()) s << "\"VirtualMachines\": " << settings.virtual_machines << ",\n  ";
  s << "\"Dependencies\": [";
  // Each cluster's first group depends on the next cluster's first, with the settings' policy;
  // then the settings' further dependencies.
  bool first_dependency = true;
  // Comparing i + 1 with the size keeps an empty list from wrapping around, as size() - 1 would.
  // Three clusters give two pairs, i = 0 and i = 1; a pair with a groupless cluster is passed
  // over.
  for (size_t i = 0; i + 1 < clusters.size(); ++i) {
    if (clusters[i].groups.empty() || clusters[i + 1].groups.empty()) continue;
    s << (first_dependency ? "" : ",\n    ") << "{\"ParentSG\": "
      << quoted(clusters[i].name + ":" + clusters[i].groups[0])
      << ", \"ChildSG\": " << quoted(clusters[i + 1].name + ":" + clusters[i + 1].groups[0]);
    // The policy index is the pair's position, not the count of dependencies written:
    // dependency_policies[1] belongs to the second and third cluster even when the first pair was
    // skipped. A missing or empty policy leaves the member out.
    if (i < settings.dependency_policies.size() && !settings.dependency_policies[i].empty())
      s << ", \"FaultPolicy\": " << quoted(settings.dependency_policies[i]);
    s << "}";
    first_dependency = false;
  }
  for (const DependencySpec& d : settings.more_dependencies) {
    s << (first_dependency ? "" : ",\n    ") << "{\"ParentSG\": " << quoted(d.parent) << ", \"ChildSG\": "
      << quoted(d.child);
    if (!d.policy.empty()) s << ", \"FaultPolicy\": " << quoted(d.policy);
    s << "}";
    first_dependency = false;
  }
  s << "]}}\n";
  return s.str();
}

// ---- The scenario ---------------------------------------------------------------------------

Scenario::Scenario(const Build& build, std::vector<ClusterSpec> clusters, Settings settings)
    : build_(build), settings_(std::move(settings)) {
  for (ClusterSpec& c : clusters) {
    // order_ keeps the caller's order, on which the choice of controller candidates and the
    // dependency chain rest.
    order_.push_back(c.name);
    const std::string dir = dir_ / c.name;
    // Moving the spec in the same statement works because the object of a call, and with it
    // c.name, is evaluated before the arguments.
    nodes_[c.name].reset(new ClusterNode(this, std::move(c), dir));
  }
  // Each step needs the one before: the holder mounts directories that make_tree made, and
  // make_network runs inside the holder's namespaces. A fuller message already left in error_ is
  // kept, the short word is the fallback.
  if (!dir_.ok()) {
    error_ = "temporary directory";
  } else if (!make_tree()) {
    if (error_.empty()) error_ = "tree";
  } else if (!start_holder()) {
    error_ = "namespaces";
  } else if (!make_network()) {
    if (error_.empty()) error_ = "network";
  } else {
    ok_ = true;
  }
}

Scenario::~Scenario() {
  for (auto& n : nodes_) {
    if (n.second->daemon_) n.second->daemon_->kill_now();
  }
  // The guard matters because kill with 0 or -1 addresses whole sets of processes instead of one.
  if (holder_ > 0) {
    // The root of the namespaces dies with the holder, and with it everything inside.
    kill(holder_, SIGKILL);
    while (waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// An unknown name throws from at(); operator[] of the map would quietly add a null node.
ClusterNode& Scenario::operator[](const std::string& name) { return *nodes_.at(name); }

std::vector<ClusterNode*> Scenario::clusters() {
  std::vector<ClusterNode*> out;
  for (const std::string& n : order_) out.push_back(nodes_[n].get());
  return out;
}

// Starts them one after another and stops at the first that fails, leaving the earlier ones
// running.
bool Scenario::start_all() {
  for (ClusterNode* c : clusters())
    if (!c->start_daemon()) return false;
  return true;
}

bool poll_until(const std::function<bool()>& ready, int limit_s, std::chrono::milliseconds pause) {
  return wait_until(ready, std::chrono::seconds(limit_s), pause);
}

// Returns the name on which the asked daemons agree, or an empty string when the time runs out
// first.
std::string Scenario::wait_for_one_controller(const std::string& tessarine, int limit_s) {
  std::string controller;
  // The daemons answer between their loop turns; a fresh question each half second.
  poll_until(
      [&] {
        std::string agreed;
        bool one = true;
        for (ClusterNode* c : clusters()) {
          // A silenced daemon is frozen and would hold up the round until curl gives up, so it has
          // no vote; neither has one that has ended.
          if (!c->daemon_running() || c->silenced()) continue;
          const std::string named = c->controller_of(tessarine);
          // An empty answer or one that differs from the previous spoils the round. With answers
          // A, A, B, agreed ends as B but one is false, so the round is repeated.
          if (named.empty() || (!agreed.empty() && named != agreed)) one = false;
          agreed = named;
        }
        if (!one || agreed.empty()) return false;
        controller = agreed;
        return true;
      },
      limit_s, std::chrono::milliseconds(500));
  return controller;
}

// Succeeds when the running daemons report exactly `expected` names, none without a controller,
// and the same map throughout. `agreed` may be null and is written on success alone.
bool Scenario::wait_for_one_controller_each(size_t expected, int limit_s,
                                            std::map<std::string, std::string>* agreed) {
  return poll_until(
      [&] {
        // The daemons are asked at once: a round lasts as long as the slowest answer, not
        // their sum (a dump of a large model takes a while under the sanitizers).
        std::vector<ClusterNode*> asked;
        for (ClusterNode* c : clusters())
          if (c->daemon_running() && !c->silenced()) asked.push_back(c);
        // Sized before the threads start, so each writes to its own element and no lock or
        // reallocation comes between them.
        std::vector<std::map<std::string, std::string>> answers(asked.size());
        std::vector<std::thread> askers;
        for (size_t i = 0; i < asked.size(); ++i)
          askers.emplace_back([&, i] { answers[i] = asked[i]->controllers(); });
        // Joined before any answer is looked at, so the early returns below leave no thread
        // behind.
        for (std::thread& t : askers) t.join();
        std::map<std::string, std::string> first;
        bool have_first = false;
        for (std::map<std::string, std::string>& named : answers) {
          if (named.size() != expected) return false;
          for (const auto& n : named)
            if (n.second.empty()) return false;
          if (have_first && named != first) return false;
          first = std::move(named);
          have_first = true;
        }
        // With no daemon to ask there is no agreement, rather than a trivial one.
        if (!have_first) return false;
        if (agreed != nullptr) *agreed = first;
        return true;
      },
      limit_s, std::chrono::milliseconds(200));
}

bool Scenario::make_tree() {
  // Lets processes of other users pass through the directory.
  chmod(dir_.path().c_str(), 0755);
  if (!make_dirs(dir_.path(), {"opt", "opt/QLNSfxqh", "opt/QLNSfxqh/bin", "opt/QLNSfxqh/lib", "upper",
                               "upper/QLNStzq", "upper/netns", "work"}))
    return false;
  const std::string& src = build_.standins;
  const std::string bin = dir_ / "opt/QLNSfxqh/bin/";
  // These land in the tree's opt directory, which start_holder binds over /opt, so inside they are
  // found under /opt/QLNSfxqh/bin.
  for (const char* s : {"perl", "fxqhcmd.pl", "hostuuid", "tzqsim"})
    if (!copy_file(src + "/" + s, bin + s, 0755)) return false;
  if (!copy_file(src + "/tzqsim.pl", dir_ / "opt/QLNSfxqh/lib/tzqsim.pl", 0644)) return false;

  // One PKI: each cluster's host profile and the credential its tools and product present.
  std::vector<std::string> tool{build_.profile_tool, dir_ / "p"};
  // The tool takes its clusters as pairs of arguments: host@CONF, then the uuid.
  for (const std::string& n : order_) {
    tool.push_back(nodes_[n]->spec_.host + "@" + kConfigurator);
    tool.push_back(nodes_[n]->spec_.uuid);
  }
  // Runs outside the namespaces, which do not exist yet at this step, and with an empty
  // environment.
  std::unique_ptr<Process> made = spawn(tool, {}, false);
  const std::string said = made->out->all();
  if (made->wait() != 0) {
    error_ = "profile: " + said;
    return false;
  }
  std::string acl = "root:user\n";
  // One list is built from all the clusters and written into each one's directory, so every
  // daemon's list names the credentials of its peers as well as its own.
  for (const std::string& n : order_)
    acl += nodes_[n]->spec_.uuid + "@tzq_domain@" + kConfigurator + ".qx:user\n";

  // Taken in order_ so that the models of the clusters differ in their target alone.
  std::vector<ClusterSpec> specs;
  for (const std::string& n : order_) specs.push_back(nodes_[n]->spec_);
  for (const std::string& n : order_) {
    ClusterNode& c = *nodes_[n];
    const ClusterSpec& s = c.spec_;
    const std::string d = c.dir_;
    // Unlike make_dirs, this mkdir refuses an existing directory, so two clusters with the same
    // name fail here instead of sharing one.
    if (mkdir(d.c_str(), 0755) != 0 ||
        !make_dirs(d, {"etc", "home", "home/bin", "home/web", "home/web/admin", "hxc", "hxc/bin", "log",
                       "log/log", "log/lock", "diag", "var", "sim", "sim/state", "sim/record", "sim/control",
                       "sim/answer", "sim/tmp", "sim/machines", "upper"}) ||
        !make_dirs(dir_.path(), {("upper/netns/" + n).c_str()}))
      return false;
    // The umask would trim a mode given to mkdir, so the world-writable, sticky mode is set by a
    // separate chmod.
    chmod((d + "/diag").c_str(), 01777);
    const std::string data = dir_ / ("p/" + s.host);
    const std::string cert = dir_ / ("p/" + s.host + "-cluster");
    std::string conf = "kqr_data_dir=" + data + "\nCONFIGURATOR_IPS=" + kConfigurator +
                       "\nTIER_TYPE=HXC\nHB_INTERVAL=" + std::to_string(settings_.hb_interval) +
                       "\nCONTROLLER_HB_RETRY_INTERVAL=" + std::to_string(settings_.hb_retry_interval) +
                       "\nCONTROLLER_HB_RETRY_LIMIT=" + std::to_string(settings_.hb_retry_limit) +
                       "\nCONTROLLER_NOTIFICATION_RETRY_INTERVAL=" + std::to_string(settings_.notify_retry_interval) +
                       "\nTASK_TIMEOUT=" + std::to_string(settings_.task_timeout) + "\n";
    // Both ping lines are left out when no intervals are given.
    if (!settings_.ping_retry_intervals.empty())
      conf += "PING_RETRY_INTERVALS=" + settings_.ping_retry_intervals + "\nPING_RETRY_FREQUENCY=1\n";
    std::string groups, sim_conf = "name=" + s.name + "\naddress=" + s.address + "\nuuid=" + s.uuid +
                                   "\ncert=" + cert + ".pem\nkey=" + cert + "-key.pem\n";
    for (const std::string& g : s.groups) {
      groups += g + "\n";
      // Every group starts with this text in its state file; group_state returns it without the
      // newline, as "1 0".
      if (!write_text(d + "/sim/state/" + g, "1 0\n")) return false;
    }
    const std::string home_bin = d + "/home/bin/";
    // "ip netns exec" binds the entries of /etc/netns/<name> over those of the same name in /etc,
    // and upper is the upper layer of that /etc. The link therefore makes /etc/QLNStzq the
    // cluster's own etc directory for its processes, though the path is the same for all; the
    // empty upper/QLNStzq is the mount point it needs.
    if (symlink((d + "/etc").c_str(), (dir_ / ("upper/netns/" + n + "/QLNStzq")).c_str()) != 0 ||
        symlink(data.c_str(), (d + "/var/sec").c_str()) != 0 ||
        !write_text(data + "/clusteruuidfile", s.uuid + "\n", 0644) || !write_text(d + "/etc/tzq.conf", conf) ||
        !write_text(d + "/etc/tzqmain.json", model_json(specs, settings_, s.name)) ||
        !write_text(d + "/etc/tzq_embedx.conf", "listen_ports 2410\nkqr_home /opt/QLNSat\nvar_dir " + d +
                                                    "/var\ndocument_root " + d + "/home/web\n") ||
        !write_text(d + "/home/web/admin/.dremxaccess", acl, 0400) || !write_text(d + "/sim/conf", sim_conf) ||
        !write_text(d + "/sim/groups", groups) ||
        !copy_file(src + "/execTierCmd.pl", home_bin + "execTierCmd.pl", 0755) ||
        !copy_file(src + "/xugrp", d + "/hxc/bin/xugrp", 0755) ||
        !copy_file(src + "/recorder", d + "/hxc/bin/xulog", 0755))
      return false;
    // One program is installed under several names; recorded() then looks for a file per program
    // name.
    for (const char* r : {"CmdExec.pl", "tzqdr.pl", "tzq_show_sla.pl", "tzqaction.pl"})
      if (!copy_file(src + "/recorder", home_bin + r, 0755)) return false;
  }
  return true;
}

// The holder makes the namespaces and forks their root, the first process of the new PID
// namespace; each dies with its parent, the root's death ends every process inside.
bool Scenario::start_holder() {
  // Carries the root's process id back to the test. The holder is a process of its own because
  // unshare would otherwise move the test itself into the new network and mount namespaces.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  // Taken before the fork, for the child to compare with its parent later.
  const pid_t test = getpid();
  const std::string upper = dir_ / "upper", work = dir_ / "work", opt = dir_ / "opt";
  const std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  const std::string hostroot = dir_ / "hostroot";
  if (mkdir(hostroot.c_str(), 0755) != 0) return false;
  // Should the test die, the holder hears SIGTERM: it ends the root (and so everything inside)
  // and has the tree removed. The words are made before the fork.
  std::string rm = "/bin/rm", rm_flags = "-rf", tree = dir_.path();
  // If another thread held the allocator's lock at the fork, allocating in the child could hang,
  // so nothing is left to build there.
  char* rm_argv[] = {rm.data(), rm_flags.data(), tree.data(), nullptr};
  char* no_env[] = {nullptr};
  holder_ = fork();
  if (holder_ == 0) {
    close(ready[0]);
    struct sigaction term {};
    term.sa_handler = [](int) {};  // no SA_RESTART: the wait below returns with EINTR
    sigaction(SIGTERM, &term, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A test that died between the fork and the prctl sends no signal any more; the changed parent
    // id shows that case.
    if (getppid() != test) _exit(1);
    int status = -1;
    int inner[2];
    // unshare puts later children, not the caller, into the new PID namespace, which is why a
    // second fork follows.
    if (pipe2(inner, O_CLOEXEC) != 0 || unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      pid_t none = -1;
      (void)!write(ready[1], &none, sizeof none);
      _exit(1);
    }
    // The holder stays in the test's PID namespace, so the number it gets here is valid for the
    // test too and can be used in /proc/<pid>/ns. The child sees itself as process 1.
    pid_t root = fork();
    if (root == 0) {
      close(inner[0]);
      // Its parent is outside the namespace (getppid gives 0), and waits for it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // 'x' means failure and stands unless the whole chain of mounts succeeds. Mount propagation
      // is made private first, so that the later mounts do not spread to the machine. The fresh
      // /run gives the network namespace names that ip keeps there a place of their own.
      char c = 'x';
      // A "/proc" of the namespace's own: what runs inside finds itself there by the
      // process id it has (the leak checker of a sanitized build reads its threads so).
      // A root directory of the namespace's own, so that the files the daemons' library keeps
      // in "/" (the host UUID's second copy) are the scenario's, never the machine's.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          pivot_into_private_host_root(hostroot) &&
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
          mount("overlay", "/etc", "overlay", 0, overlay.c_str()) == 0 &&
          mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
          mount(opt.c_str(), "/opt", nullptr, MS_BIND, nullptr) == 0)
        c = 'r';
      (void)!write(inner[1], &c, 1);
      close(inner[1]);
      // The reaper of the namespace's orphans: SIGCHLD is taken only inside sigsuspend, so none
      // is lost between a round of reaping and the wait for the next.
      struct sigaction sa {};
      // The handler does nothing but must exist: SIGCHLD is discarded by default and would not end
      // the sigsuspend.
      sa.sa_handler = [](int) {};
      sigaction(SIGCHLD, &sa, nullptr);
      sigset_t block, wait_mask;
      sigemptyset(&block);
      sigaddset(&block, SIGCHLD);
      sigprocmask(SIG_BLOCK, &block, &wait_mask);
      // The mask comes from the one in force before, which might already have blocked SIGCHLD;
      // then sigsuspend would never wake.
      sigdelset(&wait_mask, SIGCHLD);
      for (;;) {
        // Several children that end close together may raise one signal, so the loop reaps until
        // none is left to take.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        sigsuspend(&wait_mask);
      }
    }
    // With the holder's copy closed, a root that dies before it reports gives end of file instead
    // of an endless read.
    close(inner[1]);
    char c = 'x';
    // A root whose mounts failed is still alive in its loop. Setting -1 skips the wait below, the
    // holder exits, and the root's death signal ends it.
    if (root < 0 || read(inner[0], &c, 1) != 1 || c != 'r') root = -1;
    (void)!write(ready[1], &root, sizeof root);
    close(ready[1]);
    // In normal use the holder sleeps here until it is killed or the root ends. EINTR comes from
    // the SIGTERM sent at the test's death.
    if (root > 0 && waitpid(root, &status, 0) < 0 && errno == EINTR) {
      kill(root, SIGKILL);
      // The root is reaped before rm starts, so no process inside still writes into the tree while
      // it is removed.
      waitpid(root, &status, 0);
      execve(rm_argv[0], rm_argv, no_env);
    }
    _exit(0);
  }
  // Leaves the holder's side as the writing end, so that the read below returns if the holder dies
  // without an answer.
  close(ready[1]);
  pid_t root = -1;
  bool ok = holder_ > 0 && read(ready[0], &root, sizeof root) == sizeof root && root > 0;
  close(ready[0]);
  root_ = root;
  return ok;
}

bool Scenario::make_network() {
  // The bridge, then per cluster its namespace, veth and addresses (names and addresses as
  // arguments, never as script text).
  std::vector<std::string> argv{"/bin/sh", "-ec",
                                "ip link set lo up\n"
                                "ip link add br0 type bridge\n"
                                "ip link set br0 up\n"
                                "while [ $# -gt 0 ]; do\n"
                                "  ip netns add \"$1\"\n"
                                "  ip link add \"v$1\" type veth peer name eth0 netns \"$1\"\n"
                                "  ip link set \"v$1\" master br0 up\n"
                                "  ip -n \"$1\" addr add \"$2/24\" dev eth0\n"
                                "  ip -n \"$1\" link set eth0 up\n"
                                "  ip -n \"$1\" link set lo up\n"
                                "  shift 2\n"
                                "done\n",
                                "sh"};
  for (const std::string& n : order_) {
    argv.push_back(n);
    argv.push_back(nodes_[n]->spec_.address);
  }
  std::unique_ptr<Process> p = run_outside(argv);
  const std::string said = p->out->all();
  // The script runs with -e, so the first failing command ends it with a nonzero status and its
  // message is in the output.
  if (p->wait() != 0) {
    error_ = "network: " + said;
    return false;
  }
  return true;
}

// Outside the clusters' network namespaces, yet inside the scenario's own, where the bridge is. An
// empty environment is replaced by a plain PATH.
std::unique_ptr<Process> Scenario::run_outside(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) {
  std::vector<std::string> e = env;
  if (e.empty()) e = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return spawn(argv, e, true);
}

// Starts a program with stdout and stderr joined in one Output, either on the machine or in the
// namespaces of root_. The death signal is tied to the thread that forks, so a thread that calls
// this must outlive the process it starts.
std::unique_ptr<Process> Scenario::spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         bool inside, bool terminal) {
  auto p = std::make_unique<Process>();
  int out[2];
  if (terminal) {
    // The master side is read as the output and written as the input; the child makes the
    // other side its controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return p;
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
      if (slave >= 0) close(slave);
      close(master);
      return p;
    }
    // Raw mode turns off echo and output translation: what the test types does not come back in
    // the output, and a newline stays one byte. Line mode is then restored, since the end-of-input
    // character has no effect without it.
    cfmakeraw(&raw);
    raw.c_lflag |= ICANON;  // lines, and ^D for the end of input
    raw.c_cc[VEOF] = 4;
    tcsetattr(slave, TCSANOW, &raw);
    // A second descriptor for the master, as out[0] is handed to the Output while this one is
    // written to.
    p->terminal = fcntl(master, F_DUPFD_CLOEXEC, 0);
    out[0] = master;
    out[1] = slave;
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    return p;
  }
  int pid_ns = -1, net = -1, mnt = -1, own = -1;
  if (inside) {
    // Opened before the fork, while /proc is still the machine's and root_ is a valid number in
    // it. `own` is the way back for the forking thread.
    pid_ns = open_ns(root_, "pid");
    net = open_ns(root_, "net");
    mnt = open_ns(root_, "mnt");
    own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  }
  // execve wants writable char pointers. They point into these copies, which must not change once
  // the pointers are taken, and are built before the fork so the child allocates nothing.
  std::vector<std::string> envs = env, words = args;
  std::vector<char*> envp, argv;
  for (std::string& v : envs) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t test = getpid();
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(spawn_mu);
    const bool switched = inside && pid_ns >= 0 && own >= 0 && setns(pid_ns, CLONE_NEWPID) == 0;
    // When the switch fails nothing is forked and pid stays -1, so a program meant for the
    // namespaces never runs on the machine.
    if (!inside || switched) pid = fork();
    // Parent and child both run this line. It restores the parent; in the child the kernel refuses
    // it, because a process may not go back to an ancestor PID namespace, so the child's own
    // children stay inside.
    if (switched) setns(own, CLONE_NEWPID);
    if (pid == 0) {
      // Inside, the parent is beyond the namespace and getppid gives 0.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Any other parent means the test died before the death signal was set. The exit codes tell
      // the failures apart: 96 for this, 95 for the terminal, 97 for the namespaces, 98 for
      // execve.
      if (getppid() != test && getppid() != 0) _exit(96);
      // setsid comes first, as only a session leader without a terminal can take one as its
      // controlling terminal. Without a terminal the child keeps the test's standard input.
      if (terminal && (setsid() < 0 || ioctl(out[1], TIOCSCTTY, 0) != 0 || dup2(out[1], 0) < 0)) _exit(95);
      // dup2 yields descriptors without close-on-exec; the originals close themselves at the
      // execve.
      dup2(out[1], 1);
      dup2(out[1], 2);
      // Joined in the child so the test stays where it is. Entering the mount namespace changes
      // what "/" means, and chdir settles the working directory.
      if (inside && (setns(net, CLONE_NEWNET) != 0 || setns(mnt, CLONE_NEWNS) != 0 || chdir("/") != 0)) _exit(97);
      // No PATH search takes place, so the first word must be a path.
      execve(argv[0], argv.data(), envp.data());
      _exit(98);
    }
  }
  for (int fd : {pid_ns, net, mnt, own})
    if (fd >= 0) close(fd);
  // While the parent held this end, reading the output would never reach its end.
  close(out[1]);
  p->pid = pid;
  p->out = std::make_unique<Output>(out[0]);
  return p;
}

std::string Scenario::logs() {
  std::string all;
  for (ClusterNode* n : clusters()) all += "===== " + n->name() + "\n" + n->log();
  return all;
}

void Scenario::end_now() {
  // The holder is not reaped here; the destructor still waits for it.
  if (holder_ > 0) kill(holder_, SIGKILL);
}

bool Scenario::cut(ClusterNode& c, const std::vector<std::string>& peers) {
  // Naming the table first creates it if it is missing, so the delete that follows cannot fail.
  // nft applies the file as one transaction, so a new cut replaces the former one, and an empty
  // list of peers just lifts it.
  std::string rules = "table inet tzqcut\ndelete table inet tzqcut\n";
  if (!peers.empty()) {
    std::string set;
    for (const std::string& a : peers) set += (set.empty() ? "" : ", ") + a;
    rules += "table inet tzqcut {\n chain in { type filter hook input priority 0; policy accept; ip saddr { " + set +
             " } drop; }\n chain out { type filter hook output priority 0; policy accept; ip daddr { " + set +
             " } drop; }\n}\n";
  }
  const std::string file = c.file("sim/tmp/cut.nft");
  if (!write_text(file, rules)) return false;
  std::unique_ptr<Process> p = c.run({"/usr/sbin/nft", "-f", file});
  p->out->all();
  return p->wait() == 0;
}

// Splits the clusters into `side` and the rest. With {"A"} of three, A drops B and C, while B and
// C each drop A and still reach one another.
bool Scenario::partition(const std::vector<std::string>& side) {
  auto in_side = [&](const std::string& n) {
    for (const std::string& s : side)
      if (s == n) return true;
    return false;
  };
  bool ok = true;
  for (ClusterNode* c : clusters()) {
    std::vector<std::string> peers;
    for (ClusterNode* o : clusters())
      if (in_side(o->name()) != in_side(c->name())) peers.push_back(o->spec().address);
    // cut stands before ok so that it runs for the remaining clusters even after one has failed.
    ok = cut(*c, peers) && ok;
  }
  return ok;
}

bool Scenario::heal() {
  bool ok = true;
  for (ClusterNode* c : clusters()) ok = cut(*c, {}) && ok;
  return ok;
}

// ---- One cluster ------------------------------------------------------------------------------

std::vector<std::string> ClusterNode::environment() const {
  const std::string root = scenario_->dir_.path();
  std::vector<std::string> env{"TZQ_LOG=" + file("log"),
          "TZQ_LDF=" + file("log"),
          "TZQ_CONF=/etc/QLNStzq",
          "TZQ_HOME=" + file("home"),
          "TZQ_DIAG=" + file("diag"),
          "HXC_HOME=" + file("hxc"),
          "HXCONE_LOCAL_NAME=" + spec_.node,
          "KQR_USE_LIBPATH=" + scenario_->build_.lib_dir,
          "KQR_LHC_DIR=" + root + "/p/lhc",
          "TZQSIM_DIR=" + file("sim"),
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const auto tags = scenario_->settings_.debug_log_tags.find(spec_.name);
  if (tags != scenario_->settings_.debug_log_tags.end() && !tags->second.empty())
    env.push_back("TZQ_DEBUG_LOG_TAGS=" + tags->second);
  return env;
}

// ip replaces itself with the command, so the Process holds the command's own process id; silence
// and resume depend on that.
std::unique_ptr<Process> ClusterNode::run(const std::vector<std::string>& argv) {
  std::vector<std::string> words{"/usr/sbin/ip", "netns", "exec", spec_.name};
  words.insert(words.end(), argv.begin(), argv.end());
  return scenario_->spawn(words, environment(), true);
}

// Carries the environment in its words through "env -i", for a starter that does not go through
// spawn and has an environment of its own.
std::vector<std::string> ClusterNode::daemon_command() const {
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", spec_.name, "/usr/bin/env", "-i"};
  for (const std::string& e : environment()) argv.push_back(e);
  argv.push_back(scenario_->build_.tzqd);
  argv.push_back("-foreground");
  return argv;
}

// Leaves the daemon's start and stop commands as files, one word per line, so no word may hold a
// newline. The tier's file named after vmid points to this cluster's sim directory.
bool ClusterNode::run_in_machine(const ClusterNode& tier, const std::string& vmid) const {
  const std::string pid_file = file("sim/daemon.pid");
  // setsid -f forks, so the starter does not learn the daemon's process id. The shell writes its
  // own to the file, its $0, and then execs; the number stays the same through ip and env down to
  // the daemon, and the stop command reads it back.
  std::vector<std::string> start{"/usr/bin/setsid", "-f", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file};
  for (const std::string& w : daemon_command()) start.push_back(w);
  std::string lines;
  for (const std::string& w : start) lines += w + "\n";
  return write_text(tier.file("sim/machines/" + vmid), file("sim") + "\n") && write_text(file("sim/daemon"), lines) &&
         write_text(file("sim/daemon-stop"), "/bin/sh\n-c\nkill \"$(cat \"$0\")\"\n" + pid_file + "\n");
}

std::unique_ptr<Process> ClusterNode::run_on_terminal(const std::vector<std::string>& argv) {
  std::vector<std::string> words{"/usr/sbin/ip", "netns", "exec", spec_.name};
  words.insert(words.end(), argv.begin(), argv.end());
  return scenario_->spawn(words, environment(), true, true);
}

bool ClusterNode::start_daemon() {
  if (daemon_running()) return true;
  // The earlier process is set aside with its output, and log() begins anew. Positions taken in
  // the old log do not hold for the new one.
  if (daemon_) ended_.push_back(std::move(daemon_));
  daemon_ = run({scenario_->build_.tzqd, "-foreground"});
  // The start counts as done when this message shows up in the output, not when the process
  // exists.
  return daemon_->pid > 0 && daemon_->out->wait_for("Q-16-25-30105");
}

void ClusterNode::stop_daemon() {
  if (!daemon_) return;
  // Undoes a SIGSTOP from silence() first. daemon_ itself is kept, so the log can still be read
  // after the stop.
  kill(daemon_->pid, SIGCONT);
  daemon_->kill_now();
  silenced_ = false;
}

// A stopped process keeps its connections and its listening port, so peers meet silence rather
// than a refused connection. The flag stays false when there was no daemon to stop.
bool ClusterNode::silence() { return silenced_ = daemon_running() && kill(daemon_->pid, SIGSTOP) == 0; }

bool ClusterNode::resume() {
  silenced_ = false;
  return daemon_running() && kill(daemon_->pid, SIGCONT) == 0;
}

bool ClusterNode::daemon_running() const { return daemon_ && daemon_->running(); }

pid_t ClusterNode::daemon_pid() const { return daemon_ ? daemon_->pid : -1; }

std::string ClusterNode::log() { return daemon_ ? daemon_->out->so_far() : ""; }

size_t ClusterNode::log_size() { return daemon_ ? daemon_->out->size() : 0; }

size_t ClusterNode::wait_log(const std::string& text, size_t from, int limit_s) {
  return daemon_ ? daemon_->out->wait_from(text, from, limit_s) : std::string::npos;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The text must not be empty, since the
// search moves on by its length.
size_t ClusterNode::count_log(const std::string& text, size_t from) {
  const std::string all = log();
  size_t n = 0;
  for (size_t at = all.find(text, from); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

std::chrono::steady_clock::time_point ClusterNode::log_time(size_t pos) {
  return daemon_ ? daemon_->out->time_at(pos) : std::chrono::steady_clock::now();
}

namespace {

// The time stamp that opens the line holding `pos` ("2026-12-27 10:11:12 ..."), in seconds; -1
// when the line has none.
long long line_stamp(const std::string& log, size_t pos) {
  if (pos >= log.size()) return -1;
  // Searching from pos - 1 makes a position on a newline belong to the line it ends; position 0 is
  // kept apart because 0 - 1 would wrap around.
  const size_t newline = pos == 0 ? std::string::npos : log.rfind('\n', pos - 1);
  const size_t begin = newline == std::string::npos ? 0 : newline + 1;
  struct tm tm {};
  if (sscanf(log.c_str() + begin, "%4d-%2d-%2d %2d:%2d:%2d ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec) != 6)
    return -1;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
  // reads the stamp as UTC, without any zone or daylight rule; the callers use differences alone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

bool ClusterNode::log_apart(size_t from, size_t to, double seconds) {
  // The times of reading come first. They can be too close when the test was slow and read both
  // lines at once, so the daemon's own stamps are tried next.
  if (std::chrono::duration<double>(log_time(to) - log_time(from)).count() >= seconds) return true;
  const std::string all = log();
  const long long a = line_stamp(all, from), b = line_stamp(all, to);
  // Stamps are cut to whole seconds, so their difference can fall short by almost one: lines
  // written at 0.0 and 2.9 differ by 2. With seconds = 3 that passes, as 2 >= 3 - 1.
  return a >= 0 && b >= 0 && static_cast<double>(b - a) >= seconds - 1.0;
}

long long ClusterNode::log_stamp_gap(size_t from, size_t to) {
  const std::string all = log();
  const long long a = line_stamp(all, from), b = line_stamp(all, to);
  return a >= 0 && b >= 0 ? b - a : -1;
}

std::string ClusterNode::log_gap(size_t from, size_t to) {
  const std::string all = log();
  const long long a = line_stamp(all, from), b = line_stamp(all, to);
  return "read " + std::to_string(std::chrono::duration<double>(log_time(to) - log_time(from)).count()) +
         " s apart, stamped " + (a >= 0 && b >= 0 ? std::to_string(b - a) + " s apart" : "without times");
}

bool ClusterNode::enable_debug(const std::vector<std::string>& tags) {
  std::string names;
  // Tags are put between quotes unescaped, so they must hold neither quotes nor backslashes.
  for (const std::string& t : tags) names += (names.empty() ? "\"" : ",\"") + t + "\"";
  const std::string answer =
      post("{\"OperationType\":\"-addtags\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,\"ObjectNames\":[" +
           names + "]}");
  // post includes the response headers, so " 200 " is found in the status line. The blanks around
  // the colon follow the way the daemon prints its JSON.
  return answer.find(" 200 ") != std::string::npos && answer.find("\"ExitCode\" : 0") != std::string::npos;
}

// Returns an empty string when the dump, the name or the controller is lacking; the waiting
// methods take that as no agreement yet.
std::string ClusterNode::controller_of(const std::string& tessarine) {
  // The dump's "Tessarines" section: the record that holds the name, then its own
  // "ControllerCluster" (the braces of the record bound the search: the controller list holds
  // "Name" members too).
  const std::string dump = post(R"({"OperationType":"-dump","ObjectType":"ObjectCache","CLIOperation":1})");
  size_t at = dump.find("\"Tessarines\"");
  if (at == std::string::npos) return "";
  at = dump.find("\"Name\" : \"" + tessarine + "\"", at);
  if (at == std::string::npos) return "";
  size_t begin = at;
  // Walks back from the name: a closing brace opens a nested record to be passed, and an opening
  // brace at depth 0 is the record's own. begin ends just after it.
  for (int depth = 0; begin > 0; --begin) {
    const char ch = dump[begin - 1];
    if (ch == '}') ++depth;
    if (ch == '{' && depth-- == 0) break;
  }
  // The same walk forward; end stops on the record's closing brace. The cut-out text thus lacks
  // its outer braces, and its own members lie at depth 0.
  size_t end = at;
  for (int depth = 0; end < dump.size(); ++end) {
    if (dump[end] == '{') ++depth;
    if (dump[end] == '}' && depth-- == 0) break;
  }
  const std::string record = dump.substr(begin, end - begin);
  // Only the record's own member: the nested records sit deeper.
  const std::string key = "\"ControllerCluster\" : \"";
  for (size_t c = record.find(key); c != std::string::npos; c = record.find(key, c + 1)) {
    int depth = 0;
    // Counts the braces before the match; anything but 0 means the key belongs to a nested record,
    // and the search goes on.
    for (size_t i = 0; i < c; ++i) depth += record[i] == '{' ? 1 : record[i] == '}' ? -1 : 0;
    if (depth != 0) continue;
    c += key.size();
    const size_t close = record.find('"', c);
    return close == std::string::npos ? "" : record.substr(c, close - c);
  }
  return "";
}

namespace {

// Where the JSON value that opens at `at` ('{' or '[') closes, past its strings; npos when it
// does not.
size_t value_end(const std::string& s, size_t at) {
  // Braces and brackets share one counter, and those within strings are passed over. For {"a":"}"}
  // opened at 0 the result is 9, one past the closing brace.
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < s.size(); ++i) {
    const char ch = s[i];
    if (in_string) {
      // An escaped character is skipped whole, so \" does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '{' || ch == '[') ++depth;
    else if ((ch == '}' || ch == ']') && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// The string member `key` of the record, at its own level (not of a record nested in it).
std::string own_member(const std::string& record, const std::string& key) {
  const std::string k = "\"" + key + "\" : \"";
  // Starts at 1 to step over the record's own opening brace, which would otherwise be passed as a
  // nested value together with everything in it.
  for (size_t at = 1; at < record.size();) {
    const char ch = record[at];
    if (ch == '{' || ch == '[') {
      const size_t end = value_end(record, at);
      if (end == std::string::npos) return "";
      // Jumps over the nested value: in {"L" : [{"Name" : "A"}], "Name" : "shop"} the key Name
      // gives shop, not A.
      at = end;
    } else if (record.compare(at, k.size(), k) == 0) {
      const size_t close = record.find('"', at + k.size());
      return close == std::string::npos ? "" : record.substr(at + k.size(), close - at - k.size());
    } else if (ch == '"') {
      // A string that is not the key (a name or a value): passed whole.
      size_t i = at + 1;
      while (i < record.size() && record[i] != '"') i += record[i] == '\\' ? 2 : 1;
      at = i + 1;
    } else {
      ++at;
    }
  }
  return "";
}

}  // namespace

std::map<std::string, std::string> ClusterNode::controllers() {
  std::map<std::string, std::string> out;
  const std::string dump = post(R"({"OperationType":"-dump","ObjectType":"ObjectCache","CLIOperation":1})");
  const size_t section = dump.find("\"Tessarines\"");
  if (section == std::string::npos) return out;
  const size_t open = dump.find('[', section);
  const size_t close = open == std::string::npos ? std::string::npos : value_end(dump, open);
  if (close == std::string::npos) return out;
  for (size_t at = dump.find('{', open); at != std::string::npos && at < close;) {
    const size_t end = value_end(dump, at);
    if (end == std::string::npos) break;
    const std::string record = dump.substr(at, end - at);
    const std::string name = own_member(record, "Name");
    // A record without a controller is entered with an empty value, so it counts in the map's size
    // and is then seen as undecided.
    if (!name.empty()) out[name] = own_member(record, "ControllerCluster");
    // Going on from the record's end keeps the braces nested within it from being taken for
    // further records.
    at = dump.find('{', end);
  }
  return out;
}

// curl runs in the cluster's network namespace, so this loopback address reaches the cluster's own
// daemon though all use the same port.
std::string ClusterNode::post(const std::string& body) { return post_to("127.0.0.1", body); }

std::string ClusterNode::post_to(const std::string& address, const std::string& body) {
  // Shared by all nodes and threads: wait_for_one_controller_each posts from several threads at
  // once, and each request needs its own body file.
  static std::atomic<unsigned> serial{0};
  const std::string file = this->file("sim/tmp/post." + std::to_string(++serial));
  write_text(file, body);
  const std::string cert = scenario_->dir_ / ("p/" + spec_.host + "-cluster");
  std::unique_ptr<Process> p = run({"/usr/bin/curl", "-sS", "-i", "-k", "--max-time", "30", "--cert", cert + ".pem",
                                    "--key", cert + "-key.pem", "--data-binary", "@" + file,
                                    "https://" + address + ":2410/TZQ"});
  // Holds the headers, the body and, as stderr is joined in, curl's error message when the request
  // fails.
  std::string out = p->out->all();
  p->wait();
  // curl reads the body from this file, so it is removed after the wait.
  unlink(file.c_str());
  return out;
}

bool ClusterNode::reaches(const std::string& address) {
  // curl counts the TCP connections it made: one when the peer took it, none when the cut
  // dropped the packets (the attempt times out) or nothing listens. What follows the connect
  // (the handshake, an answer however slow) does not count.
  std::unique_ptr<Process> p = run({"/usr/bin/curl", "-s", "-k", "-o", "/dev/null", "-w", "%{num_connects}",
                                    "--connect-timeout", "5", "--max-time", "10",
                                    "https://" + address + ":2410/TZQ"});
  const std::string connects = p->out->all();
  p->wait();
  // The exit status is ignored, because curl may fail after connecting. Empty output means that
  // curl did not report at all.
  return !connects.empty() && connects != "0";
}

bool ClusterNode::sim(const std::vector<std::string>& args) {
  // The program is the same for all clusters; TZQSIM_DIR in the environment set by run() tells it
  // whose directory to use.
  std::vector<std::string> argv{"/opt/QLNSfxqh/bin/tzqsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<Process> p = run(argv);
  p->out->all();
  return p->wait() == 0;
}

bool ClusterNode::fault(const std::string& group) { return sim({"fault", group}); }

bool ClusterNode::set_state(const std::string& group, int state, int new_fault) {
  return sim({"set", group, std::to_string(state), std::to_string(new_fault)});
}

bool ClusterNode::report() { return sim({"report"}); }

bool ClusterNode::fail_command(const std::string& group, const std::string& action, int code,
                               const std::string& text) {
  // The code takes the first line and the text the rest. The file stays in force until
  // clear_failure removes it.
  return write_text(file("sim/control/fail." + group + "." + action), std::to_string(code) + "\n" + text);
}

bool ClusterNode::clear_failure(const std::string& group, const std::string& action) {
  // False when no such failure was set.
  return unlink(file("sim/control/fail." + group + "." + action).c_str()) == 0;
}

bool ClusterNode::hang_command(const std::string& group, const std::string& action) {
  // The file's presence is the signal, so it is empty; release() ends it by removing the file.
  return write_text(file("sim/control/hang." + group + "." + action), "");
}

bool ClusterNode::release(const std::string& group, const std::string& action) {
  return unlink(file("sim/control/hang." + group + "." + action).c_str()) == 0;
}

bool ClusterNode::delay_reports(double seconds) {
  // to_string writes six decimals: 0.5 becomes "0.500000".
  return write_text(file("sim/control/delay"), std::to_string(seconds) + "\n");
}

bool ClusterNode::set_answer(const std::string& script, const std::string& text) {
  return write_text(file("sim/answer/" + script), text);
}

std::string ClusterNode::group_state(const std::string& group) const {
  std::string t = read_text(file("sim/state/" + group));
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

std::string ClusterNode::recorded(const std::string& program) const { return read_text(file("sim/record/" + program)); }

std::string ClusterNode::posted() const { return read_text(file("sim/posted")); }

}  // namespace cluster_test
