// A tiny VBoxManage for unit tests: a shell script put first on PATH inside a
// TempDir that is also the working (slot) directory. It records every call,
// one line per call with each argument in brackets, and prints a canned
// answer chosen by the command's words, the first file that exists of
//   out/<verb>.<second word after it>, out/<verb>.<first word after it>, out/<verb>
// where the verb is the word after -q ("snapshot.list" answers
// snapshot "vm" list; "list.hostinfo" answers list hostinfo); a file with
// ".<n>" appended answers only the n-th call of that key (every call counts).
// The exit status is the one given with the answer, else 1 when the answer
// holds "(0x" or "VBoxManage: error:" and 0 otherwise, as VirtualBox's is.
// An answer marked as hanging never comes: the tool sleeps until it is killed.
// A call marked as killed does what it would and then ends by the signal
// given, without an exit status, as a tool that a signal to the task's
// process group reached at its end.
// As VirtualBox's VM process does, a successful startvm puts a new VM log in
// place (a copy of what the test wrote there), unless told to leave it.
// As VirtualBox, it knows the VM no more after a successful unregistervm:
// showvminfo then says so (VBOX_E_OBJECT_NOT_FOUND), whatever its answers,
// until a createvm or registervm succeeds.
// Sleeps are recorded instead of taken.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

inline std::vector<double>& recorded_sleeps() {
  static std::vector<double> sleeps;
  return sleeps;
}
// The tool made unstartable, and how many sleeps it stays so (0: for good).
inline std::string& unstartable_tool() {
  static std::string path;
  return path;
}
inline int& sleeps_until_startable() {
  static int sleeps = 0;
  return sleeps;
}
inline void record_sleep(double seconds) {
  recorded_sleeps().push_back(seconds);
  if (sleeps_until_startable() > 0 && --sleeps_until_startable() == 0) {
    chmod(unstartable_tool().c_str(), 0755);
  }
}

