#include "SignalDump.h"

#include "host/Console.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

void saveAsFileAction(const double* series, int count, const std::string& movieFileName,
                      const std::string& outputFolder) {
  std::string text;
  for (int i = 0; i < count; ++i) text += host::format("%f,\n", series[i]);
  const std::string dumpName = signalDumpName(movieFileName);
  const std::string path = host::joinPath(outputFolder, dumpName);
  // "AlgorithmLog.mp4" would give the run log's name: the dump must not
  // replace every run's log entries.
  if (dumpName == kRunLogFile) {
    host::diagLog(host::format("Signal dump not written: %s is the run log",
                               host::escapeControl(path).c_str()));
    return;
  }
  // Nothing reads the dump back and a failed write must not stop the run.
  // Replaced through a temporary file, so runs on videos of one name, or a
  // killed run, never leave a mix of two dumps.
  std::string why;
  const host::Replaced result = host::replaceOrEmpty(path, host::encodeAscii(text), &why);
  if (result == host::Replaced::Written) return;
  if (result == host::Replaced::Failed) return host::logNotWritten(path, why);
  host::diagLog(host::format("Signal dump could not be written and is left empty: %s",
                             host::escapeControl(path).c_str()));
}
