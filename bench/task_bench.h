// What the benchmarks that run vmtender under the client stand-in share:
// starting a program in a directory of its own, the task's pid from the
// client's record, a table's cell, and the clean-up of a benchmark's folder.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/process_sample.h"

// Starts args[0] with args and exactly env in dir, input from /dev/null and
// output and error appended to the file output.
inline pid_t spawn_in(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& dir, const std::string& output) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "r", stdin) ||
      !freopen(output.c_str(), "a", stdout) || dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
    _exit(127);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// The task's pid from the client's record, once the client started it (0 before).
inline pid_t task_pid(const std::string& record) {
  std::string text = read_proc_file(record);
  size_t at = text.find("\"event\":\"start\",\"pid\":");
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + 22);
}

// A figure with its decimals, "-" for one not measured (negative).
inline std::string cell(double value, int decimals) {
  if (value < 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Removes the folder and everything in it; true when all went.
inline bool remove_tree(const std::string& root) {
  auto remove_entry = [](const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
  };
  return nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}
