// Writing and reading the checkpoint state file.
#include "driver/checkpoint.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "driver/failure_policy.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/foreign_file.h"

// Keeps two small text records: the running times and ports of a VM, and the way a task finished.
// Both are written through the durable file writer and read back with a size limit. The parsers
// fill local values first and hand them over only when the whole record is accepted, so a bad
// record leaves the caller's data as it was. A finish record is read in two layouts, told apart by
// the first line, but written in the versioned one only. The same kind and status can also travel
// as a single line of text.
const char* const CHECKPOINT_FILENAME = "vbox_checkpoint.txt";
const char* const FINISH_RECORD_FILENAME = "vbox_finish.txt";

namespace {

// Anything longer is not a checkpoint line of ours.
const size_t kMaxCheckpointBytes = 4096;

// Moves p past the number only on success, so calls can be chained along one line. Leading blanks
// are skipped by strtod.
bool next_double(const char*& p, double& value) {
  char* end = nullptr;
  value = strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

// errno is cleared first because strtol sets it on overflow but does not reset it on success. The
// INT_MIN and INT_MAX test matters where long is wider than int.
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

// Expects two times and two ports, as in "12.5 10.25 8080 3389". Text after the fourth number is
// not looked at.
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
  // snprintf returns the length it needed, so a time with hundreds of digits is refused here
  // instead of being written cut short.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) return ERR_BUFFER_OVERFLOW;
  return write_file_durably(path, std::string(line, static_cast<size_t>(length)));
}

// Everything is zeroed first, so a missing or malformed file reads as a fresh start with no ports
// chosen.
void read_checkpoint(double& elapsed_time, double& cpu_time, VM_JOB& vm, const char* path) {
  elapsed_time = 0;
  cpu_time = 0;
  vm.pf_host_port = 0;
  vm.remote_desktop_port = 0;
  std::string text;
  if (read_record_file(path, text, kMaxCheckpointBytes) != 0) return;
  parse_checkpoint(text.c_str(), elapsed_time, cpu_time, vm.pf_host_port, vm.remote_desktop_port);
}

namespace {

const char kFinishRecordVersionLine[] = "finish record 2";
const char kVersionedRecordStart[] = "finish record ";

// The whole line must be the number: "12" passes, "12x" and an empty line do not.
bool parse_status(const std::string& line, int& status) {
  const char* p = line.c_str();
  return next_int(p, status) && *p == '\0';
}

// The kind of an unversioned record, told by its status and the steps that
// release stored for each of its ends (the first rule that matches wins);
// false for a combination it never wrote.
bool unversioned_record_kind(bool status_from_vm, int status, const std::string& step_line,
                             END_KIND& end) {
  // An unknown step name rejects the record, even when the status alone would settle the kind.
  std::vector<EXIT_STEP> steps;
  std::istringstream words(step_line);
  std::string word;
  while (words >> word) {
    EXIT_STEP step;
    if (!exit_step_from_name(word, step)) return false;
    steps.push_back(step);
  }
  auto has = [&steps](EXIT_STEP step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  // The order of these tests matters, as steps are weighed before the status: a record with
  // SAVE_TIMES is a start failure or a registration even if its status is 0.
  if (status_from_vm) {
    end = END_KIND::PREMATURE_STOP;
  } else if (has(EXIT_STEP::OUTPUT_MARKER)) {
    end = END_KIND::JOB_DONE;
  } else if (has(EXIT_STEP::REPORT_EXIT_CODE)) {
    end = END_KIND::VM_EXITED;
  } else if (has(EXIT_STEP::SAVE_TIMES)) {
    // Without a clean-up it was --register_only (ERR_FOPEN) or the service
    // crash at start, whose VM is now removed too.
    end = has(EXIT_STEP::DUMP_LOGS) ? END_KIND::START_FAILURE_UNKNOWN
          : status == ERR_FOPEN     ? END_KIND::REGISTERED_ONLY
                                    : END_KIND::START_FAILURE_LOST;
  } else if (status == kGuestOutOfMemoryStatus) {
    end = END_KIND::GUEST_OUT_OF_MEMORY;
  } else if (status == kAbortedStatus) {
    end = END_KIND::ABORT;
  } else if (status == 0) {
    // Status 0 without the marker step still counts as a done job unless logs were dumped.
    end = has(EXIT_STEP::DUMP_LOGS) ? END_KIND::GUEST_DONE : END_KIND::JOB_DONE;
  } else {
    return false;
  }
  return true;
}

// The kind of a finish and its status, as both records hold them.
bool parse_finish_end(const std::string& kind, const std::string& status, FINISH_RECORD& record) {
  // Kinds whose way out is not FINISH are refused, so a record cannot bring back an end that does
  // not finish the task.
  return end_kind_from_name(kind, record.end) && way_out_of(record.end) == OUTCOME::FINISH &&
         parse_status(status, record.status);
}

// The name line is already consumed by the caller; the status and step lines follow. The step line
// may be empty but must be there.
bool parse_unversioned_record(const std::string& name, std::istringstream& in,
                              FINISH_RECORD& record) {
  std::string status, steps;
  if (!std::getline(in, status) || !std::getline(in, steps)) return false;
  FINISH_RECORD read;
  read.vm_name = name;
  // The word "vm" stands where the number would be, so the status is set to kAbortedStatus and the
  // kind becomes PREMATURE_STOP.
  const bool from_vm = status == "vm";
  if (from_vm) {
    read.status = kAbortedStatus;
  } else if (!parse_status(status, read.status)) {
    return false;
  }
  if (!unversioned_record_kind(from_vm, read.status, steps, read.end)) return false;
  record = read;
  return true;
}

}  // namespace

bool parse_finish_record(const std::string& text, FINISH_RECORD& record) {
  std::istringstream in(text);
  std::string first;
  if (!std::getline(in, first) || first.empty()) return false;
  // The prefix alone decides the layout, so "finish record 3" goes on to the version test and is
  // refused instead of being taken for a VM name.
  if (first.compare(0, sizeof(kVersionedRecordStart) - 1, kVersionedRecordStart) != 0) {
    return parse_unversioned_record(first, in, record);
  }
  if (first != kFinishRecordVersionLine) return false;  // a version this release does not know
  std::string name, kind, status, rest;
  if (!std::getline(in, name) || !std::getline(in, kind) || !std::getline(in, status)) {
    return false;
  }
  // An empty line after the status is tolerated; text on it rejects the record.
  if (name.empty() || (std::getline(in, rest) && !rest.empty())) return false;
  FINISH_RECORD read;
  read.vm_name = name;
  if (!parse_finish_end(kind, status, read)) return false;
  record = read;
  return true;
}

std::string finish_fact(const FINISH_RECORD& record) {
  return std::string(end_kind_name(record.end)) + " " + std::to_string(record.status);
}

// Splits at the first space, the reverse of finish_fact. The fact carries no VM name, so the one
// already in record is kept.
bool parse_finish_fact(const std::string& fact, FINISH_RECORD& record) {
  const size_t space = fact.find(' ');
  if (space == std::string::npos) return false;
  FINISH_RECORD read;
  read.vm_name = record.vm_name;
  if (!parse_finish_end(fact.substr(0, space), fact.substr(space + 1), read)) return false;
  record = read;
  return true;
}

int write_finish_record(const FINISH_RECORD& record, const char* path) {
  // The format has one field per line, so a line break in the name would shift the kind and
  // status, and the reader refuses an empty name.
  if (record.vm_name.empty() || record.vm_name.find('\n') != std::string::npos) {
    return ERR_BUFFER_OVERFLOW;
  }
  std::string text = std::string(kFinishRecordVersionLine) + "\n" + record.vm_name + "\n" +
                     end_kind_name(record.end) + "\n" + std::to_string(record.status) + "\n";
  return write_file_durably(path, text);
}

// False covers both an unreadable file and a rejected record, and leaves record unchanged.
bool read_finish_record(FINISH_RECORD& record, const char* path) {
  std::string text;
  if (read_record_file(path, text, kMaxCheckpointBytes) != 0) return false;
  return parse_finish_record(text, record);
}
