// The reference program: the program's run, every frame read through
// OpenCV's VideoCapture and measured the straightforward way, which the
// identity tests and the benchmark hold the fast path to.
#include "AnalyzeImage.h"
#include "CaptureReader.h"
#include "Program.h"

int main(int argc, char** argv) {
  setProgramRunMethod({makeCaptureReader, true});
  return programMain(argc, argv);
}
