// The host's GPUs and other coprocessors as the client describes them inside
// <host_info> (<coprocs>). HOST_INFO keeps them so that the host description
// is complete; nothing in the job driver looks at them.
#pragma once

#include "lib/xml_scanner.h"
#include "records/opencl_device.h"

// Where one NVIDIA device sits on the PCI bus.
struct PCI_INFO {
  int bus_id;
  int device_id;
  int domain_id;
};

// Properties only an NVIDIA (<coproc_cuda>) entry has.
struct CUDA_PROP {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  double memPitch;
  double totalConstMem;
  double textureAlignment;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  int major;
  int minor;
  int deviceOverlap;
  int multiProcessorCount;
};

// Properties only an ATI (<coproc_ati>) entry has.
struct ATI_PROP {
  char name[256];
  char CALVersion[50];
  bool amdrt_detected;
  bool atirt_detected;
  int target;
  int localRAM;  // MB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;  // MHz
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;
  bool doublePrecision;
  int cal_version_int;  // "1.4.1720" gives 10041720
};

// Properties only an Intel GPU (<coproc_intel_gpu>) entry has.
struct INTEL_GPU_PROP {
  char name[256];
  char version[50];
};

// One kind of coprocessor: the fields every kind shares, and the
// kind-specific properties of the kind the entry was read as.
struct COPROC {
  static constexpr int MAX_DEVICE_NUMS = 64;
  static constexpr int MAX_PCI_INFOS = 64;

  char type[256];  // "NVIDIA", "ATI", "intel_gpu", or as read from <coproc>
  int count;
  double peak_flops;
  int device_nums[MAX_DEVICE_NUMS];
  int device_num_count;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  PCI_INFO pci_infos[MAX_PCI_INFOS];
  int pci_info_count;
  OPENCL_DEVICE opencl_prop;
  CUDA_PROP nvidia;
  ATI_PROP ati;
  INTEL_GPU_PROP intel_gpu;

  COPROC() { clear(); }
  // Everything empty and 0, estimated_delay -1.
  void clear();

  // The generic entry, after <coproc>: type, count, peak_flops, device_nums
  // up to </coproc>. 0 when a type was given; ERR_XML_PARSE otherwise or when
  // the input ends first.
  int parse(XML_SCANNER& xs);
  // The kind-specific entries, after <coproc_cuda>, <coproc_ati> or
  // <coproc_intel_gpu>: clear, read up to the end tag, derive what was not
  // given. 0, ERR_XML_PARSE when the input ends first, or the failure of a
  // nested <coproc_opencl>.
  int parse_cuda(XML_SCANNER& xs);
  int parse_ati(XML_SCANNER& xs);
  int parse_intel_gpu(XML_SCANNER& xs);

 private:
  enum Kind { KIND_NVIDIA, KIND_ATI, KIND_INTEL_GPU };
  int parse_kind(XML_SCANNER& xs, Kind kind);
  bool read_common(XML_SCANNER& xs);
  bool read_cuda(XML_SCANNER& xs);
  bool read_ati(XML_SCANNER& xs);
  bool read_pci_info(XML_SCANNER& xs);
  void finish_kind(Kind kind);
};

// A rough peak speed of a GPU entry the client gave none for, from its type
// and properties: cores times clock times two operations per cycle, times
// the device count. 0 when the entry lacks the properties.
double estimate_peak_flops(const COPROC& c);

// All coprocessors of the host: up to 8 entries.
struct COPROCS {
  static constexpr int MAX_COPROCS = 8;

  int coproc_count;
  COPROC coprocs[MAX_COPROCS];

  // A new record holds one entry, of type "CPU".
  COPROCS();
  // All entries cleared, none counted.
  void clear();
  // After <coprocs>: clear, then store each entry read with result 0 while
  // fewer than 8 are stored. 0 at </coprocs>, ERR_XML_PARSE at the end of
  // input. A failed <coproc> is reported on standard error.
  int parse(XML_SCANNER& xs);
};
