// Several clusters on one machine, each with its own daemon, for scenario tests over the
// network. A scenario is a private world: a holder process at the root of a PID, network and
// mount namespace of its own (so whatever runs in it dies with the holder, and the holder dies
// with the test), a bridge "br0" in it, and per cluster a named network namespace with a veth
// to the bridge (10.77.0.x) and a loopback, in which the cluster's daemon listens on 2410.
// Programs of a cluster run through `ip netns exec`, which binds the cluster's
// "/etc/netns/<name>/QLNStzq" over "/etc/QLNStzq". "/opt/QLNSfxqh" holds the simulated cluster
// product (testing/cluster/standins): each cluster's groups and states live in files of its
// own directory and are reported to its own daemon with curl and the cluster's credential.
//
// The credentials come from one test PKI: each daemon's host credential is
// "<clusterUUID>@tzq_domain@CONF.qx" ("CONF" the configurator that all three share, so that the
// access list each daemon writes names the others), and each daemon checks that the cluster it
// dials presents the UUID that its model gives that cluster.
//
// Root is needed. Nothing is left behind: namespaces, bridges, filters and processes go with the
// holder, the tree with the scenario (or, when the test is killed, with the holder too).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/process.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace cluster_test {

// The build's programs and files a scenario uses.
struct Build {
  std::string tzqd;          // the daemon program
  std::string profile_tool;  // qlns_make_test_profile
  std::string lib_dir;       // the authentication library and its plug-ins
  std::string standins;      // testing/cluster/standins
};

// One cluster: its name is also its network namespace's name.
struct ClusterSpec {
  std::string name;
  std::string uuid;
  std::string host;     // the host name in its credential's file names
  std::string node;     // HXCONE_LOCAL_NAME and the node of its "Hosts" record
  std::string address;  // 10.77.0.x on its veth
  std::vector<std::string> groups;
};

// A dependency of the model by the groups' full names ("A:web"); "" for no "FaultPolicy".
struct DependencySpec {
  std::string parent;
  std::string child;
  std::string policy;
};

// The daemons' host configuration and the shape of the model.
struct Settings {
  int hb_interval = 2;                 // HB_INTERVAL
  int hb_retry_interval = 2;           // CONTROLLER_HB_RETRY_INTERVAL
  int hb_retry_limit = 2;              // CONTROLLER_HB_RETRY_LIMIT
  int notify_retry_interval = 5;       // CONTROLLER_NOTIFICATION_RETRY_INTERVAL
  int task_timeout = 600;              // TASK_TIMEOUT
  std::string ping_retry_intervals;    // PING_RETRY_INTERVALS ("" for none)
  // Each cluster's "ClusterAddresses" holds its one address (a virtual address); without, the
  // peers learn each other's addresses from pings of the node addresses.
  bool virtual_addresses = true;
  std::string controller;              // "ControllerCluster" of the Tessarine ("" for none)
  // Further Tessarines after "shop", each with its name and members ("B:app"), and with the
  // controller list and controller that "shop" has.
  std::vector<std::pair<std::string, std::vector<std::string>>> more_tessarines;
  // Fault policies and child actions in the model.
  // The "FaultPolicy" of each dependency in the model's order (A:web > B:app, B:app > C:db, ...);
  // "" or a missing entry leaves the dependency without one.
  std::vector<std::string> dependency_policies{"firm"};
  // Further members of a group's record, by "cluster:group", as JSON text
  // ("\"ChildAction\": [\"ChildRecoveryAction\"], \"ChildRecoveryScript\": \"/x/y.sh\"").
  std::map<std::string, std::string> group_members;
  // Dependencies after those between the clusters' first groups.
  std::vector<DependencySpec> more_dependencies;
  // Virtual machines in the model.
  // Further members of a cluster's "Hosts" record, by cluster name, as JSON text
  // ("\"VirtualMachineID\": \"vm1\"" for a one-node cluster that runs in a machine).
  std::map<std::string, std::string> host_members;
  // The model's "VirtualMachines" records as JSON text ("" for none).
  std::string virtual_machines;
  // Debug tags a cluster's daemon writes from its start, each line written out at once
  // (TZQ_DEBUG_LOG_TAGS), by cluster name: for a line whose arrival is timed.
  std::map<std::string, std::string> debug_log_tags;
};

