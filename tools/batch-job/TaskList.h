// The list of runs that a Slurm array's tasks read (motion-batch-job
// run-task LIST N): written by motion-batch before it submits the array,
// read by each task on its node. Every value is a record of its own, as it
// is, so no path is ever text that a shell or a script reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace batch {

// Each run is the argument vector of "motion-batch-job run"; task N runs
// runs N*perTask to N*perTask+perTask-1, one after the other.
struct TaskList {
  size_t perTask = 1;
  std::vector<std::vector<std::string>> runs;
  size_t tasks() const { return (runs.size() + perTask - 1) / perTask; }
};

// The file's bytes: NUL-terminated records, the videos per task first, then
// for each run the count of its arguments and the arguments.
std::string taskListBytes(const TaskList& list);

// The list in the file, which must be a regular file of this user that no
// one else may write (ROOT may be writable by others); why says what was
// wrong.
bool readTaskList(const std::string& path, TaskList& list, std::string& why);

}  // namespace batch
