#include "tests/e2e/runtime/probe_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Monotonic seconds, so that a change of the wall clock cannot stretch or cut a deadline.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void pause_ms(int ms) {
  // The split keeps tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file;
// use ProbeSlot::exists to tell them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Returns the child's pid, or -1 if it could not be spawned. The file actions run in the order
// they are added, so a relative output path would be resolved inside dir. argv must not be empty,
// and its first entry is used as a path without a PATH search.
pid_t spawn_in(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets successive runs and both output streams share the file without overwriting each
  // other.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Comes after descriptor 1 has been opened, so that stderr lands in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 (and the process killed and reaped) after `seconds`.
int wait_exit(pid_t pid, double seconds, bool& hung) {
  double end = now() + seconds;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (now() > end) {
      hung = true;
      kill(pid, SIGKILL);
      // Blocking is fine after SIGKILL, and it leaves no zombie behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    pause_ms(20);
  }
}

}  // namespace

// Options already set are kept in front: "a=1" becomes "a=1:handle_segv=0". An unset or empty
// variable gets no leading colon.
std::string sanitizer_option(const char* name) {
  const char* old = getenv(name);
  std::string value = old && *old ? std::string(old) + ":handle_segv=0" : "handle_segv=0";
  return std::string(name) + "=" + value;
}

std::vector<nlohmann::json> ProbeResult::events(const std::string& event,
                                           const std::string& channel) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : records)
    if (r.value("event", "") == event && (channel.empty() || r.value("channel", "") == channel))
      out.push_back(r);
  return out;
}

nlohmann::json ProbeResult::exit_record() const {
  std::vector<nlohmann::json> exits = events("exit");
  return exits.empty() ? nlohmann::json() : exits.back();
}

// The trailing space in the prefix stops a flag name from matching a longer one. From "flag
// quit_requested 1 t=1.02" atoi reads 1 and stops at the space.
std::vector<int> ProbeResult::flag_values(const std::string& flag) const {
  std::vector<int> values;
  std::string prefix = "flag " + flag + " ";
  for (const auto& line : probe_log)
    if (line.compare(0, prefix.size(), prefix) == 0)
      values.push_back(atoi(line.c_str() + prefix.size()));
  return values;
}

double ProbeResult::flag_time(const std::string& flag, int value) const {
  std::string prefix = "flag " + flag + " " + std::to_string(value) + " t=";
  for (const auto& line : probe_log)
    if (line.compare(0, prefix.size(), prefix) == 0) return atof(line.c_str() + prefix.size());
  return -1;
}

std::string ProbeResult::dump() const {
  std::string text =
      "status " + std::to_string(status) + (hung ? " (hung)" : "") + "\n--- probe.log\n";
  for (const auto& l : probe_log) text += l + "\n";
  text += "--- stderr.txt\n" + stderr_txt + "--- stand-in output\n" + output;
  return text;
}

ProbeSlot::ProbeSlot() { mkdir(slot().c_str(), 0755); }

std::string ProbeSlot::read(const std::string& name) const {
  return read_file(slot() + "/" + name);
}

bool ProbeSlot::exists(const std::string& name) const {
  struct stat st;
  return stat((slot() + "/" + name).c_str(), &st) == 0;
}

// F_GETLK takes no lock: it asks whether a write lock on the whole file would be granted and sets
// l_type to F_UNLCK if so. Locks of the calling process itself never count.
bool ProbeSlot::lock_held(const std::string& name) const {
  int fd = open((slot() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

pid_t ProbeSlot::start(const std::vector<std::string>& client_args,
                       const std::vector<std::string>& probe_args, double limit) {
  // Counted before the name is built, so that wait finds the same record file.
  ++runs_;
  std::vector<std::string> argv = {ZORVA_CLIENT_PROGRAM,
                                   "--slot",
                                   slot(),
                                   "--record",
                                   root_.file("record-" + std::to_string(runs_) + ".jsonl"),
                                   "--task-output",
                                   root_.file("task-output.txt"),
                                   "--no-progress",
                                   "--limit",
                                   std::to_string(limit),
                                   "--grace",
                                   "2"};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  argv.push_back("--");
  argv.push_back(RUNTIME_PROBE_PROGRAM);
  argv.insert(argv.end(), probe_args.begin(), probe_args.end());
  return spawn_in(argv, "", root_.file("client-output.txt"));
}

ProbeResult ProbeSlot::wait(pid_t client, double limit) {
  ProbeResult result;
  if (client < 0) {
    result.output = "the client stand-in could not be started";
    return result;
  }
  result.status = wait_exit(client, limit + 20, result.hung);
  for (const auto& line :
       lines_of(read_file(root_.file("record-" + std::to_string(runs_) + ".jsonl")))) {
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded())
      result.records.push_back(v);
    else
      result.output += "unparsable record line: " + line + "\n";
  }
  result.probe_log = lines_of(read("probe.log"));
  result.stderr_txt = read("stderr.txt");
  result.output +=
      read_file(root_.file("client-output.txt")) + read_file(root_.file("task-output.txt"));
  return result;
}

ProbeResult ProbeSlot::run(const std::vector<std::string>& client_args,
                           const std::vector<std::string>& probe_args, double limit) {
  return wait(start(client_args, probe_args, limit), limit);
}

int ProbeSlot::run_probe_alone(const std::vector<std::string>& probe_args, double limit) {
  std::vector<std::string> argv = {RUNTIME_PROBE_PROGRAM};
  argv.insert(argv.end(), probe_args.begin(), probe_args.end());
  // The probe opens probe.log relative to its working directory, so this run appends to the same
  // log as a run under the client.
  pid_t pid = spawn_in(argv, slot(), root_.file("alone-output.txt"));
  if (pid < 0) return -1;
  bool hung = false;
  return wait_exit(pid, limit, hung);
}

bool ProbeSlot::wait_for_log(const std::string& text, double seconds) const {
  double end = now() + seconds;
  // The whole log is searched, so text written by an earlier run in this slot also counts.
  while (now() < end) {
    if (read("probe.log").find(text) != std::string::npos) return true;
    pause_ms(50);
  }
  return false;
}