// Asks `ready` again, a short pause between the questions, until it says yes (true) or `limit_s`
// seconds have passed (false): for what shows only when asked (a file the product writes, a
// tool's answer), where no log line can be waited on. The limit only guards against a hang;
// what a test measures never rests on it. A question that costs the daemons a turn (a tool
// run against them) takes a longer `pause`.
bool poll_until(const std::function<bool()>& ready, int limit_s,
                std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// A, B and C with the groups web, app and db, addresses 10.77.0.1 to 10.77.0.3.
std::vector<ClusterSpec> three_clusters();

// The model every daemon is given, as its "tzqmain.json" with `target` as "TargetClusterName":
// the clusters with their nodes, the Tessarine "shop" of all their groups with the controller
// list "A"=1, "B"=2 (the first two clusters), and the dependencies A:web > B:app and B:app > C:db
// with the settings' policies (by default the first firm, the second without one).
std::string model_json(const std::vector<ClusterSpec>& clusters, const Settings& settings,
                       const std::string& target);

class Scenario;

// One cluster of a scenario: its daemon, its simulated product and its part of the network.
class ClusterNode {
 public:
  const ClusterSpec& spec() const { return spec_; }
  const std::string& name() const { return spec_.name; }
  // A file of the cluster's tree ("etc/tzq.conf", "sim/posted", ...).
  std::string file(const std::string& rel) const { return dir_ + "/" + rel; }

  // Starts the daemon in the foreground (its log is its output) and waits until it has opened
  // its port; false when it ended first. A daemon already running is kept.
  bool start_daemon();
  // The daemon ends at once (killed and reaped): a crash or a power cut, as the peers see it.
  void stop_daemon();
  // Stops and resumes the daemon's process: it stays, silent, and holds its port.
  bool silence();
  bool resume();
  bool daemon_running() const;
  bool silenced() const { return silenced_; }
  pid_t daemon_pid() const;

  // The log of the daemon's latest start ("" before the first).
  std::string log();
  size_t log_size();
  // Where `text` appears in the latest daemon's log at or after `from`, once it has; npos when
  // the daemon ended or `limit_s` passed first.
  size_t wait_log(const std::string& text, size_t from = 0, int limit_s = 120);
  // How often the text is in the latest log at or after `from`.
  size_t count_log(const std::string& text, size_t from = 0);
  // When the latest log's byte at `pos` arrived.
  std::chrono::steady_clock::time_point log_time(size_t pos);
  // Whether the latest log's lines at `from` and `to` were written at least `seconds` apart, as
  // far as the test can tell: by when the test read them (a line read late, as on a loaded
  // machine, makes the gap look shorter) or else by the time stamps the daemon wrote on them,
  // which count whole seconds and so may show one second less. Neither way makes a gap look
  // longer than it was by more than that second.
  bool log_apart(size_t from, size_t to, double seconds);
  // The gap as both ways tell it, for a failure's message.
  std::string log_gap(size_t from, size_t to);
  // Whole seconds between the daemon's own stamps of the two lines (wall clock), or -1 when
  // either has none. Unlike the reading times, not moved by how the log reaches the harness.
  long long log_stamp_gap(size_t from, size_t to);

  // Switches the daemon's debug tags on ("DBG_MSG" shows each heartbeat received).
  bool enable_debug(const std::vector<std::string>& tags);
  // The Tessarine's current controller as the daemon's dump names it ("" for none, or when the
  // daemon did not answer).
  std::string controller_of(const std::string& tessarine);
  // Every Tessarine's current controller by its name, from one dump (a Tessarine without one
  // maps to ""); empty when the daemon did not answer.
  std::map<std::string, std::string> controllers();

  // curl's whole answer (status line and body) to a POST to this cluster's daemon over TLS
  // with the cluster's credential, as a tool of the cluster.
  std::string post(const std::string& body);
  // As a peer: a POST from this cluster's namespace to the daemon at `address` with this
  // cluster's credential.
  std::string post_to(const std::string& address, const std::string& body);

  // Whether a TCP connection from this cluster to port 2410 at `address` is made within five
  // seconds (a cut drops the packets: the attempt times out).
  bool reaches(const std::string& address);

  // The simulated product, as a test drives it.
  bool fault(const std::string& group);  // state 3 with a new fault, reported
  bool set_state(const std::string& group, int state, int new_fault);  // reported
  bool report();                         // every group re-reported in one "-update"
  // The group's next `action` ("online", "offline", "switch", "takeover", "clear") fails with
  // the exit code and error text, until `clear_failure`.
  bool fail_command(const std::string& group, const std::string& action, int code,
                    const std::string& text);
  bool clear_failure(const std::string& group, const std::string& action);
  // The group's `action` waits until `release` (or ten minutes).
  bool hang_command(const std::string& group, const std::string& action);
  bool release(const std::string& group, const std::string& action);
  bool delay_reports(double seconds);
  // What tzqdr.pl or tzq_show_sla.pl prints.
  bool set_answer(const std::string& script, const std::string& text);
  // The group's state and fault as the product holds them ("4 0").
  std::string group_state(const std::string& group) const;
  // The recorded runs of a stand-in (one argument a line, each run ended by "---").
  std::string recorded(const std::string& program) const;
  // Every report the product posted, each followed by a line "=> " and the answer.
  std::string posted() const;

  // The argument vector that runs this cluster's daemon in the foreground inside the cluster
  // (its namespace, "/etc/QLNStzq" and environment), for a program of another cluster to start
  // (the tier stand-in's machine start).
  std::vector<std::string> daemon_command() const;
  // The cluster runs in the virtual machine `vmid`, which the tier script of `tier` starts
  // and stops: the machine's start runs this cluster's daemon (through a pid file), its stop
  // ends that daemon. The machine is off until then.
  bool run_in_machine(const ClusterNode& tier, const std::string& vmid) const;

  // Runs argv inside the cluster (its network namespace and "/etc/QLNStzq") with the daemon's
  // environment.
  std::unique_ptr<Process> run(const std::vector<std::string>& argv);
  // As `run`, on a terminal of its own (standard input, output and error; no echo, lines as a
  // user types them): what the program prints is `out`, what the test types goes through
  // `Process::type`.
  std::unique_ptr<Process> run_on_terminal(const std::vector<std::string>& argv);

 private:
  friend class Scenario;
  ClusterNode(Scenario* s, ClusterSpec spec, std::string dir) : scenario_(s), spec_(std::move(spec)), dir_(std::move(dir)) {}
  std::vector<std::string> environment() const;
  bool sim(const std::vector<std::string>& args);

  Scenario* scenario_;
  ClusterSpec spec_;
  std::string dir_;
  std::unique_ptr<Process> daemon_;
  bool silenced_ = false;
  std::vector<std::unique_ptr<Process>> ended_;  // earlier daemons, kept for their logs
};

class Scenario {
 public:
  explicit Scenario(const Build& build, std::vector<ClusterSpec> clusters = three_clusters(),
                    Settings settings = Settings{});
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // False when the world could not be made; `error()` says which step failed.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const Settings& settings() const { return settings_; }

  ClusterNode& operator[](const std::string& name);
  std::vector<ClusterNode*> clusters();

  // Starts every daemon; false when one did not open its port.
  bool start_all();
  // Every cluster's latest daemon log, each under a line "===== <name>": for failure messages.
  std::string logs();

  // Cuts every cluster of `side` off from every other cluster (both ways, in each cluster's
  // own filter table); heal() lifts every cut.
  bool partition(const std::vector<std::string>& side);
  bool heal();

  // Waits until every running daemon names one and the same controller of the Tessarine; that
  // name, or "" when they did not agree within `limit_s`.
  std::string wait_for_one_controller(const std::string& tessarine, int limit_s = 120);
  // The same for every Tessarine at once (one dump per daemon and question): whether every
  // running daemon named one and the same controller of each of the `expected` Tessarines
  // within `limit_s`, and those names.
  bool wait_for_one_controller_each(size_t expected, int limit_s, std::map<std::string, std::string>* agreed);

  // Runs argv in the scenario's own namespaces (the bridge's), outside every cluster.
  std::unique_ptr<Process> run_outside(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env = {});

  // Interruption.
  // Ends every process inside the namespaces at once, from any thread (a Ctrl-C): what waits on
  // them returns; the destructor still removes the tree.
  void end_now();

 private:
  friend class ClusterNode;
  bool make_tree();
  bool start_holder();
  bool make_network();
  bool cut(ClusterNode& c, const std::vector<std::string>& peers);
  std::unique_ptr<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 bool inside, bool terminal = false);

  Build build_;
  Settings settings_;
  TempDir dir_;
  std::map<std::string, std::unique_ptr<ClusterNode>> nodes_;
  std::vector<std::string> order_;
  pid_t holder_ = -1;  // forked by the test; its child is the root of the namespaces
  pid_t root_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace cluster_test
