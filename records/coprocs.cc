/*
 * Turns the coprocessor descriptions in the client's XML into a fixed array of records.
 * COPROCS::parse picks a reader by opening tag, and that reader takes the shared scanner forward
 * to its own end tag, so the scanner's position is what ties the functions together. The
 * kind-specific readers all go through parse_kind, which offers each tag to the shared fields
 * first and then to those of the kind. Values the XML left out are worked out only at the end tag,
 * because elements may come in any order. The generic entry gets no such derivation.
 */
#include "records/coprocs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "records/field_readers.h"

// Wipes the whole record as raw bytes, which leaves texts empty, counts 0 and flags false.
// estimated_delay must be set after the memset, which would otherwise overwrite it. A member that
// owns memory or has a constructor of its own could not be added without changing this.
void COPROC::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  estimated_delay = -1;
}

// The three numbers of "1024 1024 64": the first, then those after the first
// and the second space. A number that is missing or does not fit stays 0.
static void three_ints(const char* text, int (&out)[3]) {
  for (int& v : out) v = 0;
  const char* p = text;
  for (int i = 0; i < 3 && p; ++i) {
    // The scan runs on a copy, so p stays at the start of the piece and the next space is found
    // even when the scan fails: "7 x 9" gives 7, 0, 9.
    const char* q = p;
    scan_int(q, out[i]);
    p = strchr(p, ' ');
    if (p) ++p;
  }
}

// A space-separated list of device numbers, at most 64 of them.
static void read_device_nums(const char* text, COPROC& c) {
  c.device_num_count = 0;
  const char* p = text;
  while (*p && c.device_num_count < COPROC::MAX_DEVICE_NUMS) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* piece_end = strchr(p, ' ');
    if (!piece_end) piece_end = p + strlen(p);
    char piece[32];
    size_t len = static_cast<size_t>(piece_end - p);
    // A piece longer than 31 characters is cut to fit; p still moves to the real end of the piece,
    // so the rest is not taken for another number.
    if (len >= sizeof(piece)) len = sizeof(piece) - 1;
    memcpy(piece, p, len);
    piece[len] = '\0';
    // strtol sets errno on overflow but does not reset it on success, so an old error would turn a
    // good number into 0. A number out of range is stored as 0 and still counted, which keeps
    // later entries at their positions.
    errno = 0;
    long v = strtol(piece, nullptr, 10);
    c.device_nums[c.device_num_count++] =
        (errno || v < INT_MIN || v > INT_MAX) ? 0 : static_cast<int>(v);
    p = piece_end;
  }
}

