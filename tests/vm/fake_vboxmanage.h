// A tiny VBoxManage for unit tests: a shell script put first on PATH inside a
// TempDir that is also the working (slot) directory. It records every call,
// one line per call with each argument in brackets, and prints a canned
// answer chosen by the command's words, the first file that exists of
//   out/<verb>.<second word after it>, out/<verb>.<first word after it>, out/<verb>
// where the verb is the word after -q ("snapshot.list" answers
// snapshot "vm" list; "list.hostinfo" answers list hostinfo); a file with
// ".<n>" appended answers only the n-th call of that key (every call counts). Sleeps are recorded
// instead of taken.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

inline std::vector<double>& recorded_sleeps() {
  static std::vector<double> sleeps;
  return sleeps;
}
inline void record_sleep(double seconds) { recorded_sleeps().push_back(seconds); }

class FakeVBoxManage {
 public:
  FakeVBoxManage() : sleep_hook_(record_sleep), in_slot_(dir_.path()) {
    recorded_sleeps().clear();
    mkdir(dir_.file("bin").c_str(), 0755);
    mkdir(dir_.file("out").c_str(), 0755);
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        dir_.path() +
        "'\n"
        "line=''\n"
        "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "printf '%s\\n' \"$line\" >> \"$d/calls\"\n"
        "for key in \"$2.$4\" \"$2.$3\" \"$2\"; do\n"
        "  k=$(printf '%s' \"$key\" | tr '/' '_')\n"
        "  c=$(cat \"$d/count.$k\" 2>/dev/null || echo 0); c=$((c+1))\n"
        "  echo $c > \"$d/count.$k\"\n"
        "  if [ -z \"$answered\" ] && [ -f \"$d/out/$key.$c\" ]; then\n"
        "    cat \"$d/out/$key.$c\"; answered=1\n"
        "  fi\n"
        "  if [ -z \"$answered\" ] && [ -f \"$d/out/$key\" ]; then cat \"$d/out/$key\"; "
        "answered=1; fi\n"
        "done\n";
    dir_.write("bin/VBoxManage", script);
    chmod(dir_.file("bin/VBoxManage").c_str(), 0755);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.file("bin") + ":" + old_path_).c_str(), 1);
  }
  ~FakeVBoxManage() { setenv("PATH", old_path_.c_str(), 1); }
  FakeVBoxManage(const FakeVBoxManage&) = delete;
  FakeVBoxManage& operator=(const FakeVBoxManage&) = delete;

  // The answer to a command key ("showvminfo", "snapshot.list", "list.hostinfo").
  void answer(const std::string& key, const std::string& text) { dir_.write("out/" + key, text); }
  // The answer to the n-th call of that key only.
  void answer_call(const std::string& key, int n, const std::string& text) {
    dir_.write("out/" + key + "." + std::to_string(n), text);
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
  const TempDir& dir() const { return dir_; }
  std::string slot() const {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
  }

 private:
  TempDir dir_;
  ScopedSleepHook sleep_hook_;
  ScopedWorkingDir in_slot_;
  std::string old_path_;
};
