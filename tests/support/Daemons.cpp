/*
 * Runs sshd, munged, slurmctld and slurmd as children of the test and returns only when each has
 * shown that it works. A start writes its configuration below the caller's folder, hands the
 * process to the shared Daemons, then polls with waitUntil: sshd by a connection, munged by its
 * socket file, Slurm by what sinfo prints. Keys must exist before an sshd starts, and munged must
 * listen before the Slurm daemons do. Both fixtures hold Daemons by reference, so it has to
 * outlive them.
 */
#include "support/Daemons.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

// Bounds each wait on its own, not the whole: a teardown that waits for several daemons in turn
// can take several times this.
constexpr double kDaemonSeconds = 60;
// The node's memory as the cluster sees it: room for a batch's default
// --mem on each of its two CPUs.
constexpr int kNodeMemoryMb = 4096;
constexpr auto kPoll = std::chrono::milliseconds(50);
// Compared with sinfo's whole output, so the line feed belongs to it. A state with a suffix, such
// as "idle*", does not match.
const char kIdleNode[] = "idle\n";
// Compared with /proc/<pid>/comm, which the kernel cuts to 15 characters; this name has 10 and
// arrives whole.
const char kStepDaemon[] = "slurmstepd";
const char kUnshare[] = "/usr/bin/unshare";
// sshd's fresh /run: a tmpfs in the daemon's own mount namespace, kept only if
// no other namespace shares it (else it is unmounted again at once).
const char kFreshRun[] =
    "mount -t tmpfs tmpfs /run && "
    "{ awk '$5 == \"/run\" { own = 1; for (i = 7; i <= NF && $i != \"-\"; i++) if ($i ~ "
    "/^shared:/) own = 0 }"
    " END { exit !own }' /proc/self/mountinfo ||"
    " { umount /run; echo 'the fresh /run would be shared outside this namespace' >&2; exit 1; }; "
    "} && "
    "mkdir /run/sshd && exec /usr/sbin/sshd -D -e -f ";

// The port is given in host byte order. Port 0 asks bind to choose one, as freeLoopbackPort does.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// unshare makes every mount of the new namespace private; where / is not a
// mount point (a chroot, some containers) it cannot, and the namespace keeps
// the propagation it was given.
const char* mountPropagation() {
  // The probe runs once per process, at the first call; later calls reuse its answer.
  static const bool canBePrivate =
      runProgram(kUnshare, {"--mount", "--propagation", "private", "/bin/true"}).exitStatus == 0;
  return canBePrivate ? "private" : "unchanged";
}

}  // namespace

// Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The socket is
// closed before the return, so nothing reserves the number and the daemon should bind it soon.
int freeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(s);
  return ntohs(address.sin_port);
}

// Makes a full TCP connection and drops it at once, so the daemon sees a client that leaves
// without a word.
bool acceptsOnLoopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

// The condition is tested before the deadline, so ready() runs at least once even with zero
// seconds. A slow ready() is not interrupted and can overrun the limit by its own length.
bool waitUntil(const std::function<bool()>& ready, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string hostName() {
  char name[256] = {};
  // One byte less than the array is offered, so the last zero stays and ends the name even if it
  // was cut.
  gethostname(name, sizeof name - 1);
  return name;
}

std::string shortHostName() {
  const std::string name = hostName();
  // Without a dot find returns npos and the whole name is kept; "node1.lan" gives "node1".
  return name.substr(0, name.find('.'));
}

// Returns as soon as the process is started; waiting until it serves is the caller's part. The
// name is the key of its log, so two daemons under one name would leave only one log.
void Daemons::start(const std::string& name, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  running_.push_back({name, std::make_unique<Child>(program, args, Stdout::File, env)});
}

// Each daemon is signalled and waited for before the next, so slurmd ends before slurmctld and
// both before munged, which they use. The logs are filled only here. Clearing the list makes a
// second call do nothing, which the destructor relies on after an explicit stop.
void Daemons::stop() {
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
    it->second->kill(SIGTERM);
    const Outcome o = it->second->wait(kDaemonSeconds);
    logs_[it->first] = o.out + o.err;
  }
  running_.clear();
}

bool LoopbackSshd::makeKeys() const {
  for (const std::string key : {"host_key", "client_key"}) {
    const std::string path = folder_ + "/" + key;
    if (runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path}).exitStatus != 0) {
      return false;
    }
  }
  // The client's public key serves as the list of accepted keys, so one key pair logs in to each
  // sshd of the folder. The folder must be fresh: copy_file throws if the target exists.
  std::filesystem::copy_file(folder_ + "/client_key.pub", folder_ + "/authorized_keys");
  return true;
}

