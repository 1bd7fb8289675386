#include "tests/e2e/driver/task_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/md5.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace {

// Monotonic seconds, so that setting the system clock during a run moves no deadline.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A missing file reads as "", the same as an empty one; the queries rely on this before the first
// registry or record is written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// What a file holds from a byte offset on ("" when it cannot be read).
std::string read_file_from(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  // Seeking to the very end is valid and yields ""; on a file that failed to open the seek does
  // nothing and the check below returns.
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return "";
  std::ostringstream rest;
  rest << in.rdbuf();
  return rest.str();
}

// A missing file counts as 0 bytes, so a log that appears later is read from its start.
size_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Empty lines are dropped, which lets callers look at line[0] without a check.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Environment of the task: the stand-in first on PATH, the slot's own
// VirtualBox home and scenario, and nothing that could point elsewhere.
std::vector<std::string> task_environment(const std::string& home, const std::string& vbox_home,
                                          const std::string& scenario_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The "=" belongs to each prefix: "PATH=" drops PATH but keeps a variable such as PATH_INFO.
    // The old entries must go because a name listed twice could still give the old value.
    static const char* const dropped[] = {
        "PATH=", "HOME=", "VBOX_USER_HOME=", "VBOX_STANDIN_SCENARIO="};
    bool drop = false;
    for (const char* d : dropped) drop = drop || entry.compare(0, strlen(d), d) == 0;
    if (!drop) env.push_back(entry);
  }
  const char* path = getenv("PATH");
  env.push_back(std::string("PATH=") + VBOXMANAGE_DIR + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home);
  env.push_back("VBOX_USER_HOME=" + vbox_home);
  env.push_back("VBOX_STANDIN_SCENARIO=" + scenario_path);
  return env;
}

