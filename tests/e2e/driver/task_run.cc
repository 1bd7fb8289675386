#include "tests/e2e/driver/task_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/md5.h"

extern char** environ;

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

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
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // posix_spawn has no working-directory action everywhere: change there
  // for the call and come back.
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  pid_t pid = -1;
  if (chdir(dir.c_str()) == 0) {
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
    if (cwd[0] && chdir(cwd) != 0) perror("chdir back");
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child up to limit seconds; then ends its process group.
int wait_for(pid_t pid, double limit, bool& killed) {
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
  std::vector<std::string> values;
  for (const auto& line : split_lines(registry))
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      values.push_back(line.substr(key.size() + 1));
  return values;
}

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

}  // namespace

int TaskResult::count_calls(const std::string& prefix) const {
  int n = 0;
  for (const auto& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

std::vector<std::string> TaskResult::records_with(const std::vector<std::string>& texts) const {
  std::vector<std::string> found;
  for (const auto& record : records) {
    bool all = true;
    for (const auto& t : texts) all = all && record.find(t) != std::string::npos;
    if (all) found.push_back(record);
  }
  return found;
}

std::string TaskResult::dump() const {
  std::string text =
      "exit status " + std::to_string(status) + (killed ? " (killed)" : "") + "\n--- calls\n";
  for (const auto& c : calls) text += c + "\n";
  text += "--- stderr.txt\n" + log + "--- records\n";
  for (const auto& r : records) text += r + "\n";
  return text;
}

TaskSlot::TaskSlot() {
  mkdir(slot().c_str(), 0755);
  mkdir(vbox_home().c_str(), 0755);
  mkdir(project().c_str(), 0755);
  mkdir(root_.file("home").c_str(), 0755);
}

TaskSlot::~TaskSlot() { stop_vm_processes(); }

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
  return utime(write("vm_image.vdi", "disk").c_str(), &epoch) == 0;
}

std::string TaskSlot::registry() const { return read_file(vbox_home() + "/standin-state.txt"); }

std::vector<std::string> TaskSlot::registered_vms() const {
  return registry_values(registry(), "name");
}

std::vector<std::string> TaskSlot::running_vms() const {
  std::vector<std::string> running;
  std::vector<std::string> names = registered_vms();
  std::vector<std::string> states = registry_values(registry(), "state");
  for (size_t i = 0; i < names.size() && i < states.size(); ++i)
    if (states[i] == "running" || states[i] == "paused" || states[i] == "starting" ||
        states[i] == "restoring")
      running.push_back(names[i]);
  return running;
}

void TaskSlot::stop_vm_processes() {
  std::string text = registry();
  std::vector<std::string> pids = registry_values(text, "pid");
  std::vector<std::string> starts = registry_values(text, "pidstart");
  for (size_t i = 0; i < pids.size() && i < starts.size(); ++i) {
    pid_t pid = static_cast<pid_t>(atol(pids[i].c_str()));
    if (pid <= 0 || start_time_of(pid) != atoll(starts[i].c_str())) continue;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
  }
}

TaskResult TaskSlot::run(const TaskSetup& setup) {
  ++runs_;
  TaskResult result;
  if (!setup.job.empty()) write("vbox_job.xml", setup.job);
  std::string scenario_path = root_.file("scenario-" + std::to_string(runs_) + ".txt");
  {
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
    for (const auto& c : setup.client) argv.push_back(c);
    argv.push_back("--");
    argv.push_back(VMTENDER_PROGRAM);
#else
    result.log = "the client stand-in is not built";
    return result;
#endif
  }
  for (const auto& a : setup.args) argv.push_back(a);

  remove((slot() + "/zorva_finish_called").c_str());
  remove((slot() + "/zorva_temporary_exit").c_str());
  double started = now();
  pid_t pid = spawn(argv, env, slot(), out_path);
  if (pid < 0) {
    result.log = "cannot start " + argv[0];
    return result;
  }
  std::thread editor([&] {
    for (const FileEdit& edit : setup.edits) {
      while (now() < started + edit.at) usleep(20000);
      std::string path = slot() + "/" + edit.file;
      std::string text = read_file(path);
      size_t at = text.find(edit.from);
      if (at == std::string::npos) continue;  // the test's checks then fail
      text.replace(at, edit.from.size(), edit.to);
      std::ofstream(path + ".edit", std::ios::binary | std::ios::trunc) << text;
      rename((path + ".edit").c_str(), path.c_str());
    }
  });
  result.status = wait_for(pid, setup.limit + 30, result.killed);
  editor.join();
  result.seconds = now() - started;
  if (result.killed) stop_vm_processes();

  std::string log = read(std::string("stderr.txt"));
  result.log = log.size() >= log_seen_ ? log.substr(log_seen_) : log;
  log_seen_ = log.size();
  std::vector<std::string> calls = split_lines(read_file(vbox_home() + "/calls.log"));
  for (size_t i = calls_seen_; i < calls.size(); ++i)
    result.calls.push_back(calls[i].compare(0, 3, "-q ") == 0 ? calls[i].substr(3) : calls[i]);
  calls_seen_ = calls.size();
  result.records = split_lines(read_file(record_path));
  result.finish_called = exists("zorva_finish_called");
  result.temporary_exit = exists("zorva_temporary_exit");
  if (result.temporary_exit) result.temporary_exit_text = read("zorva_temporary_exit");
  if (setup.standalone) result.log += "--- output\n" + read_file(out_path);
  return result;
}

std::string vm_name_for(const std::string& result_name) {
  return "zorva_" + md5_string(result_name).substr(0, 16);
}

std::string json_field(const std::string& record, const std::string& key) {
  std::string pattern = "\"" + key + "\":";
  size_t at = record.find(pattern);
  if (at == std::string::npos) return "";
  at += pattern.size();
  while (at < record.size() && record[at] == ' ') ++at;
  if (at >= record.size()) return "";
  if (record[at] != '"') {
    size_t end = record.find_first_of(",}", at);
    return record.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string value;
  for (size_t i = at + 1; i < record.size(); ++i) {
    char c = record[i];
    if (c == '"') break;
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
      default:
        value += e;
    }
  }
  return value;
}

std::string job_xml(const std::string& elements) {
  return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n" +
         elements + "\n</vbox_job>\n";
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
