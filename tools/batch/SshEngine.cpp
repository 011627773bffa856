// Ssh logins: GNU parallel's --sshlogin and --sshloginfile, JOBS at a time
// on each machine. motion-batch-job must be installed there by the same
// path, and ROOT and the videos be reachable by the same paths.
#include "Engine.h"
#include "Parallel.h"

namespace batch {
namespace {

class SshEngine : public Engine {
 public:
  explicit SshEngine(const Options& options) : options_(options.sshOptions) {
    if (!options.jobs.empty()) options_.insert(options_.begin(), {"--jobs", options.jobs});
  }
  bool hasTools(Tool& missing) const override { return hasParallel(missing); }
  std::optional<int> run(const Plan& plan) override {
    runWithParallel(plan, options_);
    return std::nullopt;
  }

 private:
  std::vector<std::string> options_;  // for parallel: --jobs, then the logins
};

bool chosen(const Options& options) { return !options.sshOptions.empty(); }
std::string refusal(Options& options) { return parallelRefusal(options); }
std::unique_ptr<Engine> make(const Options& options) {
  return std::make_unique<SshEngine>(options);
}

}  // namespace

extern const EngineEntry kSshEngine = {"ssh", chosen, refusal, make, nullptr};

}  // namespace batch