// The index keeps the files of several sshds apart: 2 gives sshd_config2, sshd2.pid and the daemon
// name "sshd2". The returned command ends with the login, so a caller can append what to run
// there.
std::string LoopbackSshd::start(int index) const {
  const int port = freeLoopbackPort();
  const std::string n = std::to_string(index);
  const std::string config = folder_ + "/sshd_config" + n;
  // StrictModes is off because sshd would otherwise judge authorized_keys by the owner and mode of
  // the folders above it, and those of a temporary folder may not pass.
  writeFile(config, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                        folder_ + "/host_key\nAuthorizedKeysFile " + folder_ +
                        "/authorized_keys\nPidFile " + folder_ + "/sshd" + n + ".pid" +
                        "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
  // unshare executes the shell in its own process and the shell's exec turns into sshd, so the pid
  // that Daemons signals is sshd's. The configuration path joins the shell command unquoted, so
  // the folder's path must hold no blanks or shell characters.
  daemons_.start(
      "sshd" + n, kUnshare,
      {"--mount", "--propagation", mountPropagation(), "/bin/sh", "-c", kFreshRun + config});
  if (!waitUntil([port] { return acceptsOnLoopback(port); }, kDaemonSeconds)) {
    // Ends everything in the shared Daemons, sshds started earlier included.
    daemons_.stop();  // which keeps what each daemon said, for the failure message
    return "";
  }
  return "ssh -p " + std::to_string(port) + " -i " + folder_ +
         "/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
         " -o BatchMode=yes -o LogLevel=ERROR root@127.0.0.1";
}

std::string SlurmCluster::unavailable() {
  const char kMounts[] = "/proc/self/mountinfo";
  const char kCgroups[] = "/sys/fs/cgroup";
  if (!fileExists(kMounts)) return std::string("no ") + kMounts + " to find slurmd's cgroups in";
  for (const std::string& line : splitLines(readFile(kMounts))) {
    std::istringstream in(line);
    const std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                          std::istream_iterator<std::string>()};
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    // Field 4 is the mount point. The optional fields before "-" vary in number, so the file
    // system type is looked up as the field after it. In "30 23 0:26 / /sys/fs/cgroup rw shared:9
    // - cgroup2 cgroup2 rw" that is "cgroup2"; matching by prefix accepts both cgroup versions,
    // and mounts below the folder too.
    if (fields.size() > 4 && separator + 1 < fields.end() && fields[4].rfind(kCgroups, 0) == 0 &&
        separator[1].rfind("cgroup", 0) == 0) {
      return "";
    }
  }
  return std::string("slurmd needs a cgroup file system under ") + kCgroups +
         ", and none is mounted";
}

// On false the daemons started so far keep running, so logs() can still be read; the destructor or
// Daemons ends them.
bool SlurmCluster::start() const {
  if (runProgram("mungekey", {"--create", "--keyfile=" + file("munge.key")}).exitStatus != 0) {
    return false;
  }
  daemons_.start("munged", "/usr/sbin/munged",
                 {"-F", "-f", "--socket=" + file("munge.socket"), "--key-file=" + file("munge.key"),
                  "--pid-file=" + file("munged.pid"), "--log-file=" + file("munged.log"),
                  "--seed-file=" + file("munged.seed")});
  if (!waitUntil([this] { return fileExists(file("munge.socket")); }, kDaemonSeconds)) {
    return false;
  }
  writeConfig();
  // With -D the daemon stays in the foreground. One that forked away would leave Child holding the
  // pid of a process that has already ended.
  daemons_.start("slurmctld", "/usr/sbin/slurmctld", {"-D", "-i", "-f", conf()});
  // slurmd gets the configuration in its environment as well as by -f, because the step daemons it
  // starts inherit that entry and ownStepDaemons finds them by it.
  daemons_.start("slurmd", "/usr/sbin/slurmd", {"-D", "-f", conf()}, {confEnv()});
  return waitUntil(
      [this] {
        // Until slurmctld answers, sinfo prints no state, the comparison fails and the polling
        // goes on.
        return runProgram("sinfo", {"-h", "-o", "%t"}, "", {confEnv()}).out == kIdleNode;
      },
      kDaemonSeconds);
}

