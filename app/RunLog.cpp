#include "RunLog.h"

#include "host/Clock.h"
#include "host/Files.h"
#include "host/Format.h"
#include "host/Text.h"

namespace {
const char kRunLogFile[] = "AlgorithmLog.txt";
}

void handlefile(const std::string& message, const std::string& folder) {
  const std::string entry =
      host::format("%s %s", host::localTimestampNow().c_str(), message.c_str());
  const std::string path = host::format("%s/%s", folder.c_str(), kRunLogFile);
  // Appending with a single write keeps every entry a whole line even when
  // several runs log into the same folder at once.
  host::appendToFile(path, host::encodeUtf8(entry));
}
