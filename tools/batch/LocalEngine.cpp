// This machine: GNU parallel, JOBS at a time (default: one per core).
#include "Engine.h"
#include "Parallel.h"

namespace batch {
namespace {

class LocalEngine : public Engine {
 public:
  explicit LocalEngine(const Options& options) : jobs_(options.jobs) {}
  bool hasTools(Tool& missing) const override { return hasParallel(missing); }
  std::optional<int> run(const Plan& plan) override {
    std::vector<std::string> options;
    if (!jobs_.empty()) options = {"--jobs", jobs_};
    runWithParallel(plan, options);
    return std::nullopt;
  }

 private:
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
