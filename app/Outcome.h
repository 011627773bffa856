// How a run ended. The numbers are those of the embedding interface, so the
// list only ever grows at its end.
#pragma once

enum class Outcome {
  Completed,
  Saturated,
  WrongCamera,
  VideoNotFound,
  OpenFailed,
  LeadInFailed,
  ReferenceEmpty,
  FrameEmpty,
  FrameSizeDiffers,
  Cancelled,
  InvalidArgument,
  SaveFailed,
  Failed,  // no thread, no memory or an internal error: nothing saved
};

// The analysis ran to its end or the saturation check stopped it: a test
// result, which the host sees as END once it is saved.
inline bool isTestResult(Outcome outcome) {
  return outcome == Outcome::Completed || outcome == Outcome::Saturated;
}

// The last line of a run that got as far as START, on standard output and
// in the run log. A cancelled run writes its own entry instead.
inline const char* closingLine(Outcome outcome) {
  if (outcome == Outcome::SaveFailed) return "Error could not save results\n";
  return isTestResult(outcome) ? "END\n" : "Error during reading frame\n";
}
