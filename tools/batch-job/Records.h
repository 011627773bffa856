// The JSON records the batch keeps: each run's provenance.json and
// outcome.json and ROOT's batch.json, written with two-space indents and a
// final line feed, and read back within the limits of the run page's small
// JSON files.
#pragma once

#include "BatchProtocol.h"

#include "host/VideoFacts.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace batch {

using Record = nlohmann::ordered_json;
using host::VideoFacts;

struct ProvenanceFacts {
  std::string video, camera, hostVersion, startedAt, finishedAt;
  VideoFacts facts;
};

// The members in the order the file keeps them.
Record provenanceOf(const ProvenanceFacts& run);
// The text of one of the JSON files the batch reads, from a regular file
// reached without a link, at most the run page's limit of bytes. False when
// it is missing (why empty) or cannot be taken (why says so, naming it).
bool readJsonText(const std::string& path, std::string& text, std::string& why);
// The record of a JSON object file; nothing when it is missing or damaged:
// too large, nested too deep, not JSON, no object, or not a regular file
// (why, when given, says which; empty for a missing file).
std::optional<Record> readRecord(const std::string& path, std::string* why = nullptr);
bool writeRecord(const std::string& path, const Record& record, std::string& why);
// A member as text: a string as it is, a number or true as printed, "" for
// null, false or a missing member.
std::string memberText(const Record& record, const char* key);

Record batchRecord(const std::string& camera, const std::string& hostVersion);
Record outcomeRecord(int outcome, const std::string& reason);

// "YYYY-MM-DDTHH:MM:SSZ" now; this machine's name.
std::string utcNow();
std::string hostName();

}  // namespace batch
