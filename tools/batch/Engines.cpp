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

std::vector<std::string> Plan::runArguments(const RunValues& values) const {
  std::vector<std::string> words;
  if (force) words.push_back("--force");
  if (!maxFramePixels.empty()) words.insert(words.end(), {"--max-frame-pixels", maxFramePixels});
  if (!analyzer.empty()) words.insert(words.end(), {"--analyzer", values.analyzer});
  if (threadsPerRun > 0) words.insert(words.end(), {"--threads", std::to_string(threadsPerRun)});
  if (threadsPerRun > 0 && !values.cpuSlot.empty())
    words.insert(words.end(), {"--cpu-slot", values.cpuSlot});
  words.insert(words.end(), {"--", values.folder, values.video, values.camera, values.hostVersion});
  return words;
}

}  // namespace batch
