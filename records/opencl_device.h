// OpenCL devices as the client saw them: one device of a GPU entry
// (<coproc_opencl>) or of an OpenCL platform that runs on the CPU
// (<opencl_cpu_prop>). Kept by the coprocessor records and HOST_INFO.
#pragma once

#include "lib/xml_scanner.h"

struct OPENCL_DEVICE {
  char name[256];
  char vendor[256];
  unsigned long long vendor_id;
  int available;
  unsigned long long half_fp_config;
  unsigned long long single_fp_config;
  unsigned long long double_fp_config;
  int endian_little;
  unsigned long long execution_capabilities;
  char extensions[1024];
  unsigned long long global_mem_size;
  unsigned long long local_mem_size;
  int max_clock_frequency;
  int max_compute_units;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int is_used;
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  // Derived when the element ends: 102 for "OpenCL 1.2 ...", and the number in
  // the last parentheses times 100 ("(1445.5)" gives 144550).
  int opencl_device_version_int;
  int opencl_device_revision;

  OPENCL_DEVICE() { clear(); }
  void clear();
  // Reads the device's elements up to end_tag ("/coproc_opencl" or
  // "/opencl_cpu_info"); 0, or ERR_XML_PARSE when the input ends first.
  int parse(XML_SCANNER& xs, const char* end_tag);
};

// An OpenCL platform that runs on the CPU, with its one device.
struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE opencl_prop;

  OPENCL_CPU_PROP() { clear(); }
  void clear();
  // Reads up to </opencl_cpu_prop>; 0 when a platform vendor was given,
  // otherwise (or when the input ends first) ERR_XML_PARSE.
  int parse(XML_SCANNER& xs);
};

// The revision in the last parentheses of an OpenCL version text, times 100
// and rounded; 0 when there is none.
int opencl_revision_from_version(const char* version);