// Does not clear the record, so the caller must: the type test at the end tag would otherwise pass
// on a type left from an earlier entry.
int COPROC::parse(XML_SCANNER& xs) {
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (read_text_field(xs, "type", type)) continue;
    if (xs.element_int("count", count)) continue;
    if (read_finite_double(xs, "peak_flops", peak_flops)) continue;
    char nums[1024];
    nums[0] = '\0';
    if (read_text_field(xs, "device_nums", nums)) {
      read_device_nums(nums, *this);
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// True means the current element was consumed and the caller should fetch the next tag. The chain
// of || stops at the first reader that accepts the element.
bool COPROC::read_common(XML_SCANNER& xs) {
  return xs.element_int("count", count) || read_finite_double(xs, "peak_flops", peak_flops) ||
         xs.element_bool("have_opencl", have_opencl) ||
         read_finite_double(xs, "available_ram", available_ram) ||
         read_finite_double(xs, "req_secs", req_secs) ||
         read_finite_double(xs, "req_instances", req_instances) ||
         read_finite_double(xs, "estimated_delay", estimated_delay);
}

bool COPROC::read_cuda(XML_SCANNER& xs) {
  CUDA_PROP& p = nvidia;
  if (xs.element_bool("have_cuda", have_cuda) || xs.element_int("cudaVersion", p.cudaVersion) ||
      xs.element_int("drvVersion", p.drvVersion) || read_text_field(xs, "name", p.name) ||
      read_finite_double(xs, "totalGlobalMem", p.totalGlobalMem) ||
      read_finite_double(xs, "sharedMemPerBlock", p.sharedMemPerBlock) ||
      read_finite_double(xs, "memPitch", p.memPitch) ||
      read_finite_double(xs, "totalConstMem", p.totalConstMem) ||
      read_finite_double(xs, "textureAlignment", p.textureAlignment) ||
      xs.element_int("regsPerBlock", p.regsPerBlock) || xs.element_int("warpSize", p.warpSize) ||
      xs.element_int("maxThreadsPerBlock", p.maxThreadsPerBlock) ||
      xs.element_int("clockRate", p.clockRate) || xs.element_int("major", p.major) ||
      xs.element_int("minor", p.minor) || xs.element_int("deviceOverlap", p.deviceOverlap) ||
      xs.element_int("multiProcessorCount", p.multiProcessorCount)) {
    return true;
  }
  char text[256];
  text[0] = '\0';
  // The three-number elements arrive as one text, so they are read into a local buffer and then
  // split; a missing number becomes 0.
  if (read_text_field(xs, "maxThreadsDim", text)) {
    three_ints(text, p.maxThreadsDim);
    return true;
  }
  if (read_text_field(xs, "maxGridSize", text)) {
    three_ints(text, p.maxGridSize);
    return true;
  }
  return false;
}

bool COPROC::read_ati(XML_SCANNER& xs) {
  ATI_PROP& p = ati;
  if (xs.element_bool("have_cal", have_cal) || read_text_field(xs, "name", p.name) ||
      read_text_field(xs, "CALVersion", p.CALVersion) ||
      xs.element_bool("amdrt_detected", p.amdrt_detected) ||
      xs.element_bool("atirt_detected", p.atirt_detected) || xs.element_int("target", p.target) ||
      xs.element_int("localRAM", p.localRAM) ||
      xs.element_int("uncachedRemoteRAM", p.uncachedRemoteRAM) ||
      xs.element_int("cachedRemoteRAM", p.cachedRemoteRAM) ||
      xs.element_int("engineClock", p.engineClock) ||
      xs.element_int("memoryClock", p.memoryClock) ||
      xs.element_int("wavefrontSize", p.wavefrontSize) ||
      xs.element_int("numberOfSIMD", p.numberOfSIMD) ||
      xs.element_int("pitch_alignment", p.pitch_alignment) ||
      xs.element_int("surface_alignment", p.surface_alignment) ||
      xs.element_int("maxResource1DWidth", p.maxResource1DWidth) ||
      xs.element_int("maxResource2DWidth", p.maxResource2DWidth) ||
      xs.element_int("maxResource2DHeight", p.maxResource2DHeight)) {
    return true;
  }
  // The flag comes as an integer and any nonzero value turns it on, so it goes through a local
  // int.
  int double_precision = 0;
  if (xs.element_int("doublePrecision", double_precision)) {
    p.doublePrecision = double_precision != 0;
    return true;
  }
  return false;
}

// After <pci_info>: one entry appended while fewer than 64 are stored. False
// when the input ends first.
bool COPROC::read_pci_info(XML_SCANNER& xs) {
  PCI_INFO info = {0, 0, 0};
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is("/pci_info")) {
      // A device beyond the 64th is still read to its end tag, so the scanner stays in step, and
      // is then dropped.
      if (pci_info_count < MAX_PCI_INFOS) pci_infos[pci_info_count++] = info;
      return true;
    }
    if (xs.element_int("bus_id", info.bus_id)) continue;
    if (xs.element_int("device_id", info.device_id)) continue;
    if (xs.element_int("domain_id", info.domain_id)) continue;
  }
  return false;
}

// "major.minor.release" as sscanf reads "%d.%d.%d"; false when the text does
// not hold it or the combined number would not fit an int.
static bool cal_version_int(const char* text, int& result) {
  const char* p = text;
  int major = 0;
  int minor = 0;
  int release = 0;
  if (!scan_int(p, major) || *p++ != '.') return false;
  if (!scan_int(p, minor) || *p++ != '.') return false;
  if (!scan_int(p, release)) return false;
  // The sum is formed in long long because it can exceed an int: "300.0.0" gives 3000000000, which
  // is refused and leaves result as it was. Text after the third number is ignored.
  long long value =
      static_cast<long long>(major) * 10000000 + static_cast<long long>(minor) * 10000 + release;
  if (value < INT_MIN || value > INT_MAX) return false;
  result = static_cast<int>(value);
  return true;
}

// NVIDIA cores per multiprocessor by compute capability.
static int cuda_cores_per_mp(int major, int minor) {
  switch (major) {
    case 1:
      return 8;
    case 2:
      return minor == 0 ? 32 : 48;
    case 3:
      return 192;
    case 5:
      return 128;
    case 6:
      return minor == 0 ? 64 : 128;
    case 7:
      return 64;
    case 8:
      return minor == 0 ? 64 : 128;
    // Any major number not listed, including 0 when the XML gave none, counts as 128 cores.
    default:
      return 128;
  }
}

