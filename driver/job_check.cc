/*
 * Judges a job that has been read and decides whether a run may use it. check_job starts from the
 * problems the reader found, adds those of the settings, ports, shared directory and image files,
 * and returns them sorted by line. A problem carries both its severity and whether a run goes on
 * in spite of it, so one list serves the strict check and the more lenient run. job_unusable logs
 * that list for the task's slot and refuses the job if stops_run holds for an entry.
 */
#include "driver/job_check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>

#include "driver/guest_os_types.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/file_utils.h"

namespace {

const int kHighestPort = 65535;

// Six significant digits without trailing zeros: -0.5 stays "-0.5", where std::to_string would
// give "-0.500000", and 1234567 becomes "1.23457e+06".
std::string number_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

// Sizes that are likely given in another unit: a VM of less than 32 MB
// boots nothing (GB meant?), one of more than a TB is no task's (KB meant?).
const unsigned long long kFewestLikelyMb = 32;
const unsigned long long kMostLikelyMb = 1024 * 1024;
const unsigned long long kMostMb = 4294967295ULL;  // what VBoxManage takes (32 bits)

// The problem of a memory size, if it has one: VBoxManage takes a whole
// number of MB from 1 up.
void check_memory_size(const std::string& text, int line, std::vector<JOB_PROBLEM>& problems) {
  // At most one problem is reported for a size. Missing, malformed, zero and too large values are
  // errors; merely unlikely ones are warnings, so the run goes on with them.
  const std::string subject = "<memory_size_mb> '" + text + "'";
  if (text.empty()) {
    problems.push_back({line, true,
                        (line ? "<memory_size_mb> is empty" : "no <memory_size_mb>") +
                            std::string(": creating the VM needs the guest's memory in MB")});
    return;
  }
  // Signs, blanks, fractions and units all fail this test ("-512", "1.5", "512 MB"). The
  // conversions below therefore see nothing but digits.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    problems.push_back({line, true, subject + " is not a whole number of MB"});
    return;
  }
  // Leading zeros go first so that the length tells the magnitude: "0000000000512" becomes "512"
  // and is accepted, and "000" becomes "0".
  const size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (digits == "0") {
    problems.push_back({line, true, subject + ": the memory size must be at least 1 MB"});
  } else if (digits.size() > 10 || std::stoull(digits) > kMostMb) {
    // The length is tested before the value because std::stoull throws on a number it cannot hold.
    // The limit has 10 digits, so 11 are always too many, while 5000000000 has 10 and fails by
    // value.
    problems.push_back({line, true, subject + " is too large for a memory size in MB"});
  } else if (std::stoull(digits) < kFewestLikelyMb) {
    // A value of 4 gets this warning, 32 does not.
    problems.push_back(
        {line, false, subject + " MB is too little for a VM to boot: is the value in GB?"});
  } else if (std::stoull(digits) > kMostLikelyMb) {
    // Exactly 1048576 passes; 8388608, which is 8 GB written in KB, is warned about.
    problems.push_back({line, false, subject + " MB is more than a TB: is the value in KB?"});
  }
}

// The format the first bytes (and the last 512) of an image show, or "".
std::string disk_image_format(const std::string& head, const std::string& tail) {
  // The signature lies at offset 64, so 68 bytes are needed. The size test must stay in front:
  // compare throws when its start lies beyond the end of the string.
  if (head.size() >= 68 && head.compare(64, 4, "\x7f\x10\xda\xbe") == 0) return "VDI";
  if (head.compare(0, 4, "QFI\xfb") == 0) return "QCOW2";
  if (head.compare(0, 4, "KDMV") == 0 || head.compare(0, 21, "# Disk DescriptorFile") == 0) {
    return "VMDK";
  }
  // A VHD keeps this mark in a footer at the file's end, and the fixed-size kind has it only
  // there, which is why the tail is read at all.
  if (head.compare(0, 8, "conectix") == 0 || tail.compare(0, 8, "conectix") == 0) return "VHD";
  return "";
}

