// What every run leaves behind, however it ended, read back for the
// robustness tests: the history parsed without failing the test, the JSON
// record, the protocol lines on standard output, sanitizer reports and
// temporary files left in the output folder.
#pragma once

#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct History {
  bool present = false;
  bool wellFormed = false;
  std::vector<Record> records;
};
// Tests.xml or any other file parsed with libxml2, quietly.
History readHistory(const std::string& path);

// The file parsed as JSON; nothing when it is missing, empty or not JSON.
std::optional<nlohmann::json> readJson(const std::string& path);

// The JSON record holds exactly the values of the history record.
void expectJsonMatchesRecord(const nlohmann::json& json, const Record& record);

// Every line is one the program prints, and the last is END or an error line.
void expectProtocolOutput(const std::string& out);

// The text of the first sanitizer report in a diagnostic log, or empty.
std::string sanitizerReport(const std::string& err);

// Names in the folder that a save writes before renaming them into place.
std::vector<std::string> temporaryFiles(const std::string& folder);

// A signal dump line: "%f,".
bool isDumpLine(const std::string& line);

// Every line of the run log is a timestamp and one of the program's messages.
void expectWholeRunLogLines(const std::string& folder);

}  // namespace testing_support
