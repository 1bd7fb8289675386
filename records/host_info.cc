/*
 * Turns the XML items under <host_info> into one fixed-size record. The constructor and clear()
 * give it a known empty state, and parse() then overwrites the fields whose elements appear, so a
 * missing element keeps what the record held before. Each pass of the parse loop takes one item
 * from the scanner and offers it to the field readers in turn until one accepts it. Coprocessors
 * and OpenCL CPU platforms are handed the same scanner and read their own nested elements from it.
 */
#include "records/host_info.h"

#include <cmath>

#include "lib/error_codes.h"
#include "records/field_readers.h"

HOST_INFO::HOST_INFO() {
  for (OPENCL_CPU_PROP& prop : opencl_cpu_prop) prop.clear();
  clear();
}

void HOST_INFO::clear() {
  timezone = 0;
  domain_name[0] = '\0';
  ip_addr[0] = '\0';
  host_cpid[0] = '\0';
  p_ncpus = 0;
  p_vendor[0] = '\0';
  p_model[0] = '\0';
  p_features[0] = '\0';
  p_fpops = 0;
  p_iops = 0;
  p_membw = 0;
  p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = 0;
  m_cache = 0;
  m_swap = 0;
  d_total = 0;
  d_free = 0;
  os_name[0] = '\0';
  os_version[0] = '\0';
  virtualbox_version[0] = '\0';
  // A count of 0 is enough to drop the platforms: the entries keep their old content, and
  // OPENCL_CPU_PROP::parse clears an entry before filling it.
  opencl_cpu_prop_count = 0;
}

// A benchmark figure, stored as its absolute value.
static bool read_benchmark(XML_SCANNER& xs, const char* name, double& value) {
  if (!read_finite_double(xs, name, value)) return false;
  value = std::fabs(value);
  return true;
}

static void to_lower_ascii(char* text) {
  for (char* p = text; *p; ++p) {
    // Just A to Z are shifted, whatever the locale, so bytes of multi-byte characters pass
    // unchanged; "SSE4_2" becomes "sse4_2".
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
}

int HOST_INFO::parse(XML_SCANNER& xs) {
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is("/host_info")) return 0;
    if (read_benchmark(xs, "p_fpops", p_fpops)) continue;
    if (read_benchmark(xs, "p_iops", p_iops)) continue;
    if (read_benchmark(xs, "p_membw", p_membw)) continue;
    if (read_finite_double(xs, "p_calculated", p_calculated)) continue;
    if (xs.element_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (read_text_field(xs, "host_cpid", host_cpid)) continue;
    if (xs.element_int("timezone", timezone)) continue;
    if (read_text_field(xs, "domain_name", domain_name)) continue;
    if (read_text_field(xs, "ip_addr", ip_addr)) continue;
    if (xs.element_int("p_ncpus", p_ncpus)) continue;
    if (read_text_field(xs, "p_vendor", p_vendor)) continue;
    if (read_text_field(xs, "p_model", p_model)) continue;
    if (read_text_field(xs, "p_features", p_features)) {
      to_lower_ascii(p_features);
      continue;
    }
    if (read_finite_double(xs, "m_nbytes", m_nbytes)) continue;
    if (read_finite_double(xs, "m_cache", m_cache)) continue;
    if (read_finite_double(xs, "m_swap", m_swap)) continue;
    if (read_finite_double(xs, "d_total", d_total)) continue;
    if (read_finite_double(xs, "d_free", d_free)) continue;
    if (read_text_field(xs, "os_name", os_name)) continue;
    if (read_text_field(xs, "os_version", os_version)) continue;
    if (read_text_field(xs, "virtualbox_version", virtualbox_version)) continue;
    if (xs.tag_is("coprocs")) {
      // The result is dropped, so a failure in the coprocessor list does not by itself fail the
      // host record.
      coprocs.parse(xs);
      continue;
    }
    // With 4 platforms stored this test fails, which keeps a fifth from being written past the
    // array.
    if (xs.tag_is("opencl_cpu_prop") && opencl_cpu_prop_count < MAX_OPENCL_CPU_PROPS) {
      // The slot at the current count is provisional: a platform that fails to parse leaves the
      // count alone, and the next one reuses the slot.
      if (opencl_cpu_prop[opencl_cpu_prop_count].parse(xs) == 0) ++opencl_cpu_prop_count;
      continue;
    }
    // Anything else is read past item by item.
  }
  return ERR_XML_PARSE;
}
