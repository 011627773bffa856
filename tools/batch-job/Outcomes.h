// How a run ended, as the batch keeps it: each run's outcome by the
// library's name in its folder's outcome.json, and which outcomes a resumed
// batch runs again. The outcomes of the video itself stand; those of the
// run (a shortage, a cancel, a save that failed) are run again.
#pragma once

#include "motion_analyzer.h"

#include <optional>
#include <string>

namespace batch {

// Whether a resumed batch runs a run of this outcome again.
bool runsAgain(int outcome);
// The outcome of a library name, nothing for a name it does not give.
std::optional<int> outcomeNamed(const std::string& name);

// A program's run (not the library's), read back from its last protocol
// line and the run log's last entries (the tail of AlgorithmLog.txt).
ma_outcome programOutcome(const std::string& lastLine, const std::string& runLogTail);

// What the folder tells of its run: whether a resumed batch keeps it, and
// whether its results.json must be there too. From outcome.json; in a
// folder of an older batch, without one, from the run's last line (END or
// "Error during reading frame" stand). damage names a record that could not
// be read, which runs again.
struct FolderOutcome {
  bool stands = false;
  bool needsResults = true;
  std::string damage;
};
FolderOutcome folderOutcome(const std::string& folder);

// The run's outcome by the library's name and its reason (ma_run_reason):
// from outcome.json; in a folder of an older batch, or one whose record
// holds no outcome, from the run's closing line and run log as a program's
// run is read, with an empty reason. Empty when the run printed nothing.
struct OutcomeWords {
  std::string name, reason;
};
OutcomeWords outcomeWords(const std::string& folder);

}  // namespace batch
