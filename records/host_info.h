// The host description the client sends inside init_data.xml (<host_info>):
// processor, memory, disk, operating system, benchmarks, the installed
// VirtualBox version and the coprocessors. Part of APP_INIT_DATA.
#pragma once

#include "lib/xml_scanner.h"
#include "records/coprocs.h"
#include "records/opencl_device.h"

struct HOST_INFO {
  static constexpr int MAX_OPENCL_CPU_PROPS = 4;

  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // space-separated, lower case
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char virtualbox_version[256];
  COPROCS coprocs;
  int opencl_cpu_prop_count;
  OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PROPS];

  HOST_INFO();
  // Every number and flag 0, every text empty, no OpenCL CPU platforms; the
  // coprocessors are left alone.
  void clear();
  // Reads the elements after <host_info> into the record (the caller clears
  // it first). 0 at </host_info>, ERR_XML_PARSE when the input ends first.
  // Unknown elements are read through item by item, so a field element
  // nested inside one is still taken.
  int parse(XML_SCANNER& xs);
};
