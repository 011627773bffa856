/*
 * Runs a headless Chromium as a child process and gathers what it printed, how it ended and how
 * many of its processes outlived it. The public calls only add their own switches and the URL; one
 * shared routine forks, waits against a deadline, cleans up and then reads the output. A temporary
 * home made for the run holds the profile and both output streams, and its path doubles as the
 * mark by which stray processes are found. The order matters: the browser is reaped first, then
 * its group and the stragglers are killed, and only then are the files read.
 */
#include "Browser.h"

#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace testing_support {

namespace {

const char kBrowser[] = "/usr/bin/chromium";
// What the browser prints before each console message of a page.
const char kConsoleMark[] = ":CONSOLE";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr double kStragglerSeconds = 5;

// Root needs --no-sandbox; the rest keeps the run quiet and self-contained.
std::vector<std::string> commonArguments(const std::string& home) {
  // The program path comes first because execv takes argv[0] as the file to run. The profile
  // switch also puts the home path into the command line, which processesNaming searches for.
  return {kBrowser,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--user-data-dir=" + home + "/profile",
          "--enable-logging=stderr",
          "--v=0",
          "--allow-file-access-from-files",
          "--hide-scrollbars"};
}

// Runs in the forked child and never returns. A failed execv ends in _exit, which skips the exit
// handlers and buffered output copied from the test process.
[[noreturn]] void execBrowser(const std::vector<std::string>& args, const std::string& home) {
  setpgid(0, 0);
  stdinFromNothingInChild();
  redirectInChild(home + "/out", STDOUT_FILENO);
  redirectInChild(home + "/err", STDERR_FILENO);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  std::vector<char*> argv;
  // The pointers refer into args, which stays alive until execv replaces the process.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// The processes whose command line names the run's home: the crash
// handlers, which start sessions of their own.
std::vector<pid_t> processesNaming(const std::string& home) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    // Entries of /proc that are not processes, such as "meminfo", turn into 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string command = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    if (command.find(home) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Signal 0 delivers nothing; it only tests whether the group still has a member that can be
// signalled.
bool groupAlive(pid_t group) { return kill(-group, 0) == 0; }

// Ends the group and the crash handlers; what is left once they had time.
int endEverything(pid_t group, const std::string& home) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kStragglerSeconds);
  // Killing and counting repeat because a process may take a moment to vanish, or may appear after
  // the previous listing. The result is 0 when all are gone, otherwise the count at the deadline,
  // where a surviving group adds just 1 whatever its size.
  for (;;) {
    kill(-group, SIGKILL);
    for (pid_t pid : processesNaming(home)) kill(pid, SIGKILL);
    const int left = static_cast<int>(processesNaming(home).size()) + (groupAlive(group) ? 1 : 0);
    if (left == 0 || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(kPollInterval);
  }
}

BrowserRun runBrowser(std::vector<std::string> args, double timeoutSeconds) {
  TempDir home;
  BrowserRun run;
  std::vector<std::string> all = commonArguments(home.path());
  all.insert(all.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) execBrowser(all, home.path());
  // Parent and child both set the group, so it exists whichever runs first; otherwise a kill of
  // -pid could come before the group does.
  setpgid(pid, pid);
  int status = 0;
  bool reaped = false;
  while (!reaped &&
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(timeoutSeconds)) {
    // With WNOHANG, waitpid returns 0 while the browser runs and its pid once it has ended, so a
    // finished run is noticed within about one poll interval.
    reaped = waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(kPollInterval);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reaped) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A browser killed at the deadline leaves reaped false, so it never counts as exited, whatever
  // its status says.
  run.exited = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.leftOver = endEverything(pid, home.path());
  run.dom = readFile(home.file("out"));
  run.log = readFile(home.file("err"));
  for (const std::string& line : splitLines(run.log)) {
    if (line.find(kConsoleMark) != std::string::npos) run.console.push_back(line);
  }
  return run;
}

}  // namespace

std::string fileUrl(const std::string& path) {
  std::string url = "file://";
  for (char c : path) {
    // A plain char may be negative, which isalnum does not accept and %02X would print as more
    // than two digits. A space becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || std::strchr("/-._~", c) != nullptr) {
      url += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      url += hex;
    }
  }
  return url;
}

std::string browserPath() { return access(kBrowser, X_OK) == 0 ? kBrowser : ""; }

BrowserRun dumpDom(const std::string& url, double timeoutSeconds) {
  return runBrowser({"--dump-dom", url}, timeoutSeconds);
}

BrowserRun screenshot(const std::string& url, const std::string& pngPath, int width, int height,
                      double timeoutSeconds) {
  return runBrowser({"--screenshot=" + pngPath,
                     "--window-size=" + std::to_string(width) + "," + std::to_string(height), url},
                    timeoutSeconds);
}

BrowserRun printToPdf(const std::string& url, const std::string& pdfPath, double timeoutSeconds) {
  return runBrowser({"--no-pdf-header-footer", "--print-to-pdf=" + pdfPath, url}, timeoutSeconds);
}

}  // namespace testing_support
