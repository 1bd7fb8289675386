#include "driver/job_check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/file_utils.h"

namespace {

const int kHighestPort = 65535;

std::string number_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

// Digits only and not 0: what VBoxManage takes as a memory size.
bool is_memory_size(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(text) > 0;
}

bool is_qemu_disk_bus(const std::string& type) {
  for (const char* bus : {"ide", "IDE", "sata", "SATA"}) {
    if (type == bus) return true;
  }
  return false;
}

// What QEMU cannot do that the job asks for, or does otherwise than
// VirtualBox. Under any, QEMU runs the job only where VirtualBox is not
// usable, so there its refusals are warnings that say so.
void check_for_qemu(const VM_JOB& vm, bool only_when_chosen,
                    const std::function<int(const char*)>& line_of,
                    std::vector<JOB_PROBLEM>& problems) {
  const std::string under = only_when_chosen ? "under QEMU (where VirtualBox is not usable), " : "";
  // value: the element's value, when the message quotes it.
  auto add = [&](bool refusal, const char* element, const std::string& text,
                 const std::string& value = "") {
    std::string subject = "<" + std::string(element) + ">";
    if (!value.empty()) subject += " '" + value + "'";
    problems.push_back(
        {line_of(element), refusal && !only_when_chosen, subject + ": " + under + text});
  };
  if (vm.enable_isocontextualization && !vm.enable_cache_disk) {
    add(true, "enable_isocontextualization",
        "an ISO image without <enable_cache_disk> leaves QEMU no writable disk to keep the "
        "VM's snapshots in, so the job could take no checkpoint");
  }
  if (vm.enable_shared_directory) {
    add(false, "enable_shared_directory",
        "QEMU takes no snapshot while the guest has the shared directory mounted: the guest "
        "must mount it only while it reads or writes it, or checkpoints are skipped");
  }
  if (vm.enable_remotedesktop) {
    add(false, "enable_remotedesktop",
        "QEMU offers the remote desktop as VNC on 127.0.0.1, not as VirtualBox's RDP");
  }
  if (!is_qemu_disk_bus(vm.vm_disk_controller_type)) {
    add(false, "vm_disk_controller_type", "QEMU attaches the disk to an IDE controller",
        vm.vm_disk_controller_type);
  }
}

}  // namespace

std::vector<JOB_PROBLEM> check_job(const VM_JOB& vm, const JOB_FILE_READING& reading,
                                   const std::string& slot_dir) {
  std::vector<JOB_PROBLEM> problems = reading.problems;
  auto line_of = [&](const char* element) {
    auto it = reading.given.find(element);
    return it == reading.given.end() ? 0 : it->second;
  };
  auto error = [&](int line, const std::string& text) { problems.push_back({line, true, text}); };

  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  if (!hypervisor_kind(vm.hypervisor, kind)) {
    problems.push_back(unknown_hypervisor_problem(vm, reading));
  } else if (kind != HYPERVISOR_KIND::VIRTUALBOX) {
    check_for_qemu(vm, kind == HYPERVISOR_KIND::ANY, line_of, problems);
  }
  if (vm.memory_size_mb.empty()) {
    error(0, "no <memory_size_mb>: creating the VM needs the guest's memory in MB");
  } else if (!is_memory_size(vm.memory_size_mb)) {
    error(line_of("memory_size_mb"),
          "<memory_size_mb> '" + vm.memory_size_mb + "' is not a whole number of MB");
  }
  if (vm.job_duration < 0) {
    error(line_of("job_duration"), "<job_duration> " + number_text(vm.job_duration) +
                                       " is negative: give the job's seconds, or 0 to let the "
                                       "guest tell when it is done");
  }
  if (vm.minimum_checkpoint_interval < 0) {
    problems.push_back({line_of("minimum_checkpoint_interval"), false,
                        "<minimum_checkpoint_interval> " +
                            number_text(vm.minimum_checkpoint_interval) +
                            " is negative: checkpoints come as often as the client asks"});
  }
  // VBoxManage refuses a forward to a guest port that is none; a run takes
  // the host port saved by an earlier run, or a free one, never the file's.
  struct Port {
    const char* element;
    int value;
    bool run_goes_on;
  } ports[] = {{"pf_guest_port", vm.pf_guest_port, false},
               {"pf_host_port", vm.pf_host_port, true}};
  for (const Port& port : ports) {
    if (port.value < 0 || port.value > kHighestPort) {
      problems.push_back({line_of(port.element), true,
                          "<" + std::string(port.element) + "> " + std::to_string(port.value) +
                              " is not a port (1 to 65535, or 0 for none)",
                          port.run_goes_on});
    }
  }

  // The images creation attaches; the floppy image and the shared directory
  // are made by the task itself.
  std::vector<std::pair<const char*, std::string>> images;
  if (vm.enable_isocontextualization) {
    images.push_back({"ISO image", vm.iso_image_file});
    if (vm.enable_cache_disk) images.push_back({"cache disk", vm.cache_disk_file});
  } else {
    images.push_back({"disk image", vm.disk_image_file});
  }
  for (const auto& image : images) {
    if (!file_exists((slot_dir + "/" + image.second).c_str())) {
      error(0, std::string("the ") + image.first + " " + image.second + " is not in " + slot_dir);
    }
  }

  // Problems of no single line (0) go last.
  auto place = [](const JOB_PROBLEM& p) { return p.line == 0 ? INT_MAX : p.line; };
  std::stable_sort(problems.begin(), problems.end(),
                   [&](const JOB_PROBLEM& a, const JOB_PROBLEM& b) { return place(a) < place(b); });
  return problems;
}

JOB_PROBLEM unknown_hypervisor_problem(const VM_JOB& vm, const JOB_FILE_READING& reading) {
  auto given = reading.given.find("hypervisor");
  return {given == reading.given.end() ? 0 : given->second, true,
          "<hypervisor> '" + vm.hypervisor + "' is none of virtualbox, qemu and any"};
}

bool has_errors(const std::vector<JOB_PROBLEM>& problems) {
  return std::any_of(problems.begin(), problems.end(),
                     [](const JOB_PROBLEM& p) { return p.is_error; });
}

bool stops_run(const JOB_PROBLEM& problem) { return problem.is_error && !problem.run_goes_on; }

std::string problem_text(const JOB_PROBLEM& problem) {
  if (problem.line == 0) return problem.text;
  return "line " + std::to_string(problem.line) + ": " + problem.text;
}

void log_job_problems(const std::vector<JOB_PROBLEM>& problems, const std::string& path) {
  for (const JOB_PROBLEM& p : problems) {
    driver_log("%s %s: %s\n", stops_run(p) ? "ERROR:" : "WARNING:", path.c_str(),
               problem_text(p).c_str());
  }
}

bool job_unusable(const VM_JOB& vm, const JOB_FILE_READING& reading) {
  char slot[4096];
  std::vector<JOB_PROBLEM> problems =
      check_job(vm, reading, get_current_dir(slot) ? std::string(slot) : std::string("."));
  log_job_problems(problems, reading.path);
  if (std::none_of(problems.begin(), problems.end(), stops_run)) return false;
  driver_log(
      "ERROR: the job file cannot be used; the task stops before its VM is created. "
      "The manual page vbox_job.xml(5) describes the format.\n");
  return true;
}
