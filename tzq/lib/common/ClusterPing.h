// The periodic job that pings every node address of a peer cluster until one of the cluster's
// daemons answers (its answer sets the cluster's last working address) or the cluster is the
// local one. Named "ClusterPing:" and the cluster's name; at most one per cluster, made by
// `Cluster::add_cluster_ping_task`, which sets its intervals and frequency.
//
// The job borrows its cluster: removing the cluster removes the job in the same step. It is
// due at its first scheduler pass and runs only within the scheduler's passes.
#pragma once

#include "lib/schedtasks/TZQScheduledTask.h"

class Cluster;

class ClusterPing : public TZQScheduledTask {
 public:
  // Keeps a copy of the job name.
  ClusterPing(Cluster* cluster, const char* name);
  ~ClusterPing() override;

  // One due run: the warning of an interval's last run (50500), then the pings.
  void execute() override;
  // True once the cluster has a last working address or is the local cluster.
  bool complete() override;
  const char* obj_name() override { return _obj_name; }
  Cluster* get_cluster() const { return clus; }

 private:
  Cluster* clus;
  char* _obj_name;
};
