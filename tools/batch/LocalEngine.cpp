// This machine: GNU parallel, JOBS at a time (default: one per core).
#include "Engine.h"
#include "Parallel.h"
#include "host/Cpus.h"

#include <algorithm>
#include <cstdlib>

namespace batch {
namespace {

class LocalEngine : public Engine {
 public:
  explicit LocalEngine(const Options& options) : jobs_(options.jobs) {}
  bool hasTools(Tool& missing) const override { return hasParallel(missing); }
  std::optional<int> run(const Plan& plan) override {
    std::vector<std::string> options;
    if (!jobs_.empty()) options = {"--jobs", jobs_};
    Plan shared = plan;
    shared.threadsPerRun = threadsPerRun();
    runWithParallel(shared, options);
    return std::nullopt;
  }

 private:
  // Every run sees every CPU of the machine: each takes the CPUs this batch
  // may use divided by the runs at once (one each by default, a run a CPU);
  // a --jobs in GNU parallel's other forms (50%, +2) leaves each its own.
  int threadsPerRun() const {
    const int cpus = host::usableCpus();
    if (jobs_.empty()) return 1;
    if (jobs_.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int jobs = std::atoi(jobs_.c_str());
    return jobs > 0 ? std::max(1, cpus / jobs) : 0;
  }

  std::string jobs_;
};

bool chosen(const Options&) { return true; }
std::string refusal(Options& options) { return parallelRefusal(options); }
std::unique_ptr<Engine> make(const Options& options) {
  return std::make_unique<LocalEngine>(options);
}

}  // namespace

extern const EngineEntry kLocalEngine = {"local", chosen, refusal, make, nullptr};

}  // namespace batch
