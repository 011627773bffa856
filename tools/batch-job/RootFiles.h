// The files the batch keeps in ROOT and in each run's folder, and how they
// are read and written: ROOT and the folders may be writable by others, so
// every open goes through host/Files.h (no link followed, never blocking,
// regular files only).
#pragma once

#include "BatchProtocol.h"

#include "motion_analyzer.h"

#include <string>
#include <vector>

namespace batch {

// A run folder's lock, and the run's results beside the job's own files
// (BatchProtocol.h names those).
inline constexpr char kLockName[] = "run.lock";
inline const char* const kResultsName = ma_output_file_name(MA_FILE_RESULT);  // the run's own name

// The whole file, when it is a regular file that can be read (through
// host/InputFile.h, as every read here).
bool readRegular(const std::string& path, std::string& bytes);
// Its last line (without the line feed that ends it), false when it cannot
// be read; empty, when given, tells whether the file holds nothing at all.
// A line cut off midway counts as the last.
bool lastLine(const std::string& path, std::string& line, bool* empty = nullptr);
// The file's last bytes, in which a run's last few lines lie.
bool tailOf(const std::string& path, std::string& bytes);
// Records separated by NUL bytes, as GNU parallel --null reads them.
bool readRecords(const std::string& path, std::vector<std::string>& records);

// Put in place whole; a target that is a link or no regular file is left
// alone and the message says so.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& why);

// "motion-batch-job: message" on standard error.
void complain(const std::string& message);

}  // namespace batch
