#include "driver/driver.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/md5.h"

void scan_command_line(int argc, const char* const* argv, DRIVER_STATE& state,
                       bool& register_only) {
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--trickle") && i + 1 < argc) state.trickle_period = atof(argv[++i]);
    if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) state.nthreads = atof(argv[++i]);
    if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) state.vm_image_index = atoi(argv[++i]);
    if (!strcmp(argv[i], "--register_only")) register_only = true;
  }
}

double checkpoint_offset_from(double random_fraction) {
  return static_cast<int>(random_fraction * 100000) % 600;
}

std::string vm_base_name_for(const char* result_name) {
  return "zorva_" + md5_string(result_name).substr(0, 16);
}

std::string vm_cpu_count_for(double ncpus, double nthreads) {
  if (std::isnan(ncpus)) ncpus = 0;
  if (std::isnan(nthreads)) nthreads = 0;
  if (ncpus <= 1 && nthreads <= 1) return "1";
  double wanted = nthreads != 0 ? nthreads : ncpus;
  return std::to_string(clamp_to_int(std::ceil(wanted), 1, INT_MAX));
}

int clamp_to_int(double value, int low, int high) {
  if (std::isnan(value)) value = 0;
  if (value <= low) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}
