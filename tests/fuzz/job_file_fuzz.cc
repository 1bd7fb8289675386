// The job description vbox_job.xml, read from the slot as start-up reads it
// (a first line naming a soft link is followed, as for any logical file),
// or as --check-job reads it, keeping the problems (the first byte chooses).
#include <cmath>
#include <string>

#include "driver/job_file.h"
#include "lib/error_codes.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/vm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = fuzz::temp_path("vbox_job.xml");
  fuzz::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  VM_CONTROL vm;
  JOB_FILE_READING reading;
  reading.quiet = true;
  int rc = parse_job_file(vm, path.c_str(), data[0] & 1 ? &reading : nullptr);
  FUZZ_CHECK(rc == 0 || rc == ERR_XML_PARSE || rc == ERR_FOPEN);
  for (const JOB_PROBLEM& problem : reading.problems) {
    FUZZ_CHECK(problem.line >= 0 && !problem.text.empty());
  }

  // A number that is not finite never reads: a task must end.
  FUZZ_CHECK(std::isfinite(vm.job_duration) && std::isfinite(vm.minimum_checkpoint_interval));
  if (data[0] & 1) FUZZ_CHECK(reading.rule_lines.size() == vm.port_forwards.size());
  for (const PORT_FORWARD& rule : vm.port_forwards) {
    FUZZ_CHECK(rule.host_port >= 1 && rule.host_port <= 65535);
    FUZZ_CHECK(rule.guest_port >= 1 && rule.guest_port <= 65535);
  }
  // Names joined to shared/ stay inside it.
  for (const std::string& name : vm.copy_to_shared) {
    FUZZ_CHECK(stays_in_shared_directory(name.c_str()));
  }
  for (const std::string& name : vm.trickle_trigger_files) {
    FUZZ_CHECK(stays_in_shared_directory(name.c_str()));
  }
  FUZZ_CHECK(stays_in_shared_directory(vm.completion_trigger_file.c_str()));
  return 0;
}
