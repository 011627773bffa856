// The table of engines. Each engine's file defines its entry; the first
// whose options choose it runs the batch, so the local one, chosen always,
// comes last. A new engine is its file and one line here (docs/HACKING.md).
#include "Engine.h"

// One line an engine.
#define BATCH_ENGINES(X) \
  X(kSlurmEngine)        \
  X(kSshEngine)          \
  X(kLocalEngine)

namespace batch {

#define BATCH_DECLARE(entry) extern const EngineEntry entry;
BATCH_ENGINES(BATCH_DECLARE)
#undef BATCH_DECLARE

const std::vector<const EngineEntry*>& engines() {
#define BATCH_LIST(entry) &entry,
  static const std::vector<const EngineEntry*> table = {BATCH_ENGINES(BATCH_LIST)};
#undef BATCH_LIST
  return table;
}

std::vector<std::string> Plan::runOptions() const {
  std::vector<std::string> options;
  if (force) options.push_back("--force");
  if (!maxFramePixels.empty())
    options.insert(options.end(), {"--max-frame-pixels", maxFramePixels});
  if (!analyzer.empty()) options.insert(options.end(), {"--analyzer", analyzer});
  return options;
}

}  // namespace batch
