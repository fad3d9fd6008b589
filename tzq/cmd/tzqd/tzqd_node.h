// For tests that run the daemon program whole: a node is one cluster's host with a tree of its
// own (the TZQ_* directories, the web server's configuration at "/etc/QLNStzq", the managed-host
// scripts at "/opt/QLNSfxqh" as doubles that answer the cluster's name and address, an access
// list, and the host credential's data directory from a test profile of its own authority with
// the cluster's UUID), in a network namespace (loopback only) and a private mount namespace of
// its own. A holder child keeps both namespaces; every program the node runs (the daemon, its
// "-stop", curl) joins them, so several nodes can each have a daemon on 127.0.0.1:2410 at once.
//
// Root is needed. Everything the node started is killed and reaped when it goes, its tree
// removed.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostroot/private_host_root.h"
#include "cluster/process.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace tzqd_test {

// The paths of the build's programs and libraries a node uses.
struct Build {
  std::string tzqd;          // the daemon program
  std::string profile_tool;  // qlns_make_test_profile
  std::string lib_dir;       // the authentication library and its plug-ins
};

// Who a node is.
struct NodeSpec {
  std::string cluster = "clusterA";
  std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::string host = "hostA";
  std::string node = "node1";  // the node name the daemon starts on
  std::string address = "127.0.0.1";  // the cluster's address, as the tier query answers it
};

using cluster_test::Output;
using cluster_test::Process;

class Node {
 public:
  Node(const Build& build, const NodeSpec& spec = NodeSpec{}) : build_(build), spec_(spec) {
    ok_ = make_tree() && start_holder();
  }
  ~Node() {
    if (holder_ > 0) {
      close(holder_pipe_);
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool ok() const { return ok_; }
  const NodeSpec& spec() const { return spec_; }
  std::string file(const std::string& name) const { return dir_ / name; }
  // The profile tool's outside files (ca.pem, client.pem, <host>-cluster.pem ...).
  std::string profile_file(const std::string& name) const { return dir_ / ("p/" + name); }
  std::string lock_dir() const { return dir_ / "t/log/lock"; }
  // The directory of the daemon's binary logs.
  std::string ldf_dir() const { return dir_ / "t/log/ldf"; }

  // Runs the daemon program with the arguments inside the node.
  std::unique_ptr<Process> tzqd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{build_.tzqd};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // A daemon in the foreground that has opened its ports (its first configuration load comes
  // after them), or null when it ended first.
  std::unique_ptr<Process> start_daemon() {
    std::unique_ptr<Process> p = tzqd({"-foreground"});
    if (!p->out->wait_for("Q-16-25-30105")) return nullptr;
    return p;
  }

  // curl's whole answer to a POST of `body` to "/TZQ" over TLS with the cluster's credential
  // (`cert` names another of the profile tool's credentials: "client" for another cluster).
  std::string post(const std::string& body, const std::string& cert = "",
                   const std::vector<std::string>& extra = {}) {
    const std::string name = profile_file(cert.empty() ? spec_.host + "-cluster" : cert);
    return post_as(name + ".pem", name + "-key.pem", body, extra);
  }

  // As post, with the credential of the certificate and key files.
  std::string post_as(const std::string& cert_file, const std::string& key_file, const std::string& body,
                      const std::vector<std::string>& extra = {}) {
    const std::string file = dir_ / "body";
    write_text(file, body);
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "-k", "--cert", cert_file,
                                  "--key", key_file, "--data-binary", "@" + file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:2410/TZQ");
    std::unique_ptr<Process> p = run(argv);
    std::string out = p->out->all();
    p->wait();
    return out;
  }

  // Runs argv (argv[0] a path) inside the node with the node's environment.
  std::unique_ptr<Process> run(const std::vector<std::string>& args) { return spawn(args, true); }

 private:
  std::vector<std::string> environment() const {
    return {"TZQ_LOG=" + (dir_ / "t/log"),
            "TZQ_LDF=" + (dir_ / "t/log"),
            "TZQ_CONF=" + (dir_ / "t/conf"),
            "TZQ_HOME=" + (dir_ / "t/home"),
            "TZQ_DIAG=" + (dir_ / "t/diag"),
            "KQR_USE_LIBPATH=" + build_.lib_dir,
            "KQR_LHC_DIR=" + (dir_ / "p/lhc"),
            "HXCONE_LOCAL_NAME=" + spec_.node,
            "PATH=/usr/bin:/bin"};
  }

  bool make_tree() {
    if (!dir_.ok()) return false;
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"t", "t/log", "t/log/log", "t/log/lock", "t/conf", "t/home", "t/home/bin", "t/diag",
                          "etc", "var", "opt", "opt/QLNSfxqh", "opt/QLNSfxqh/bin", "root", "root/admin",
                          "upper", "work"})
      if (mkdir((dir_ / d).c_str(), 0755) != 0) return false;
    chmod((dir_ / "t/diag").c_str(), 01777);
    // The profile: the host credential of domain "tzq_domain@CONF" for the cluster's UUID.
    std::vector<std::string> argv{build_.profile_tool, dir_ / "p", spec_.host + "@CONF", spec_.uuid};
    std::unique_ptr<Process> tool = spawn(argv, false);
    tool->out->all();
    if (tool->wait() != 0) return false;
    const std::string data = dir_ / ("p/" + spec_.host);
    const std::string principal = spec_.uuid + "@tzq_domain@CONF.qx";
    // The managed-host doubles answer the address query with the address and every other
    // query with the cluster's name.
    const std::string answer = "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = ClusterAddress ] && { printf '%s' '" +
                               spec_.address + "'; exit 0; }; done\nprintf '%s' '" + spec_.cluster + "'\n";
    return symlink(data.c_str(), (dir_ / "var/sec").c_str()) == 0 &&
           write_text(data + "/clusteruuidfile", spec_.uuid + "\n", 0644) &&
           write_text(dir_ / "t/conf/tzq.conf", "kqr_data_dir=" + data + "\n") &&
           write_text(dir_ / "etc/tzq_embedx.conf",
                      "listen_ports 2410\nkqr_home /opt/QLNSat\nvar_dir " + (dir_ / "var") +
                          "\ndocument_root " + (dir_ / "root") + "\n") &&
           write_text(dir_ / "root/admin/.dremxaccess",
                      "root:user\n" + principal + ":user\nclient@tzq_domain@client.qx:user\n") &&
           write_text(dir_ / "opt/QLNSfxqh/bin/perl", answer, 0755) &&
           write_text(dir_ / "opt/QLNSfxqh/bin/fxqhcmd.pl", answer, 0755) &&
           write_text(dir_ / "opt/QLNSfxqh/bin/hostuuid", answer, 0755) &&
           write_text(dir_ / "t/home/bin/execTierCmd.pl", "# run by the perl double\n");
  }

