// Random or mutated bytes as the video of a whole analysis run, seeded from
// the bad-input corpus: the run must end by itself without a sanitizer
// report, whatever the decoder makes of the bytes.
#include "AnalyzeImage.h"
#include "OutputFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string folder;
const char kVideoName[] = "input.mp4";

void writeVideo(const std::string& path, const uint8_t* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/ma-fuzz-video-XXXXXX";
  folder = mkdtemp(pattern);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string video = folder + "/" + kVideoName;
  writeVideo(video, bytes, size);
  RunRequest request{video, "fuzz", "312", folder};
  RunFindings report;
  AnalyzeImage(request, RunHooks{}, report);
  for (const std::string& name : {std::string(kHistoryFile), std::string(kResultFile),
                                  signalDumpName(kVideoName), std::string(kRunLogFile)}) {
    std::remove((folder + "/" + name).c_str());
  }
  return 0;
}
