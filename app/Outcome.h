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
};

// The analysis ran to its end or the saturation check stopped it: a test
// result, which the host sees as END once it is saved.
inline bool isTestResult(Outcome outcome) {
  return outcome == Outcome::Completed || outcome == Outcome::Saturated;
}