// Starts argv in dir with env, output to out_path; the child leads its own
// process group so that a run past its limit can be ended with everything it started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir, const std::string& out_path) {
  // These arrays only point into the strings of argv and env, which must stay unchanged until
  // posix_spawn returns. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // stderr becomes a duplicate of stdout, so both share one open file and keep their order in it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid; wait_for and the crasher count on
  // that when they signal -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // posix_spawn has no working-directory action everywhere: change there
  // for the call and come back, one run at a time.
  static std::mutex working_directory;
  // The working directory belongs to the whole process, so two threads here at once could start a
  // task in the wrong slot.
  std::lock_guard<std::mutex> hold(working_directory);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  pid_t pid = -1;
  if (chdir(dir.c_str()) == 0) {
    // posix_spawn returns its error instead of setting errno. pid is reset to -1, the same result
    // as when dir cannot be entered.
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
    if (cwd[0] && chdir(cwd) != 0) perror("chdir back");
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child up to limit seconds; then ends its process group.
int wait_for(pid_t pid, double limit, bool& killed) {
  // Polls every 20 ms. After the kill the loop goes on until waitpid has reaped the child, and the
  // killed flag keeps the signal from being sent again. The result is the exit status, or -1 when
  // a signal ended the child or waitpid failed.
  killed = false;
  double deadline = now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (now() > deadline && !killed) {
      killed = true;
      kill(-pid, SIGKILL);
    }
    usleep(20000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fields of the stand-in's registry: lines "key=value" with tab-separated values.
std::vector<std::string> registry_values(const std::string& registry, const std::string& key) {
  // Sections are ignored: the key is collected from the whole registry, in file order. The "=" in
  // the comparison keeps "name" from matching a longer key.
  std::vector<std::string> values;
  for (const auto& line : split_lines(registry))
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      values.push_back(line.substr(key.size() + 1));
  return values;
}

// What the fixture needs of one registered VM.
struct RegisteredVm {
  std::string name, settings_file, state;
  pid_t pid = 0;
  long long pid_start = -1;
};

// Each "[vm]" header starts a new entry, and any other header suspends collecting. For "[vm]",
// "name=a", "[x]", "name=b" the result is one entry named a.
std::vector<RegisteredVm> registered_vm_entries(const std::string& registry) {
  std::vector<RegisteredVm> vms;
  bool in_vm = false;
  for (const auto& line : split_lines(registry)) {
    if (line[0] == '[') {
      in_vm = line == "[vm]";
      if (in_vm) vms.emplace_back();
      continue;
    }
    size_t eq = line.find('=');
    if (!in_vm || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // in_vm is true only after an entry was added, so back() has an element to return.
    RegisteredVm& vm = vms.back();
    if (key == "name") vm.name = value;
    if (key == "settingsfile") vm.settings_file = value;
    if (key == "state") vm.state = value;
    if (key == "pid") vm.pid = static_cast<pid_t>(atol(value.c_str()));
    if (key == "pidstart") vm.pid_start = atoll(value.c_str());
  }
  return vms;
}

// The arguments of a process's command line; empty once it has ended.
std::vector<std::string> command_line_of(const std::string& pid) {
  std::istringstream text(read_file("/proc/" + pid + "/cmdline"));
  std::vector<std::string> args;
  // Arguments in cmdline are separated by NUL bytes, which getline takes here as its line ends.
  for (std::string arg; std::getline(text, arg, '\0');) args.push_back(arg);
  return args;
}

// The parent process id in /proc/<pid>/stat (field 4); 0 when unknown.
int parent_of(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  // The process name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last one. "12 (a) b) S 7" gives state S and parent 7.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

// Together with the pid this identifies one process, since a reused pid comes with another start
// time. It is -1 when the process is gone.
long long start_time_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return atoll(field.c_str());
  return -1;
}

// The process id of the task the client stand-in started last ("start"
// records), which leads the task's process group; 0 when none is recorded.
pid_t task_pid_from_record(const std::string& record_path) {
  // Later start records overwrite earlier ones, so the last one wins.
  pid_t pid = 0;
  for (const auto& record : split_lines(read_file(record_path)))
    if (record.find("\"event\":\"start\"") != std::string::npos)
      pid = static_cast<pid_t>(atol(json_field(record, "pid").c_str()));
  return pid;
}

// A text shorter than the prefix simply compares unequal.
bool begins_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A call as the calls log holds it, without the leading "-q ".
std::string without_quiet_flag(const std::string& call) {
  return begins_with(call, "-q ") ? call.substr(3) : call;
}

}  // namespace

// Calls are stored without their leading "-q ", so prefixes must be given without it too.
int TaskResult::count_calls(const std::string& prefix) const {
  int n = 0;
  for (const auto& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// A record must contain every text, in any order. The match is on the raw JSON, so spacing counts;
// an empty list returns all records.
std::vector<std::string> TaskResult::records_with(const std::vector<std::string>& texts) const {
  std::vector<std::string> found;
  for (const auto& record : records) {
    bool all = true;
    for (const auto& t : texts) all = all && record.find(t) != std::string::npos;
    if (all) found.push_back(record);
  }
  return found;
}

std::string TaskResult::last_driver_line() const {
  std::istringstream lines(log);
  std::string line, last;
  while (std::getline(lines, line)) {
    // "2027-01-03 05:11:54 (1087): text"
    const size_t pid = line.find(" (");
    // The time stamp takes 10 + 1 + 8 = 19 characters, so " (" must be found at offset 19; other
    // lines are passed over. In the example "): " is at 25 and the text begins at 28.
    const size_t text = line.find("): ");
    if (pid == 19 && text != std::string::npos && text > pid) last = line.substr(text + 3);
  }
  return last;
}

std::string TaskResult::dump() const {
  std::string text = "exit status " + std::to_string(status) + (killed ? " (killed)" : "") +
                     (crashed ? " (crashed by the test)" : "") + "\n--- calls\n";
  for (const auto& c : calls) text += c + "\n";
  text += "--- stderr.txt\n" + log + "--- records\n";
  for (const auto& r : records) text += r + "\n";
  return text;
}

// An empty path stands for a VirtualBox home of the slot's own.
TaskSlot::TaskSlot() : TaskSlot(std::string()) {}

// The initializer of vbox_home_ calls root_, so root_ has to be declared before it in the class.
TaskSlot::TaskSlot(const std::string& shared_vbox_home)
    : vbox_home_(shared_vbox_home.empty() ? root_.file("vbox") : shared_vbox_home),
      own_vbox_home_(shared_vbox_home.empty()) {
  mkdir(slot().c_str(), 0755);
  // A shared home may exist already; mkdir then fails and leaves it as it is.
  mkdir(vbox_home().c_str(), 0755);
  mkdir(project().c_str(), 0755);
  mkdir(root_.file("home").c_str(), 0755);
}

// The body runs before the members are destroyed, so the registry that names the processes can
// still be read.
TaskSlot::~TaskSlot() { stop_vm_processes(); }

// Replaces any earlier content and returns the full path for further calls on the file.
std::string TaskSlot::write(const std::string& name, const std::string& content) const {
  std::string path = slot() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::string TaskSlot::read(const std::string& name) const { return read_file(slot() + "/" + name); }

bool TaskSlot::exists(const std::string& name) const { return path_exists(slot() + "/" + name); }

bool TaskSlot::write_disk_image_from_1970() const {
  // The seed is the image's time multiplied by the clock: 0 whenever it runs.
  struct utimbuf epoch = {0, 0};
  // The time is set after the write, because writing would move it to the present again.
  return utime(write("vm_image.vdi", "disk").c_str(), &epoch) == 0;
}

std::string TaskSlot::registry() const { return read_file(vbox_home() + "/standin-state.txt"); }

std::vector<std::string> TaskSlot::registered_vms() const {
  return registry_values(registry(), "name");
}

// Paused, starting and restoring VMs count as running; a VM in any other state is left out, so an
// empty list means that none is active.
std::vector<std::string> TaskSlot::running_vms() const {
  std::vector<std::string> running;
  for (const RegisteredVm& vm : registered_vm_entries(registry()))
    if (vm.state == "running" || vm.state == "paused" || vm.state == "starting" ||
        vm.state == "restoring")
      running.push_back(vm.name);
  return running;
}

std::vector<std::string> TaskSlot::registered_media() const {
  return registry_values(registry(), "path");
}

std::vector<int> TaskSlot::vm_processes() const {
  // The stand-in's VM process runs as "VBoxHeadless --standin-vm-process
  // <VirtualBox home> <uuid> ...". A child sharing its memory and so its
  // command line (the leak checker's, when it is built with the sanitizers)
  // is no VM process of its own.
  std::vector<std::pair<int, int>> found;  // pid, parent pid
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (struct dirent* entry = readdir(proc)) {
    // Only the numbered entries of /proc are processes.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::vector<std::string> args = command_line_of(entry->d_name);
    // Comparing the home keeps out VM processes that belong to slots with another VirtualBox home.
    if (args.size() > 2 && args[1] == "--standin-vm-process" && args[2] == vbox_home())
      found.emplace_back(atoi(entry->d_name), parent_of(entry->d_name));
  }
  closedir(proc);
  std::vector<int> pids;
  for (const auto& process : found) {
    // A process whose parent is also in the list is taken for a copy. With (100, parent 1) and
    // (101, parent 100), only 100 is returned.
    bool clone = false;
    for (const auto& other : found) clone = clone || other.first == process.second;
    if (!clone) pids.push_back(process.first);
  }
  return pids;
}

// Works from the registry alone, so it also reaches VM processes outside the task's process group.
// The slash after the slot path keeps a slot "a" from claiming the VMs of a slot "ab".
void TaskSlot::stop_vm_processes() {
  for (const RegisteredVm& vm : registered_vm_entries(registry())) {
    // In a shared home, only the VMs whose settings lie in this slot.
    if (!own_vbox_home_ && vm.settings_file.compare(0, slot().size() + 1, slot() + "/") != 0)
      continue;
    // The start time must match the recorded one, or the pid may by now belong to an unrelated
    // process.
    if (vm.pid <= 0 || start_time_of(vm.pid) != vm.pid_start) continue;
    kill(vm.pid, SIGCONT);
    kill(vm.pid, SIGKILL);
  }
}

// May be called repeatedly on one slot: VMs, slot files and logs carry over, while the scenario,
// output and record files are numbered per run. An empty setup.job keeps the vbox_job.xml already
// there.
TaskResult TaskSlot::run(const TaskSetup& setup) {
  ++runs_;
  TaskResult result;
  if (!setup.job.empty()) write("vbox_job.xml", setup.job);
  std::string scenario_path = root_.file("scenario-" + std::to_string(runs_) + ".txt");
  {
    // The enclosing block closes the stream, so the file is complete before the task starts.
    std::ofstream out(scenario_path);
    // Safety net: no VM process of a test outlives it by much.
    out << "[vm]\nlifetime = 150\n" << setup.scenario << "\n";
  }
  std::vector<std::string> env = task_environment(root_.file("home"), vbox_home(), scenario_path);
  std::string out_path = root_.file("output-" + std::to_string(runs_) + ".txt");
  std::string record_path = root_.file("record-" + std::to_string(runs_) + ".jsonl");

  std::vector<std::string> argv;
  if (setup.standalone) {
    argv.push_back(VMTENDER_PROGRAM);
  } else {
#ifdef ZORVA_CLIENT_PROGRAM
    // The fixture's init data is a sandboxed client's; here the task uses
    // the slot's own VirtualBox home instead.
    argv = {ZORVA_CLIENT_PROGRAM,
            "--slot",
            slot(),
            "--record",
            record_path,
            "--limit",
            std::to_string(setup.limit),
            "--no-progress",
            "--init-override",
            "using_sandbox=0"};
    // Arguments before "--" go to the client, those after it to the task.
    for (const auto& c : setup.client) argv.push_back(c);
    argv.push_back("--");
    argv.push_back(VMTENDER_PROGRAM);
#else
    result.log = "the client stand-in is not built";
    return result;
#endif
  }
  for (const auto& a : setup.args) argv.push_back(a);
  // The suite runs in the written cadence too (make test-poll-every-second).
  if (getenv("VMTENDER_E2E_POLL_EVERY_SECOND")) argv.push_back("--poll-every-second");

  // Markers left by the previous run would otherwise be reported as this run's.
  remove((slot() + "/zorva_finish_called").c_str());
  remove((slot() + "/zorva_temporary_exit").c_str());
  const std::string calls_log = vbox_home() + "/calls.log";
  // Taken before the start, so that only calls from this run on are counted and reported.
  const size_t calls_start = file_size(calls_log);
  double started = now();
  pid_t pid = spawn(argv, env, slot(), out_path);
  if (pid < 0) {
    result.log = "cannot start " + argv[0];
    return result;
  }
  // Tells the crasher that the task is over; without it, join would wait forever for a call that
  // never comes.
  std::atomic<bool> ended{false};
  // Waits for the chosen call to appear in the log for the given number of times, then for the
  // delay, and signals the task's whole group.
  std::thread crasher([&] {
    if (setup.kill_at_call.empty()) return;
    size_t offset = calls_start;
    std::string unread;
    int seen = 0;
    while (!ended && seen < setup.kill_at_occurrence) {
      std::string text = read_file_from(calls_log, offset);
      offset += text.size();
      // A poll may catch half a line. "controlvm x pau" stays in unread until "se" and the newline
      // arrive, and is then counted once.
      unread += text;
      for (size_t end; (end = unread.find('\n')) != std::string::npos; unread.erase(0, end + 1))
        if (begins_with(without_quiet_flag(unread.substr(0, end)), setup.kill_at_call)) ++seen;
      usleep(20000);
    }
    for (double at = now() + setup.kill_delay; !ended && now() < at;) usleep(10000);
    if (ended) return;
    // Under the client the task leads a group of its own, so the signal hits the task and leaves
    // the client running to see it end.
    pid_t task = setup.standalone ? pid : task_pid_from_record(record_path);
    if (task > 0 && kill(-task, setup.kill_signal) == 0) result.crashed = true;
  });
  // Edits run in list order, at times counted from the start. The thread does not watch for the
  // task's end, so run returns no earlier than the last edit's time.
  std::thread editor([&] {
    for (const FileEdit& edit : setup.edits) {
      while (now() < started + edit.at) usleep(20000);
      std::string path = slot() + "/" + edit.file;
      std::string text = read_file(path);
      size_t at = text.find(edit.from);
      if (at == std::string::npos) continue;  // the test's checks then fail
      text.replace(at, edit.from.size(), edit.to);
      std::ofstream(path + ".edit", std::ios::binary | std::ios::trunc) << text;
      // The temporary stream above is closed at the end of its statement, and rename swaps the
      // file in one step, so the task reads either the old text or the new one, never a part.
      rename((path + ".edit").c_str(), path.c_str());
    }
  });
  // The client was given setup.limit itself; the 30 s on top leave it time to act before its group
  // is killed.
  result.status = wait_for(pid, setup.limit + 30, result.killed);
  ended = true;
  // The crasher writes to result, so it must have finished before result is read or returned.
  crasher.join();
  editor.join();
  result.seconds = now() - started;
  result.terminal = read_file(out_path);
  if (result.killed) stop_vm_processes();

  std::string log = read(std::string("stderr.txt"));
  // stderr.txt grows over the runs of a slot. With 500 bytes seen, a size of 800 yields the last
  // 300; a size of 200 means the file was begun anew, and all of it is taken.
  result.log = log.size() >= log_seen_ ? log.substr(log_seen_) : log;
  log_seen_ = log.size();
  for (const auto& call : split_lines(read_file_from(calls_log, calls_start)))
    result.calls.push_back(without_quiet_flag(call));
  result.records = split_lines(read_file(record_path));
  result.finish_called = exists("zorva_finish_called");
  result.temporary_exit = exists("zorva_temporary_exit");
  if (result.temporary_exit) result.temporary_exit_text = read("zorva_temporary_exit");
  // Without a client the program's own output matters too, and so it joins the log that the tests
  // search.
  if (setup.standalone) result.log += "--- output\n" + read_file(out_path);
  return result;
}

// The same result name gives the same VM name in each run, which lets a test work out the name
// beforehand.
std::string vm_name_for(const std::string& result_name) {
  return "zorva_" + md5_string(result_name).substr(0, 16);
}

// A plain text search, not a parser: the first occurrence of the key wins, at whatever depth. A
// missing key gives "".
std::string json_field(const std::string& record, const std::string& key) {
  std::string pattern = "\"" + key + "\":";
  size_t at = record.find(pattern);
  if (at == std::string::npos) return "";
  at += pattern.size();
  while (at < record.size() && record[at] == ' ') ++at;
  if (at >= record.size()) return "";
  if (record[at] != '"') {
    // Numbers and literals end at the next comma or brace: "t": 12.5, gives 12.5.
    size_t end = record.find_first_of(",}", at);
    return record.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string value;
  for (size_t i = at + 1; i < record.size(); ++i) {
    char c = record[i];
    if (c == '"') break;
    // A backslash that is the last character of the record is kept as it stands.
    if (c != '\\' || i + 1 >= record.size()) {
      value += c;
      continue;
    }
    char e = record[++i];
    switch (e) {
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'u':
        if (i + 4 < record.size()) {
          value += static_cast<char>(strtol(record.substr(i + 1, 4).c_str(), nullptr, 16));
          i += 4;
        }
        break;
      // Covers the escaped quote, backslash and slash, which stand for themselves.
      default:
        value += e;
    }
  }
  return value;
}

// The elements are inserted as raw XML, so the caller does any escaping.
std::string job_xml(const std::string& elements) {
  return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n" +
         elements + "\n</vbox_job>\n";
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
