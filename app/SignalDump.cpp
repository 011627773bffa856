#include "SignalDump.h"

#include "host/Files.h"
#include "host/Format.h"
#include "host/Text.h"

void saveAsFileAction(const double* series, int count, const std::string& movieFileName,
                      const std::string& outputFolder) {
  std::string text;
  for (int i = 0; i < count; ++i) text += host::format("%f,\n", series[i]);
  const std::string dumpName = host::removeAll(movieFileName, std::string("mp4"));
  const std::string path = host::format("%s/%stxt", outputFolder.c_str(), dumpName.c_str());
  // Nothing reads the dump back and a failed write must not stop the run.
  host::writeWholeFile(path, host::encodeAscii(text), host::WriteMode::Direct);
}