void SlurmCluster::writeConfig() const {
  const std::string host = shortHostName();
  std::filesystem::create_directory(file("state"));
  std::filesystem::create_directory(file("spool"));
  // The address in parentheses is the one clients connect to, so the host name need not resolve.
  std::string text = "ClusterName=motionbatch\nSlurmctldHost=" + host + "(127.0.0.1)\n";
  text += "SlurmctldPort=" + std::to_string(freeLoopbackPort()) + "\n";
  text += "SlurmdPort=" + std::to_string(freeLoopbackPort()) + "\n";
  text += "SlurmUser=root\nSlurmdUser=root\nAuthType=auth/munge\nCredType=cred/munge\n";
  text += "AuthInfo=socket=" + file("munge.socket") + "\n";
  for (const auto& [key, name] :
       std::vector<std::pair<std::string, std::string>>{{"StateSaveLocation", "state"},
                                                        {"SlurmdSpoolDir", "spool"},
                                                        {"SlurmctldPidFile", "slurmctld.pid"},
                                                        {"SlurmdPidFile", "slurmd.pid"},
                                                        {"SlurmctldLogFile", "slurmctld.log"},
                                                        {"SlurmdLogFile", "slurmd.log"}}) {
    text += key + "=" + file(name) + "\n";
  }
  // config_overrides makes Slurm believe the CPUs and memory of the NodeName line below, whatever
  // the machine has. ReturnToService=2 lets a node marked down come back once it registers.
  text +=
      "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nMpiDefault=none\n"
      "ReturnToService=2\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
      "JobCompType=jobcomp/none\nJobAcctGatherType=jobacct_gather/none\n"
      "AccountingStorageType=accounting_storage/none\nSlurmdParameters=config_overrides\n"
      "KillWait=2\n";
  text += "MaxArraySize=" + std::to_string(maxArraySize_) + "\n";
  text += "NodeName=" + host +
          " NodeAddr=127.0.0.1 CPUs=2 RealMemory=" + std::to_string(kNodeMemoryMb) +
          " State=UNKNOWN\n";
  text += "PartitionName=batch Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
  writeFile(conf(), text);
}

// Reads the log files themselves, since Daemons::log has nothing until the daemons are stopped.
std::string SlurmCluster::logs() const {
  std::string text;
  for (const std::string name : {"munged.log", "slurmctld.log", "slurmd.log"}) {
    text += "== " + name + "\n" + (fileExists(file(name)) ? readFile(file(name)) : "(none)\n");
  }
  return text;
}

// Every job ended while the cluster still runs, then its daemons, then any
// step daemon slurmd left behind: a step outlives slurmd by design, and one
// whose job was cancelled just before slurmd stopped runs on with no one to
// report to. Those are this cluster's by the configuration they inherited.
SlurmCluster::~SlurmCluster() {
  // Without a configuration start() never reached the Slurm daemons, so there are no jobs to
  // cancel; a munged already running is left to Daemons.
  if (!fileExists(conf())) return;
  for (const std::string& id : jobsInQueue()) runProgram("scancel", {id}, "", {confEnv()});
  waitUntil([this] { return jobsInQueue().empty() && ownStepDaemons().empty(); }, kDaemonSeconds);
  daemons_.stop();
  for (const pid_t pid : ownStepDaemons()) ::kill(pid, SIGKILL);
  // SIGKILL takes effect after kill has returned, hence a second wait. A zombie's environ reads
  // empty, so it no longer counts.
  waitUntil([this] { return ownStepDaemons().empty(); }, kDaemonSeconds);
}

std::vector<pid_t> SlurmCluster::ownStepDaemons() const {
  // environ holds entries that each end in a zero byte. Adding one before the text and on both
  // sides of the entry makes the search match whole entries only: neither "MY_SLURM_CONF=..." nor
  // a longer path with the same beginning is taken for this cluster's.
  const std::string mark = confEnv() + '\0';
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends during the scan leaves these streams unreadable; both strings stay empty
    // and it is skipped.
    std::ifstream comm(entry.path() / "comm"), environ(entry.path() / "environ");
    std::string command,
        variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::getline(comm, command);
    if (command == kStepDaemon && ('\0' + variables).find('\0' + mark) != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::vector<std::string> SlurmCluster::jobsInQueue() const {
  // Only standard output is looked at, so a squeue that fails without printing there reads as an
  // empty queue.
  return splitLines(runProgram("squeue", {"-h", "-o", "%i"}, "", {confEnv()}).out);
}

}  // namespace testing_support
