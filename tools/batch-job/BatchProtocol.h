// What motion-batch, its engines, the job and the summary agree on, written
// once: the names the batch keeps in ROOT (no video may be named like one),
// the exit statuses of the job's commands and of the batch, and the words
// by which a run's outcome, a folder's state and a job's progress are told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace batch {

// The job program's name (on PATH), and the variable that names a program
// for the jobs to run in place of the library.
inline constexpr char kJobProgramName[] = "motion-batch-job";
inline constexpr char kAnalyzerVariable[] = "MOTION_ANALYZER";
// The job's thread that hashes the video while the run decodes it (a
// thread's name is at most 15 characters).
inline constexpr char kHashThreadName[] = "video-hash";

// ROOT's own entries beside the run folders.
inline constexpr char kSummaryName[] = "summary.csv";
inline constexpr char kReportName[] = "report.html";    // written with the summary
inline constexpr char kBatchName[] = "batch.json";      // the batch's camera ID and host version
inline constexpr char kSlurmJobsName[] = "slurm-jobs";  // IDs of the submitted Slurm jobs
inline constexpr char kSlurmLogsName[] = "slurm-logs";  // the Slurm tasks' own output
// Every run of the batch: its folder below ROOT and its video, as NUL-ended
// records in pairs. The batch that runs holds a lock on it, by which
// --status knows the runs not yet begun are pending.
inline constexpr char kVideosListName[] = "batch-videos";
inline const std::vector<std::string> kReservedNames = {
    ".",        "..",           kSummaryName,   kReportName,
    kBatchName, kSlurmJobsName, kSlurmLogsName, kVideosListName};
// Whether a run folder's path below ROOT stays below it: relative, with no
// ".", ".." or empty name in it (ROOT and its list may be written by others).
inline bool staysBelow(const std::string& folder) {
  if (folder.empty() || folder[0] == '/') return false;
  for (size_t from = 0; from <= folder.size();) {
    const size_t slash = folder.find('/', from);
    const size_t end = slash == std::string::npos ? folder.size() : slash;
    const std::string name = folder.substr(from, end - from);
    if (name.empty() || name == "." || name == "..") return false;
    from = end + 1;
  }
  return true;
}

// In slurm-logs: the lists of runs that the Slurm tasks read (run-task).
inline constexpr char kSlurmListsName[] = "lists";
// In a run's folder, beside the run's own files: the strip of the frames it
// measured, which the run's page and the batch's report show (motion-report
// --frames writes it too). No file of a run is named so: the run's chart
// would be, for a video named frames.mp4, but the batch draws no chart file.
inline constexpr char kFramesName[] = "frames.png";
// The job's files in a run's folder, which the run's page reads too: its
// record of the run, how the run ended, and what the run printed.
inline constexpr char kProvenanceName[] = "provenance.json";
inline constexpr char kOutcomeName[] = "outcome.json";
inline constexpr char kStdoutName[] = "stdout.txt";
inline constexpr char kStderrName[] = "stderr.txt";

// The members of provenance.json in its order; the summary shows the first
// kSummaryProvenanceColumns of them, after the results, and the run's page
// and the batch's report find them by these names.
inline constexpr char kVideoPath[] = "VideoPath", kVideoBytes[] = "VideoBytes",
                      kVideoSha256[] = "VideoSHA256", kStartedAt[] = "StartedAt",
                      kFinishedAt[] = "FinishedAt", kHost[] = "Host",
                      kVideoModified[] = "VideoModified", kCameraId[] = "CameraID",
                      kHostVersion[] = "HostVersion";
inline constexpr const char* kProvenanceMembers[] = {kVideoPath,     kVideoBytes, kVideoSha256,
                                                     kStartedAt,     kFinishedAt, kHost,
                                                     kVideoModified, kCameraId,   kHostVersion};
inline constexpr size_t kSummaryProvenanceColumns = 6;
// The members of outcome.json: the outcome by the library's name, and the
// reason it gives (empty when it gives none).
inline constexpr char kOutcomeMember[] = "Outcome", kReasonMember[] = "Reason";

// Exit statuses. Wrong usage, of either program.
inline constexpr int kUsageStatus = 2;
// motion-batch: a run could not be started or the summary not written; a
// refused batch (an unknown camera, another batch in ROOT).
inline constexpr int kBatchNotStarted = 1, kBatchRefused = 2;
// The job of a video (run, run-task): its result stands, it could not be
// started, or a resumed batch runs it again.
inline constexpr int kJobResultStands = 0, kJobNotStarted = 1, kJobRunAgain = 3;
// summary.
inline constexpr int kSummaryWritten = 0, kSummaryFailed = 1, kSummaryNotAllStarted = 3;
// batch-check: the same settings, a batch.json that is no batch's record,
// other settings (printed as "camera C, host version H").
inline constexpr int kBatchSame = 0, kBatchInvalid = 2, kBatchDiffers = 3;
// camera-check: the ID is known, or not (the known ones printed).
inline constexpr int kCameraKnown = 0, kCameraUnknown = 3;

// The summary's outcome of a run that printed nothing, and of one that
// stopped midway (else its last line).
inline constexpr char kNotStarted[] = "not started";
inline constexpr char kInterrupted[] = "interrupted";
// A folder's state as --status counts it, in the order of its line.
inline constexpr const char* kStateNames[] = {"pending", "running", "finished", "failed"};
// The lines "started N" and "ended N" that a job on a terminal prints.
inline constexpr char kStartedWord[] = "started";
inline constexpr char kEndedWord[] = "ended";

// The batch's program, and the prefix of the batch's messages, whichever
// program prints them.
inline constexpr char kBatchProgramName[] = "motion-batch";
inline const std::string kBatchPrefix = std::string(kBatchProgramName) + ": ";
// The name of the batch's Slurm jobs, by which --resume and --status know them.
inline constexpr char kSlurmJobName[] = "motion-batch";

}  // namespace batch
