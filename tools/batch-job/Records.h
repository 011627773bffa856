// The JSON records the batch keeps: each run's provenance.json and ROOT's
// batch.json, written with two-space indents and a final line feed.
#pragma once

#include "Video.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace batch {

using Record = nlohmann::ordered_json;

// The members of provenance.json in its order; the summary shows the first
// kSummaryProvenanceColumns of them, after the results.
inline constexpr char kVideoPath[] = "VideoPath", kVideoBytes[] = "VideoBytes",
                      kVideoSha256[] = "VideoSHA256", kStartedAt[] = "StartedAt",
                      kFinishedAt[] = "FinishedAt", kHost[] = "Host",
                      kVideoModified[] = "VideoModified", kCameraId[] = "CameraID",
                      kHostVersion[] = "HostVersion";
inline constexpr const char* kProvenanceMembers[] = {
    kVideoPath, kVideoBytes,    kVideoSha256, kStartedAt,  kFinishedAt,
    kHost,      kVideoModified, kCameraId,    kHostVersion};
inline constexpr size_t kSummaryProvenanceColumns = 6;

struct RunFacts {
  std::string video, camera, hostVersion, startedAt, finishedAt;
  VideoFacts facts;
};

// The members in the order the file keeps them.
Record provenanceOf(const RunFacts& run);
// The record of a JSON object file; nothing when it is missing, damaged,
// no object, or not a regular file.
std::optional<Record> readRecord(const std::string& path);
bool writeRecord(const std::string& path, const Record& record, std::string& why);
// A member as text: a string as it is, a number or true as printed, "" for
// null, false or a missing member.
std::string memberText(const Record& record, const char* key);

Record batchRecord(const std::string& camera, const std::string& hostVersion);

// "YYYY-MM-DDTHH:MM:SSZ" now; this machine's name.
std::string utcNow();
std::string hostName();

}  // namespace batch