  // argv in a child, inside the node or (for the profile tool, before the namespaces exist)
  // outside it.
  std::unique_ptr<Process> spawn(const std::vector<std::string>& args, bool inside) {
    auto p = std::make_unique<Process>();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return p;
    std::vector<std::string> env = environment();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (inside && !join()) _exit(97);
      std::vector<char*> envp, argv;
      for (std::string& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::vector<std::string> words = args;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(98);
    }
    close(out[1]);
    p->pid = pid;
    p->out = std::make_unique<Output>(out[0]);
    return p;
  }

  // The holder: makes the namespaces, says so on the ready pipe, and lives until its pipe is
  // closed.
  bool start_holder() {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return false;
    holder_ = fork();
    if (holder_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char c = set_up_namespaces() ? 'r' : 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      close(ready[1]);
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    holder_pipe_ = hold[1];
    char c = 0;
    bool ok = read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
    return ok;
  }

  bool set_up_namespaces() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A root directory of the node's own: what the daemon's library keeps in "/" (the host
    // UUID's second copy) stays in the node.
    const std::string hostroot = dir_ / "hostroot";
    if (mkdir(hostroot.c_str(), 0755) != 0 || !pivot_into_private_host_root(hostroot)) return false;
    // "/etc" an overlay whose changes stay in the node's tree, with the server's directory.
    const std::string opts = "lowerdir=/etc,upperdir=" + (dir_ / "upper") + ",workdir=" + (dir_ / "work");
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return false;
    mkdir("/etc/QLNStzq", 0755);
    if (mount((dir_ / "etc").c_str(), "/etc/QLNStzq", nullptr, MS_BIND, nullptr) != 0) return false;
    if (mount((dir_ / "opt").c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) return false;
    // The loopback interface up.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    return up;
  }

  // In a forked child: into the holder's network and mount namespaces.
  bool join() const {
    const std::string base = "/proc/" + std::to_string(holder_) + "/ns/";
    int net = open((base + "net").c_str(), O_RDONLY | O_CLOEXEC);
    int mnt = open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = net >= 0 && mnt >= 0 && setns(net, CLONE_NEWNET) == 0 && setns(mnt, CLONE_NEWNS) == 0 &&
              chdir("/") == 0;
    if (net >= 0) close(net);
    if (mnt >= 0) close(mnt);
    return ok;
  }

  Build build_;
  NodeSpec spec_;
  TempDir dir_;
  pid_t holder_ = -1;
  int holder_pipe_ = -1;
  bool ok_ = false;
};

}  // namespace tzqd_test