// What a file that is no disk image holds instead, from its first bytes.
std::string what_the_image_holds(const std::string& head) {
  if (head.empty()) return "it is empty";
  // The whole head that was read is tested, up to 65536 bytes, and the message gives the number
  // actually read.
  if (head.find_first_not_of('\0') == std::string::npos) {
    return "its first " + std::to_string(head.size()) + " bytes are zeros";
  }
  const size_t shown = std::min<size_t>(head.size(), 40);
  const std::string start = head.substr(0, shown);
  // Only plain ASCII with tabs and line ends counts as text; one other byte among the first 40
  // leads to the general answer below.
  if (std::all_of(start.begin(), start.end(), [](char c) {
        return (c >= ' ' && c < 127) || c == '\n' || c == '\r' || c == '\t';
      })) {
    // Cut at the first line end so that the problem stays on one log line: "404 Not
    // Found\r\nretry" is quoted as '404 Not Found'.
    std::string line = start.substr(0, start.find_first_of("\r\n"));
    return "it begins with the text '" + line + "' (a web page or message saved in its place?)";
  }
  return "its first bytes are none of theirs";
}

// A warning when the image file holds none of the disk formats VirtualBox
// and QEMU read (a download that failed leaves zeros or an error page).
void check_disk_image(const std::string& what, const std::string& name, const std::string& path,
                      std::vector<JOB_PROBLEM>& problems) {
  FILE* f = fopen(path.c_str(), "rb");
  // An image that cannot be opened gets no warning here; check_job has already tested that it
  // exists.
  if (!f) return;
  std::string head(65536, '\0');
  // Shrunk to the bytes really read, or the padding zeros of a short file would be taken for its
  // content.
  head.resize(fread(&head[0], 1, head.size(), f));
  std::string tail(512, '\0');
  // Seeking fails in a file shorter than 512 bytes. The tail is then left empty, and nothing is
  // lost since the head already holds the whole file.
  if (fseeko(f, -512, SEEK_END) == 0) {
    tail.resize(fread(&tail[0], 1, tail.size(), f));
  } else {
    tail.clear();
  }
  fclose(f);
  if (!disk_image_format(head, tail).empty()) return;
  // Only a warning: the signatures are a hint, and the hypervisor has the last word on the image.
  problems.push_back({0, false,
                      "the " + what + " " + name +
                          " has no VDI, VMDK, VHD or QCOW2 signature, so it is likely no disk "
                          "image: " +
                          what_the_image_holds(head)});
}

