// Writing and reading the checkpoint state file.
#include "driver/checkpoint.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "driver/failure_policy.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"

const char* const CHECKPOINT_FILENAME = "vbox_checkpoint.txt";
const char* const FINISH_RECORD_FILENAME = "vbox_finish.txt";

namespace {

// Anything longer is not a checkpoint line of ours.
const size_t kMaxCheckpointBytes = 4096;

bool next_double(const char*& p, double& value) {
  char* end = nullptr;
  value = strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

bool next_int(const char*& p, int& value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  p = end;
  return true;
}

}  // namespace

bool parse_checkpoint(const char* text, double& elapsed_time, double& cpu_time, int& pf_host_port,
                      int& remote_desktop_port) {
  if (text == nullptr) return false;
  const char* p = text;
  double elapsed = 0, cpu = 0;
  int pf = 0, rd = 0;
  if (!next_double(p, elapsed) || !next_double(p, cpu) || !next_int(p, pf) || !next_int(p, rd)) {
    return false;
  }
  // Times that are not finite would never compare or add up again.
  if (!isfinite(elapsed) || !isfinite(cpu)) return false;
  elapsed_time = elapsed;
  cpu_time = cpu;
  pf_host_port = pf;
  remote_desktop_port = rd;
  return true;
}

int write_checkpoint(double elapsed_time, double cpu_time, const VM_JOB& vm, const char* path) {
  char line[256];
  int length = snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed_time, cpu_time,
                        vm.pf_host_port, vm.remote_desktop_port);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) return ERR_BUFFER_OVERFLOW;
  return write_file_durably(path, std::string(line, static_cast<size_t>(length)));
}

void read_checkpoint(double& elapsed_time, double& cpu_time, VM_JOB& vm, const char* path) {
  elapsed_time = 0;
  cpu_time = 0;
  vm.pf_host_port = 0;
  vm.remote_desktop_port = 0;
  std::string text;
  if (read_file_string(path, text, kMaxCheckpointBytes) != 0) return;
  parse_checkpoint(text.c_str(), elapsed_time, cpu_time, vm.pf_host_port, vm.remote_desktop_port);
}

bool parse_finish_record(const std::string& text, FINISH_RECORD& record) {
  std::istringstream in(text);
  std::string name, status, steps;
  if (!std::getline(in, name) || !std::getline(in, status) || !std::getline(in, steps)) {
    return false;
  }
  if (name.empty()) return false;
  FINISH_RECORD read;
  read.vm_name = name;
  if (status == "vm") {
    // An earlier version recorded a premature shutdown's status as the VM's
    // exit status, to be read after the clean-up: no longer readable now.
    read.status = kAbortedStatus;
  } else {
    const char* p = status.c_str();
    if (!next_int(p, read.status) || *p != '\0') return false;
  }
  std::istringstream words(steps);
  std::string word;
  while (words >> word) {
    EXIT_STEP step;
    if (!exit_step_from_name(word, step)) return false;
    read.steps.push_back(step);
  }
  record = read;
  return true;
}

int write_finish_record(const FINISH_RECORD& record, const char* path) {
  if (record.vm_name.empty() || record.vm_name.find('\n') != std::string::npos) {
    return ERR_BUFFER_OVERFLOW;
  }
  std::string text = record.vm_name + "\n";
  text += std::to_string(record.status);
  text += "\n";
  for (size_t i = 0; i < record.steps.size(); ++i) {
    if (i > 0) text += ' ';
    text += exit_step_name(record.steps[i]);
  }
  text += "\n";
  return write_file_durably(path, text);
}

bool read_finish_record(FINISH_RECORD& record, const char* path) {
  std::string text;
  if (read_file_string(path, text, kMaxCheckpointBytes) != 0) return false;
  return parse_finish_record(text, record);
}
