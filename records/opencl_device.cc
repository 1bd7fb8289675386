/*
 * Reads OpenCL device descriptions from XML and derives two integers from the device's version
 * text. OPENCL_CPU_PROP::parse reads the platform vendor and lends its scanner to
 * OPENCL_DEVICE::parse for the nested device, which returns at the closing tag its caller named.
 * The integers are computed at that closing tag, so the version element may stand anywhere among
 * the others. OPENCL_DEVICE::parse does not clear its record, so the record must be cleared before
 * it is reused.
 */
#include "records/opencl_device.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "records/field_readers.h"

// Zeroing the bytes works because the members are plain numbers and character arrays; a member
// such as std::string would be corrupted by it. The cast tells the compiler that overwriting a
// type with a constructor is intended.
void OPENCL_DEVICE::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

int opencl_revision_from_version(const char* version) {
  // The search runs from the end, so "OpenCL 1.2 (x) (1445.5)" uses 1445.5; strtod then stops at
  // the closing parenthesis.
  const char* paren = strrchr(version, '(');
  if (!paren) return 0;
  char* end = nullptr;
  double revision = strtod(paren + 1, &end);
  // When no number follows, as in "(build 9)", strtod leaves end where it began. It also accepts
  // "inf" and "nan", which have no integer form.
  if (end == paren + 1 || !std::isfinite(revision)) return 0;
  // Rounding matters because 1.15 * 100 comes out just below 115 in binary floating point, and
  // plain truncation would give 114.
  double scaled = std::round(revision * 100);
  // Converting a double outside the int range is undefined behaviour, so a revision of 30000000,
  // scaled to 3000000000, gives 0 instead.
  if (scaled < INT_MIN || scaled > INT_MAX) return 0;
  return static_cast<int>(scaled);
}

// "OpenCL <major>.<minor>" (as sscanf reads "OpenCL %d.%d") gives major * 100
// + minor; false when the text does not hold it or the result would not fit.
static bool opencl_version_int(const char* version, int& result) {
  static const char prefix[] = "OpenCL";
  // sizeof counts the terminating NUL, hence the subtraction: 6 characters are compared here and
  // skipped below.
  if (strncmp(version, prefix, sizeof(prefix) - 1) != 0) return false;
  const char* p = version + sizeof(prefix) - 1;
  int major = 0;
  int minor = 0;
  if (!scan_int(p, major) || *p != '.') return false;
  ++p;
  if (!scan_int(p, minor)) return false;
  // The product is formed in 64 bits so that a large major number cannot overflow before the range
  // check: 30000000.0 gives 3000000000 and is rejected, while 1.2 gives 102.
  long long value = static_cast<long long>(major) * 100 + minor;
  if (value < INT_MIN || value > INT_MAX) return false;
  result = static_cast<int>(value);
  return true;
}

int OPENCL_DEVICE::parse(XML_SCANNER& xs, const char* end_tag) {
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is(end_tag)) {
      // On version text of another form the integer keeps its earlier value, 0 in a cleared
      // record, whereas the revision below is assigned in either case.
      opencl_version_int(opencl_device_version, opencl_device_version_int);
      opencl_device_revision = opencl_revision_from_version(opencl_device_version);
      return 0;
    }
    if (read_text_field(xs, "name", name)) continue;
    if (read_text_field(xs, "vendor", vendor)) continue;
    if (xs.element_ulonglong("vendor_id", vendor_id)) continue;
    if (xs.element_int("available", available)) continue;
    if (xs.element_ulonglong("half_fp_config", half_fp_config)) continue;
    if (xs.element_ulonglong("single_fp_config", single_fp_config)) continue;
    if (xs.element_ulonglong("double_fp_config", double_fp_config)) continue;
    if (xs.element_int("endian_little", endian_little)) continue;
    if (xs.element_ulonglong("execution_capabilities", execution_capabilities)) continue;
    if (read_text_field(xs, "extensions", extensions)) continue;
    if (xs.element_ulonglong("global_mem_size", global_mem_size)) continue;
    if (xs.element_ulonglong("local_mem_size", local_mem_size)) continue;
    if (xs.element_int("max_clock_frequency", max_clock_frequency)) continue;
    if (xs.element_int("max_compute_units", max_compute_units)) continue;
    if (read_text_field(xs, "opencl_platform_version", opencl_platform_version)) continue;
    if (read_text_field(xs, "opencl_device_version", opencl_device_version)) continue;
    if (read_text_field(xs, "opencl_driver_version", opencl_driver_version)) continue;
    if (xs.element_int("is_used", is_used)) continue;
    if (xs.element_int("device_num", device_num)) continue;
    if (read_finite_double(xs, "peak_flops", peak_flops)) continue;
    if (read_finite_double(xs, "opencl_available_ram", opencl_available_ram)) continue;
    if (xs.element_int("opencl_device_index", opencl_device_index)) continue;
    // Anything else is read past item by item.
  }
  return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::clear() {
  platform_vendor[0] = '\0';
  opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_SCANNER& xs) {
  // The slot may hold leftovers from an earlier platform that failed to parse.
  clear();
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    // The vendor is the one required element; a platform without device information is accepted
    // and its device stays all zero.
    if (xs.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    if (read_text_field(xs, "platform_vendor", platform_vendor)) continue;
    if (xs.tag_is("opencl_cpu_info")) {
      int retval = opencl_prop.parse(xs, "/opencl_cpu_info");
      if (retval) return retval;
    }
  }
  return ERR_XML_PARSE;
}