// Example for NVIDIA: compute capability 3.0, 8 multiprocessors and a clock of 1000000 kHz give 2
// * 192 * 8 * 1000000 * 1e3 = 3.072e12 per device. A type other than the three tested gives 0.
double estimate_peak_flops(const COPROC& c) {
  double per_device = 0;
  if (strcmp(c.type, "NVIDIA") == 0) {
    per_device = 2.0 * cuda_cores_per_mp(c.nvidia.major, c.nvidia.minor) *
                 c.nvidia.multiProcessorCount * c.nvidia.clockRate * 1e3;
  } else if (strcmp(c.type, "ATI") == 0) {
    // Each SIMD engine runs 16 five-wide units.
    per_device = 2.0 * 80 * c.ati.numberOfSIMD * c.ati.engineClock * 1e6;
  } else if (strcmp(c.type, "intel_gpu") == 0) {
    // Eight lanes per execution unit.
    per_device =
        2.0 * 8 * c.opencl_prop.max_compute_units * c.opencl_prop.max_clock_frequency * 1e6;
  }
  // A negative property can make the product negative; that is reported as 0. A count of 0 or less
  // is taken as one device.
  if (per_device < 0) return 0;
  return per_device * (c.count > 0 ? c.count : 1);
}

// Runs once the end tag is reached, since the estimate needs the count and the properties
// together. A value of 0 means not given, so an explicit 0 is replaced too. ATI memory is
// converted from MB to bytes: 512 becomes 536870912.
void COPROC::finish_kind(Kind kind) {
  if (kind == KIND_ATI && ati.CALVersion[0]) cal_version_int(ati.CALVersion, ati.cal_version_int);
  if (peak_flops == 0) peak_flops = estimate_peak_flops(*this);
  if (available_ram == 0) {
    switch (kind) {
      case KIND_NVIDIA:
        available_ram = nvidia.totalGlobalMem;
        break;
      case KIND_ATI:
        available_ram = ati.localRAM * 1048576.0;
        break;
      case KIND_INTEL_GPU:
        available_ram = static_cast<double>(opencl_prop.global_mem_size);
        break;
    }
  }
}

int COPROC::parse_kind(XML_SCANNER& xs, Kind kind) {
  // Both tables are indexed by Kind, so their order must match the enum.
  static const char* const types[] = {"NVIDIA", "ATI", "intel_gpu"};
  static const char* const end_tags[] = {"/coproc_cuda", "/coproc_ati", "/coproc_intel_gpu"};
  clear();
  safe_copy(type, types[kind], sizeof(type));
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is(end_tags[kind])) {
      finish_kind(kind);
      return 0;
    }
    if (read_common(xs)) continue;
    if (xs.tag_is("coproc_opencl")) {
      // A nested failure ends the entry at once, before finish_kind, and leaves the record partly
      // filled; COPROCS::parse does not store such an entry.
      int retval = opencl_prop.parse(xs, "/coproc_opencl");
      if (retval) return retval;
      continue;
    }
    switch (kind) {
      case KIND_NVIDIA:
        if (read_cuda(xs)) continue;
        if (xs.tag_is("pci_info") && !read_pci_info(xs)) return ERR_XML_PARSE;
        break;
      case KIND_ATI:
        read_ati(xs);
        break;
      case KIND_INTEL_GPU:
        if (read_text_field(xs, "name", intel_gpu.name)) continue;
        read_text_field(xs, "version", intel_gpu.version);
        break;
    }
  }
  return ERR_XML_PARSE;
}

int COPROC::parse_cuda(XML_SCANNER& xs) { return parse_kind(xs, KIND_NVIDIA); }
int COPROC::parse_ati(XML_SCANNER& xs) { return parse_kind(xs, KIND_ATI); }
int COPROC::parse_intel_gpu(XML_SCANNER& xs) { return parse_kind(xs, KIND_INTEL_GPU); }

// clear() sets the count to 0, so the "CPU" entry is written and counted after it. parse() clears
// again, which removes this entry.
COPROCS::COPROCS() {
  clear();
  safe_copy(coprocs[0].type, "CPU", sizeof(coprocs[0].type));
  coproc_count = 1;
}

void COPROCS::clear() {
  for (COPROC& c : coprocs) c.clear();
  coproc_count = 0;
}

int COPROCS::parse(XML_SCANNER& xs) {
  clear();
  COPROC entry;
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is("/coprocs")) return 0;
    int retval;
    if (xs.tag_is("coproc_cuda")) {
      retval = entry.parse_cuda(xs);
    } else if (xs.tag_is("coproc_ati")) {
      retval = entry.parse_ati(xs);
    } else if (xs.tag_is("coproc_intel_gpu")) {
      retval = entry.parse_intel_gpu(xs);
    } else if (xs.tag_is("coproc")) {
      // The scratch entry is reused, and the generic reader does not clear it as parse_kind does.
      entry.clear();
      retval = entry.parse(xs);
      if (retval) fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
    } else {
      continue;
    }
    // Entries past the eighth are still parsed, which moves the scanner over them, but not stored.
    // A failed entry is left out and reading goes on.
    if (retval == 0 && coproc_count < MAX_COPROCS) coprocs[coproc_count++] = entry;
  }
  return ERR_XML_PARSE;
}
