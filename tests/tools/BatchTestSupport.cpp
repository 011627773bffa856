
#include "support/Child.h"
#include "support/Daemons.h"
#include "tools/BatchTestSupport.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace batch_testing {

using namespace testing_support;

namespace {

// The job program the batch runs; without MOTION_ANALYZER it analyses in-process.
const std::string kJobEnv = std::string("MOTION_BATCH_JOB=") + MOTION_BATCH_JOB_PATH;

// How often a session being killed is looked at again.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Names a shell would take for commands; each would leave its mark in the
// shell's working folder if any engine ever let a shell read it.
const std::vector<std::string> kShellTextVideos = {"$(touch mark1).avi", "`touch mark2`.avi",
                                                   "x;touch mark3;.avi", "y&&touch mark4||.avi",
                                                   "z|touch mark5.avi"};

// One mark for each name in kShellTextVideos. A name added there needs its mark here and a new
// count in the "5/5 done" text below.
const char* const kMarks[] = {"mark1", "mark2", "mark3", "mark4", "mark5"};

// Taken from the user database rather than HOME, which a test's environment may change.
std::string homeFolder() {
  const struct passwd* user = getpwuid(geteuid());
  return user != nullptr ? user->pw_dir : "/";
}

// The batch on a terminal that script(1) gives it, its arguments from the
// environment so that the test's own shell line holds none of them.
ProcessResult runOnATerminal(const std::vector<std::string>& args, const std::string& cwd,
                             std::vector<std::string> env) {
  // Two arguments give exec "$BATCH" "$ARG0" "$ARG1". The shell does not parse the result of a
  // quoted expansion again, so a name like $(touch mark1).avi reaches the batch as it stands.
  std::string command = "exec \"$BATCH\"";
  for (size_t i = 0; i < args.size(); ++i) {
    env.push_back("ARG" + std::to_string(i) + "=" + args[i]);
    command += " \"$ARG" + std::to_string(i) + "\"";
  }
  env.push_back(std::string("BATCH=") + MOTION_BATCH_PATH);
  // With -e script returns the batch's own exit status, which callers check; -q keeps script's
  // start and end messages out of the output.
  return runProgram("script", {"-qec", command, "/dev/null"}, cwd, env);
}

}  // namespace

std::vector<std::string> batchEnv(std::vector<std::string> env) {
  env.push_back(kJobEnv);
  return env;
}

ProcessResult runBatch(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return runProgram(MOTION_BATCH_PATH, args, "", batchEnv(env));
}

std::map<std::string, SummaryRow> summaryByFolder(const std::string& root) {
  const auto rows = parseCsv(readFile(root + "/summary.csv"));
  std::map<std::string, SummaryRow> byFolder;
  // Row 0 holds the column names. A file without data rows gives an empty map.
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), rows[0].size()) << "row " << r;
    SummaryRow& row = byFolder[rows[r][0]];
    // A row of the wrong length has already failed the test above; the double bound still reads
    // the cells that have a column name.
    for (size_t k = 0; k < rows[r].size() && k < rows[0].size(); ++k) row[rows[0][k]] = rows[r][k];
  }
  return byFolder;
}

