/*
 * Turns the command line and the client's job data into the settings a VM job runs with, and words
 * some lines for the log. scan_command_line fills the DRIVER_STATE, and derive_vm_names later
 * reads its image index, so the scan has to come first. The CPU count goes through clamp_to_int,
 * which keeps odd numbers from the client within range. Apart from the local time zone, results
 * depend on the arguments alone.
 */
#include "driver/driver.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hypervisor/hypervisor_control.h"
#include "lib/md5.h"
#include "records/app_init_data.h"

namespace {

// VirtualBox releases known to break VM jobs.
constexpr const char* kRefusedVersions[] = {"4.2.6", "4.2.18", "4.3.0"};

// The whole text is a number as strtod (or, whole, strtol) reads one.
bool is_number_text(const char* text, bool whole) {
  char* end = nullptr;
  if (whole) {
    strtol(text, &end, 10);
  } else {
    strtod(text, &end);
  }
  // The first test rejects text with no number in it, the empty string included; the second
  // rejects a tail, as in "2x", or "1.5" when a whole number is wanted.
  return end != text && *end == '\0';
}

}  // namespace

const char* refused_virtualbox_version(const std::string& version) {
  for (const char* refused : kRefusedVersions) {
    // A match anywhere in the text counts, so a suffix after the number does not hide a refused
    // release.
    if (version.find(refused) != std::string::npos) return refused;
  }
  return nullptr;
}

std::string refused_virtualbox_versions() {
  std::string text;
  const size_t n = sizeof kRefusedVersions / sizeof kRefusedVersions[0];
  for (size_t k = 0; k < n; k++) {
    if (k > 0) text += k + 1 == n ? " and " : ", ";
    text += kRefusedVersions[k];
  }
  return text;
}

void scan_command_line(int argc, const char* const* argv, DRIVER_STATE& state, bool& register_only,
                       std::vector<std::string>* notes) {
  // Arguments the scan took, as an option or as a value, and what to say
  // about each argument (kept by position, so the notes come in order).
  std::vector<bool> taken(argc > 0 ? static_cast<size_t>(argc) : 0, false);
  std::vector<std::string> said(taken.size());
  // Takes the option at i and its value at i + 1, and returns the value.
  auto value = [&](int& i, bool whole) {
    const char* option = argv[i];
    taken[i] = true;
    const char* text = argv[++i];
    taken[i] = true;
    // A bad value is reported, not refused: the caller converts the same text, so "2x" after
    // --vmimage warns and still selects image 2.
    if (!is_number_text(text, whole)) {
      char read_as[64];
      if (whole) {
        snprintf(read_as, sizeof read_as, "%d", atoi(text));
      } else {
        snprintf(read_as, sizeof read_as, "%g", atof(text));
      }
      said[i] = std::string("WARNING: command line: ") + option + " wants " +
                (whole ? "a whole number" : "a number") + ", not '" + text + "'; read as " +
                read_as;
    }
    return text;
  };
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--trickle") && i + 1 < argc) state.trickle_period = atof(value(i, false));
    if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) state.nthreads = atof(value(i, false));
    if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) state.vm_image_index = atoi(value(i, true));
    if (!strcmp(argv[i], "--register_only")) {
      taken[i] = true;
      register_only = true;
    }
    if (!strcmp(argv[i], "--poll-every-second")) {
      taken[i] = true;
      state.poll_every_second = true;
    }
  }
  if (!notes) return;
  for (int i = 1; i < argc; i++) {
    if (!said[i].empty()) notes->push_back(said[i]);
    // An option that came last, without a value, was never marked as taken, so it gets its own
    // warning below.
    if (taken[i]) continue;
    std::string argument = argv[i];
    if (argument == "--trickle" || argument == "--nthreads" || argument == "--vmimage") {
      notes->push_back("WARNING: command line: " + argument + " has no value and is ignored");
    } else {
      notes->push_back("NOTE: command line: unknown argument '" + argument +
                       "' is ignored (the client may pass options of its own)");
    }
  }
}

double checkpoint_offset_from(double random_fraction) {
  // For a fraction from 0 up to 1 the result is a whole number from 0 to 599: 0.5 gives 50000, and
  // 50000 % 600 is 200.
  return static_cast<int>(random_fraction * 100000) % 600;
}

std::string vm_base_name_for(const char* result_name) {
  // The same result name gives the same VM name each time, and its length does not grow with the
  // result name.
  return "zorva_" + md5_string(result_name).substr(0, 16);
}

std::string vm_cpu_count_for(double ncpus, double nthreads) {
  // NaN fails each <= test and differs from 0, so unchanged it would get past the checks below and
  // be chosen as the count.
  if (std::isnan(ncpus)) ncpus = 0;
  if (std::isnan(nthreads)) nthreads = 0;
  if (ncpus <= 1 && nthreads <= 1) return "1";
  // A nonzero nthreads wins even when it is smaller: 4 CPUs with 2 threads give "2", while 2.5
  // CPUs with none given round up to "3".
  double wanted = nthreads != 0 ? nthreads : ncpus;
  return std::to_string(clamp_to_int(std::ceil(wanted), 1, INT_MAX));
}

int clamp_to_int(double value, int low, int high) {
  if (std::isnan(value)) value = 0;
  // The bounds are tested before the cast because converting a double outside int's range is
  // undefined. Between them the fraction is dropped, so 2.9 becomes 2.
  if (value <= low) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

void derive_vm_names(VM_JOB& vm, const DRIVER_STATE& state, const APP_INIT_DATA& aid,
                     bool standalone) {
  if (standalone) {
    vm.vm_base_name += "standalone";
    vm.vm_description = "standalone";
    // An administrator trying a job by hand runs it on a disk image of their
    // own, not on a slot's copy: the VM goes at the end, the image stays.
    vm.keep_disk_image = true;
    if (vm.enable_floppyio) vm.floppy_image_file = "vm_floppy.img";
  } else {
    vm.vm_base_name = vm_base_name_for(aid.result_name);
    vm.vm_description = aid.result_name;
    // Index 0 leaves the disk image name the job already has; 3 makes it "vm_image_3.vdi".
    if (state.vm_image_index != 0) {
      vm.disk_image_file = "vm_image_" + std::to_string(state.vm_image_index) + ".vdi";
    }
    if (vm.enable_floppyio) vm.floppy_image_file = "vm_floppy_" + std::to_string(aid.slot) + ".img";
  }
  if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
}

std::string utc_offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  // The sign is split off first so that division and remainder work on a positive number: -12600
  // seconds is 210 minutes, "UTC-03:30".
  const long minutes = (seconds_east < 0 ? -seconds_east : seconds_east) / 60;
  char text[32];
  snprintf(text, sizeof text, "UTC%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return text;
}

std::string time_zone_line(time_t now) {
  struct tm local;
  if (!localtime_r(&now, &local)) {
    return "Time stamps are local time, in a zone that cannot be read.";
  }
  // The offset is the one in force at the given moment, daylight saving included.
  std::string line = "Time stamps are local time, " + utc_offset_text(local.tm_gmtoff);
  if (local.tm_zone && local.tm_zone[0]) line += std::string(" (") + local.tm_zone + ")";
  return line + ".";
}