class FakeVBoxManage {
 public:
  FakeVBoxManage() : sleep_hook_(record_sleep), in_slot_(dir_.path()) {
    recorded_sleeps().clear();
    sleeps_until_startable() = 0;
    mkdir(dir_.file("bin").c_str(), 0755);
    mkdir(dir_.file("out").c_str(), 0755);
    mkdir(dir_.file("status").c_str(), 0755);
    mkdir(dir_.file("hang").c_str(), 0755);
    mkdir(dir_.file("kill").c_str(), 0755);
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        dir_.path() +
        "'\n"
        "line=''\n"
        "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "printf '%s\\n' \"$line\" >> \"$d/calls\"\n"
        "answer=''\n"
        "killer=''\n"
        "for key in \"$2.$4\" \"$2.$3\" \"$2\"; do\n"
        "  k=$(printf '%s' \"$key\" | tr '/' '_')\n"
        "  c=$(cat \"$d/count.$k\" 2>/dev/null || echo 0); c=$((c+1))\n"
        "  echo $c > \"$d/count.$k\"\n"
        "  for name in \"$key.$c\" \"$key\"; do\n"
        "    if [ -z \"$answer\" ] && [ -f \"$d/out/$name\" ]; then answer=$name; fi\n"
        "    if [ -z \"$killer\" ] && [ -f \"$d/kill/$name\" ]; then killer=$(cat \"$d/kill/$name\"); fi\n"
        "  done\n"
        "done\n"
        "if [ \"$2\" = showvminfo ] && [ -f \"$d/vm_gone\" ]; then answer=vm_gone; fi\n"
        "status=0\n"
        "if [ -n \"$answer\" ]; then\n"
        "  if [ -f \"$d/hang/$answer\" ]; then exec sleep 1000; fi\n"
        "  cat \"$d/out/$answer\"\n"
        "  if [ -f \"$d/status/$answer\" ]; then status=$(cat \"$d/status/$answer\")\n"
        "  elif grep -qF -e '(0x' -e 'VBoxManage: error:' \"$d/out/$answer\"; then status=1; fi\n"
        "fi\n"
        "if [ \"$status\" = 0 ]; then\n"
        "  case \"$2\" in\n"
        "    unregistervm) : > \"$d/vm_gone\" ;;\n"
        "    createvm|registervm) rm -f \"$d/vm_gone\" ;;\n"
        "    startvm) [ -f \"$d/startvm_leaves_the_log\" ] || for log in \"$d\"/*/Logs/VBox.log; do\n"
        "        [ -f \"$log\" ] && cp \"$log\" \"$log.new\" && mv \"$log.new\" \"$log\"; done ;;\n"
        "  esac\n"
        "fi\n"
        "if [ -n \"$killer\" ]; then kill -s \"$killer\" $$; fi\n"
        "exit \"$status\"\n";
    dir_.write("bin/VBoxManage", script);
    chmod(dir_.file("bin/VBoxManage").c_str(), 0755);
    dir_.write("out/vm_gone", read_data("showvminfo_not_found.txt"));
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.file("bin") + ":" + old_path_).c_str(), 1);
  }
  ~FakeVBoxManage() {
    sleeps_until_startable() = 0;
    setenv("PATH", old_path_.c_str(), 1);
  }
  FakeVBoxManage(const FakeVBoxManage&) = delete;
  FakeVBoxManage& operator=(const FakeVBoxManage&) = delete;

  // The answer to a command key ("showvminfo", "snapshot.list", "list.hostinfo").
  // A status of -1 lets the answer's text decide (see above).
  void answer(const std::string& key, const std::string& text, int exit_status = -1) {
    write_answer(key, text, exit_status);
  }
  // The answer to the n-th call of that key only.
  void answer_call(const std::string& key, int n, const std::string& text, int exit_status = -1) {
    write_answer(key + "." + std::to_string(n), text, exit_status);
  }
  // startvm leaves the VM log as it is: the new VM process has not replaced
  // it yet when startvm returns.
  void startvm_leaves_the_vm_log() { dir_.write("startvm_leaves_the_log", ""); }
  // The key's calls (or only its n-th) hang until they are killed.
  void hang(const std::string& key) { write_hang(key); }
  void hang_call(const std::string& key, int n) { write_hang(key + "." + std::to_string(n)); }
  // The key's calls (or only its n-th) end by the signal (a name: "PIPE")
  // once they have done their work.
  void kill(const std::string& key, const std::string& signal) {
    dir_.write("kill/" + key, signal);
  }
  void kill_call(const std::string& key, int n, const std::string& signal) {
    kill(key + "." + std::to_string(n), signal);
  }
  // The tool cannot be started (as under a process limit) until the n-th
  // sleep; with n 0, for good.
  void unstartable_until_sleep(int n) {
    unstartable_tool() = dir_.file("bin/VBoxManage");
    sleeps_until_startable() = n;
    chmod(unstartable_tool().c_str(), 0644);
  }
  // Copies a recorded output from tests/data/vboxmanage.
  void answer_file(const std::string& key, const std::string& data_file) {
    answer(key, read_data(data_file));
  }
  static std::string read_data(const std::string& name) {
    std::string text;
    read_file_string((std::string(VMTENDER_TEST_DATA) + "/vboxmanage/" + name).c_str(), text);
    return text;
  }
  // Every call so far, each as "[arg][arg]...", without "[-q]".
  std::vector<std::string> calls() const {
    std::vector<std::string> result;
    std::istringstream in(dir_.read("calls"));
    std::string line;
    while (std::getline(in, line)) {
      const std::string prefix = "[-q]";
      result.push_back(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size())
                                                                   : line);
    }
    return result;
  }
  // The calls whose text contains the word.
  std::vector<std::string> calls_with(const std::string& word) const {
    std::vector<std::string> result;
    for (const std::string& call : calls()) {
      if (call.find(word) != std::string::npos) result.push_back(call);
    }
    return result;
  }
  // Puts a script of the test's own in the tool's place.
  void replace_tool(const std::string& script) {
    dir_.write("bin/VBoxManage", script);
    chmod(dir_.file("bin/VBoxManage").c_str(), 0755);
  }
  // A successful unregistervm came last (no createvm or registervm since).
  bool vm_unregistered() const { return file_exists(dir_.file("vm_gone").c_str()); }
  const TempDir& dir() const { return dir_; }
  std::string slot() const {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
  }

 private:
  void write_hang(const std::string& name) {
    write_answer(name, "", -1);
    dir_.write("hang/" + name, "");
  }
  void write_answer(const std::string& name, const std::string& text, int exit_status) {
    dir_.write("out/" + name, text);
    if (exit_status >= 0) dir_.write("status/" + name, std::to_string(exit_status));
  }

  TempDir dir_;
  ScopedSleepHook sleep_hook_;
  ScopedWorkingDir in_slot_;
  std::string old_path_;
};