nlohmann::ordered_json resultsOf(const std::string& folder) {
  // Throws on text that is not JSON; the ordered type keeps the members in file order.
  return nlohmann::ordered_json::parse(readFile(folder + "/results.json"));
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool waitForFiles(const std::vector<std::string>& paths, double seconds) {
  return waitUntil([&] { return std::all_of(paths.begin(), paths.end(), fileExists); }, seconds);
}

// Each pass walks /proc afresh, and only a pass that finds nobody ends the loop, so a child forked
// during one pass is caught by the next.
void killSession(pid_t session) {
  for (bool found = true; found;) {
    found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readFile("/proc/" + pid + "/stat");
      // The command name stands in parentheses and may itself hold blanks or ')', so the fields
      // are counted from the last ')': "12 (a) b) S 1 12 12" yields state S, parent 1, group 12,
      // session 12.
      const size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      char state = 0;
      int parent = 0, group = 0, sid = 0;
      // A zombie keeps its session number until its parent reaps it; counting it could keep this
      // loop running for ever.
      if (std::sscanf(stat.c_str() + end + 1, " %c %d %d %d", &state, &parent, &group, &sid) != 4 ||
          sid != session || state == 'Z')
        continue;
      ::kill(std::stoi(pid), SIGKILL);
      found = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string writeHoldingAnalyzer(const TempDir& dir) {
  const std::string path = dir.file("holding-analyzer");
  // A FIFO rather than a pipeline lets the script know the analyzer's pid while it relays the
  // lines. SIGSTOP takes effect with a delay, so the state is polled up to 500 times, 0.01 s
  // apart, and the mark is made only once it reads T. A detached run writes its pid under another
  // name and renames it, so its mark never appears half written.
  writeFile(path, std::string("#!/bin/bash\nreal=") + MOTION_ANALYZER_PATH + R"(
[ "$1" = -v ] && exec "$real" -v
name=${1##*/}
case $name in
  hold*)
    fifo=$MARKS/$name.fifo
    mkfifo "$fifo"
    "$real" "$@" >"$fifo" &
    pid=$!
    while IFS= read -r line; do
      printf '%s\n' "$line"
      [ "$line" = START ] || continue
      kill -STOP "$pid"
      for try in $(seq 500); do
        state=$(cut -d' ' -f3 "/proc/$pid/stat")
        [ "$state" = T ] && break
        sleep 0.01
      done
      [ "$state" = T ] && touch "$MARKS/$name" || touch "$MARKS/$name.missed"
    done <"$fifo" ;;
  wait*) touch "$MARKS/$name"; sleep 1000 ;;
  detach*) exec setsid bash -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 1000' _ "$MARKS/$name" ;;
  nosave*) "$real" "$@" | sed '$s/^END$/Error could not save results/' ;;
  *) exec "$real" "$@" ;;
esac
)");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string outcomeText(const std::string& name) {
  return R"({"Outcome":")" + name + R"(","Reason":""})";
}

std::string outcomeOf(const std::string& folder) {
  // The false argument turns a parse error into a discarded value, which is no object, so broken
  // text gives "" instead of an exception.
  const auto record = nlohmann::json::parse(readFile(folder + "/outcome.json"), nullptr, false);
  return record.is_object() && record["Outcome"].is_string() ? record["Outcome"].get<std::string>()
                                                             : "";
}

void expectShellTextNeverRuns(const TempDir& videos, const std::string& root,
                              const std::vector<std::string>& options,
                              const std::vector<std::string>& env, bool onTerminal) {
  TempDir cwd;
  for (const auto& n : kShellTextVideos) writeRisingVideo(videos.file(n), 40.0);
  std::vector<std::string> args = options;
  args.insert(args.end(), {root, knownCamera()});
  for (const auto& n : kShellTextVideos) args.push_back(videos.file(n));
  const ProcessResult r = onTerminal
                              ? runOnATerminal(args, cwd.path(), batchEnv(env))
                              : runProgram(MOTION_BATCH_PATH, args, cwd.path(), batchEnv(env));
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  if (onTerminal) {
    // The terminal turns each newline into "\r\n".
    EXPECT_NE(r.out.find("5/5 done, 0 failed\r\n"), std::string::npos) << r.out;
  }
  const auto rows = summaryByFolder(root);
  for (const auto& n : kShellTextVideos) {
    SCOPED_TRACE(n);
    // Stops here when the row is absent, since at() below would throw.
    ASSERT_EQ(rows.count(n), 1u);
    EXPECT_EQ(rows.at(n).at("Outcome"), "END");
    EXPECT_EQ(rows.at(n).at("VideoPath"), videos.file(n));
  }
  for (const std::string& folder : {cwd.path(), root, homeFolder(), videos.path()}) {
    for (const char* mark : kMarks)
      EXPECT_FALSE(fileExists(folder + "/" + mark)) << folder << "/" << mark;
  }
}

}  // namespace batch_testing
