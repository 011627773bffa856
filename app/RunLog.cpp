#include "RunLog.h"

#include "host/Clock.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/Paths.h"
#include "host/Text.h"

void handlefile(const std::string& message, const std::string& folder) {
  const std::string entry =
      host::format("%s %s", host::localTimestampNow().c_str(), message.c_str());
  const std::string path = host::joinPath(folder, kRunLogFile);
  // Appending with a single write keeps every entry a whole line even when
  // several runs log into the same folder at once.
  std::string why;
  if (host::appendToFile(path, host::encodeUtf8(entry), &why) || host::canReplace(path)) return;
  // A planted link or special file: the entry is lost, as on any failed
  // write, but the refusal is worth a line.
  host::logNotWritten(path, why);
}
