// Daemons a test starts for itself: loopback sshd logins and a one-node
// Slurm cluster with its own munged, each with its configuration in a
// temporary folder of the test's, on free ports of 127.0.0.1, in the
// foreground as the test's children, and ended by their pids. Nothing of
// the machine's own set-up is read or changed. They need root.
#pragma once

#include "support/Child.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Whether something accepts connections on that loopback port.
bool acceptsOnLoopback(int port);
// Waits until ready() holds; false at the deadline.
bool waitUntil(const std::function<bool()>& ready, double seconds);
// The machine's host name, and its first label.
std::string hostName();
std::string shortHostName();

// Daemons as children; stopped in reverse order with SIGTERM to their pids
// (on stop() or at the end), their output kept for the failure messages.
class Daemons {
 public:
  ~Daemons() { stop(); }
  void start(const std::string& name, const std::string& program,
             const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  void stop();
  const std::string& log(const std::string& name) { return logs_[name]; }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> running_;
  std::map<std::string, std::string> logs_;
};

// sshd on a free loopback port, with a host key and one client key made in
// the folder; each in a mount namespace of its own with a fresh /run, which
// holds the privilege separation folder sshd insists on.
class LoopbackSshd {
 public:
  LoopbackSshd(Daemons& daemons, std::string folder)
      : daemons_(daemons), folder_(std::move(folder)) {}
  // The keys, once for every sshd of the folder.
  bool makeKeys() const;
  // Starts sshd number index; the ssh command that logs in to it as root,
  // or empty when it did not come up.
  std::string start(int index) const;

 private:
  Daemons& daemons_;
  std::string folder_;
};

// A one-node cluster: munged with its own key and socket, slurmctld and
// slurmd on free loopback ports, arrays of at most maxArraySize tasks.
class SlurmCluster {
 public:
  SlurmCluster(Daemons& daemons, std::string folder, int maxArraySize)
      : daemons_(daemons), folder_(std::move(folder)), maxArraySize_(maxArraySize) {}
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;
  // Why slurmd cannot start here, or empty: it needs a cgroup file system
  // under /sys/fs/cgroup, which a chroot or a container may lack.
  static std::string unavailable();
  // Starts the three daemons; true once the node is idle.
  bool start() const;
  std::string conf() const { return folder_ + "/slurm.conf"; }
  // The environment entry that points Slurm's commands at this cluster.
  std::string confEnv() const { return "SLURM_CONF=" + conf(); }
  std::vector<std::string> jobsInQueue() const;
  // What the three daemons have logged so far, for a failure message.
  std::string logs() const;

 private:
  void writeConfig() const;
  std::vector<pid_t> ownStepDaemons() const;
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  Daemons& daemons_;
  std::string folder_;
  int maxArraySize_;
};

}  // namespace testing_support