// Exactly these four spellings count; a mixed one such as "Sata" brings the warning that the disk
// goes to an IDE controller.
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
    // A refusal is an error only when the job names qemu itself. Under any, the same finding
    // becomes a warning, since VirtualBox may still run the job.
    problems.push_back(
        {line_of(element), refusal && !only_when_chosen, subject + ": " + under + text});
  };
  // Reported at enable_isocontextualization, the element that is present, because the missing
  // cache disk has no line to point to.
  if (qemu_cannot_run(vm)) {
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

// The root directory already ends in a slash, so adding another would give "//name".
std::string slot_path(const std::string& slot_dir, const std::string& name) {
  return slot_dir == "/" ? "/" + name : slot_dir + "/" + name;
}

std::vector<JOB_PROBLEM> check_job(const VM_JOB& vm, const JOB_FILE_READING& reading,
                                   const std::string& slot_dir) {
  // Starts from a copy of the reader's findings, so that callers get a single list and the reading
  // stays unchanged.
  std::vector<JOB_PROBLEM> problems = reading.problems;
  auto line_of = [&](const char* element) {
    auto it = reading.given.find(element);
    return it == reading.given.end() ? 0 : it->second;
  };
  auto given = [&](const char* element) { return reading.given.count(element) > 0; };
  auto error = [&](int line, const std::string& text) { problems.push_back({line, true, text}); };
  // What cannot work but ran all the same: an error to the check, a warning to a run.
  auto check_error = [&](int line, const std::string& text) {
    // The last value is run_goes_on: stops_run then answers false although is_error is set.
    problems.push_back({line, true, text, true});
  };
  auto warning = [&](int line, const std::string& text) {
    problems.push_back({line, false, text});
  };

  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  if (!hypervisor_kind(vm.hypervisor, kind)) {
    problems.push_back(unknown_hypervisor_problem(vm, reading));
  } else if (kind != HYPERVISOR_KIND::VIRTUALBOX) {
    check_for_qemu(vm, kind == HYPERVISOR_KIND::ANY, line_of, problems);
  }
  // Under any this block runs as well as the QEMU checks, because either hypervisor may end up
  // with the job.
  if (kind != HYPERVISOR_KIND::QEMU) {
    if (vm.os_name.empty()) {
      warning(line_of("os_name"),
              std::string(given("os_name") ? "<os_name> is empty" : "no <os_name>") +
                  ": VirtualBox makes the VM for the guest OS type it names (VBoxManage list "
                  "ostypes names them)");
    } else {
      const std::vector<std::string>& types = virtualbox_os_types();
      // The comparison is exact and case-sensitive. A miss is only a warning, as the installed
      // VirtualBox may know types the table does not.
      if (std::find(types.begin(), types.end(), vm.os_name) == types.end()) {
        std::string meant = likely_meant(vm.os_name, types);
        warning(line_of("os_name"),
                "<os_name> '" + vm.os_name + "' is no guest OS type of VirtualBox " +
                    (meant.empty() ? std::string("(VBoxManage list ostypes names them)")
                                   : "(did you mean '" + meant + "'?)"));
      }
    }
  }
  check_memory_size(vm.memory_size_mb, line_of("memory_size_mb"), problems);
  // Zero is valid and means that the guest reports its own end; only values below it are refused.
  if (vm.job_duration < 0) {
    error(line_of("job_duration"), "<job_duration> " + number_text(vm.job_duration) +
                                       " is negative: give the job's seconds, or 0 to let the "
                                       "guest tell when it is done");
  }
  if (vm.minimum_checkpoint_interval < 0) {
    warning(line_of("minimum_checkpoint_interval"),
            "<minimum_checkpoint_interval> " + number_text(vm.minimum_checkpoint_interval) +
                " is negative: checkpoints come as often as the client asks");
  }
  if (vm.job_duration > 0 && !vm.fraction_done_filename.empty()) {
    warning(line_of("fraction_done_filename"),
            "<fraction_done_filename> is never read while <job_duration> is set: the fraction "
            "done is then the run time over the duration");
  }
  if (vm.enable_cache_disk && !vm.enable_isocontextualization) {
    warning(line_of("enable_cache_disk"),
            "<enable_cache_disk> is not used without <enable_isocontextualization>");
  }

  // VBoxManage refuses a forward to a guest port that is none; a run takes
  // the host port saved by an earlier run, or a free one, never the file's.
  struct Port {
    const char* element;
    int value;
    // Differs between the two: a guest port of 70000 stops the run, while a host port of 70000 is
    // logged as a warning and the run goes on.
    bool run_goes_on;
  } ports[] = {{"pf_guest_port", vm.pf_guest_port, false}, {"pf_host_port", vm.pf_host_port, true}};
  for (const Port& port : ports) {
    if (port.value < 0 || port.value > kHighestPort) {
      problems.push_back({line_of(port.element), true,
                          "<" + std::string(port.element) + "> " + std::to_string(port.value) +
                              " is not a port (1 to 65535, or 0 for none)",
                          port.run_goes_on});
    }
  }
  // Forwards are made only with the network, and one host port takes one.
  const bool forwards = vm.pf_guest_port != 0 || !vm.port_forwards.empty();
  // One message covers all forwards. It points to pf_guest_port when that is set, otherwise to the
  // port_forward rules.
  if (forwards && !vm.enable_network) {
    const char* element = vm.pf_guest_port != 0 ? "pf_guest_port" : "port_forward";
    check_error(line_of(element), "<" + std::string(element) +
                                      ">: forwards are made only with <enable_network/>, which "
                                      "the job does not set, so none is made");
  }
  std::map<int, int> forwarded;  // host port -> the line that forwards it
  if (vm.pf_guest_port != 0 && vm.pf_host_port != 0) {
    // The single pair counts only with both ports set, as a host port without a guest port
    // forwards nothing and cannot clash with a rule.
    forwarded[vm.pf_host_port] = line_of("pf_host_port");
  }
  for (size_t k = 0; k < vm.port_forwards.size(); k++) {
    // rule_lines runs parallel to port_forwards by index; a rule beyond its end is reported
    // without a line of its own.
    const int line = k < reading.rule_lines.size() ? reading.rule_lines[k] : 0;
    auto [earlier, fresh] = forwarded.emplace(vm.port_forwards[k].host_port, line);
    if (fresh) continue;
    check_error(line, "host port " + std::to_string(earlier->first) +
                          " is forwarded twice (lines " + std::to_string(earlier->second) +
                          " and " + std::to_string(line) +
                          "): VBoxManage takes one rule for a host port");
  }

  // The guest writes the trigger files into the shared directory; the
  // inputs to copy are the slot's.
  if (!vm.enable_shared_directory) {
    if (!vm.completion_trigger_file.empty()) {
      // Graver than the two elements below, since a job that waits for this file would never
      // finish; the others only go unused.
      check_error(line_of("completion_trigger_file"),
                  "<completion_trigger_file> needs <enable_shared_directory/>: the guest "
                  "writes it there, so without it the job never completes by it");
    }
    for (const char* element : {"trickle_trigger_file", "copy_to_shared"}) {
      if (given(element)) {
        warning(line_of(element),
                "<" + std::string(element) +
                    "> is not used without <enable_shared_directory/>: there is no shared "
                    "directory");
      }
    }
  } else {
    for (const std::string& name : vm.copy_to_shared) {
      if (!file_exists(slot_path(slot_dir, name).c_str())) {
        // Each missing file gets its own message, but all of them carry the one line recorded for
        // the element.
        check_error(line_of("copy_to_shared"), "<copy_to_shared> '" + name + "' is not in " +
                                                   slot_dir + ", so the guest would not get it");
      }
    }
  }

  // The images creation attaches; the floppy image and the shared directory
  // are made by the task itself.
  for (const JOB_IMAGE& image : job_images(vm)) {
    const std::string path = slot_path(slot_dir, image.file);
    if (!file_exists(path.c_str())) {
      // A missing image stops the run. It has no line because the file name need not come from the
      // job file.
      error(0, std::string("the ") + image.what + " " + image.file + " is not in " + slot_dir);
    } else if (image.is_disk) {
      // The ISO image is tested for existence only, as the signatures looked for are those of disk
      // formats.
      check_disk_image(image.what, image.file, path, problems);
    }
  }

  // Problems of no single line (0) go last.
  auto place = [](const JOB_PROBLEM& p) { return p.line == 0 ? INT_MAX : p.line; };
  std::stable_sort(problems.begin(), problems.end(),
                   [&](const JOB_PROBLEM& a, const JOB_PROBLEM& b) { return place(a) < place(b); });
  return problems;
}

// Either the disk image alone, or the ISO image with the cache disk if that is enabled. A cache
// disk without enable_isocontextualization is left out, in line with check_job's warning that it
// is not used.
std::vector<JOB_IMAGE> job_images(const VM_JOB& vm) {
  if (!vm.enable_isocontextualization) return {{"disk image", vm.disk_image_file, true}};
  std::vector<JOB_IMAGE> images = {{"ISO image", vm.iso_image_file, false}};
  if (vm.enable_cache_disk) images.push_back({"cache disk", vm.cache_disk_file, true});
  return images;
}

bool qemu_cannot_run(const VM_JOB& vm) {
  return vm.enable_isocontextualization && !vm.enable_cache_disk;
}

// Shared by check_job and choose_hypervisor, so that both report a wrong name in the same words
// and at the same line.
JOB_PROBLEM unknown_hypervisor_problem(const VM_JOB& vm, const JOB_FILE_READING& reading) {
  auto given = reading.given.find("hypervisor");
  return {given == reading.given.end() ? 0 : given->second, true,
          "<hypervisor> '" + vm.hypervisor + "' is none of virtualbox, qemu and any"};
}

// Both the log's label and job_unusable's decision come from this test, so a run never logs
// "ERROR:" for a problem it goes on with.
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
  // Relative image names are looked up in the current directory, which in a run is the slot. If
  // its path cannot be had, "." still leads to the same files, only the messages are less precise.
  std::vector<JOB_PROBLEM> problems =
      check_job(vm, reading, get_current_dir(slot) ? std::string(slot) : std::string("."));
  log_job_problems(problems, reading.path);
  // Every problem has been logged by now, warnings too, so one run shows all that needs mending.
  // The result true means that the job must not be used.
  if (std::none_of(problems.begin(), problems.end(), stops_run)) return false;
  driver_log(
      "ERROR: the job file cannot be used; the task stops before its VM is created. "
      "The manual page vbox_job.xml(5) describes the format.\n");
  return true;
}
