// init_data.xml as the client writes it, with every record inside it (host,
// coprocessors, OpenCL devices, preferences, proxy, project preferences).
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "records/app_init_data.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Taking the array by reference lets N be deduced from the field's declaration, so the search
// covers exactly that field. A plain pointer would not compile.
template <size_t N>
void check_text(const char (&field)[N]) {
  FUZZ_CHECK(memchr(field, '\0', N) != nullptr);
}

// Counts stay within their arrays and every text stays terminated.
void check_record(const APP_INIT_DATA& a) {
  // The braced list compiles only while its pointers have one type, that is, while these arrays
  // share one length. A field of another length needs its own check_text call.
  for (const auto* t :
       {&a.app_name, &a.symstore, &a.acct_mgr_url, &a.user_name, &a.team_name, &a.project_dir,
        &a.zorva_dir, &a.wu_name, &a.result_name, &a.authenticator}) {
    check_text(*t);
  }
  check_text(a.gpu_type);
  const HOST_INFO& h = a.host_info;
  for (const auto* t : {&h.domain_name, &h.ip_addr, &h.p_vendor, &h.p_model, &h.os_name,
                        &h.os_version, &h.virtualbox_version}) {
    check_text(*t);
  }
  check_text(h.host_cpid);
  check_text(h.p_features);
  // Checked before the loop, because the count then bounds the indexing of opencl_cpu_prop.
  FUZZ_CHECK(h.opencl_cpu_prop_count >= 0 &&
             h.opencl_cpu_prop_count <= HOST_INFO::MAX_OPENCL_CPU_PROPS);
  for (int i = 0; i < h.opencl_cpu_prop_count; i++) {
    check_text(h.opencl_cpu_prop[i].platform_vendor);
    check_text(h.opencl_cpu_prop[i].opencl_prop.opencl_driver_version);
  }
  const COPROCS& c = h.coprocs;
  // As above, the count must be proven before it is used to index coprocs.
  FUZZ_CHECK(c.coproc_count >= 0 && c.coproc_count <= COPROCS::MAX_COPROCS);
  for (int i = 0; i < c.coproc_count; i++) {
    const COPROC& cp = c.coprocs[i];
    check_text(cp.type);
    FUZZ_CHECK(cp.device_num_count >= 0 && cp.device_num_count <= COPROC::MAX_DEVICE_NUMS);
    FUZZ_CHECK(cp.pci_info_count >= 0 && cp.pci_info_count <= COPROC::MAX_PCI_INFOS);
    check_text(cp.nvidia.name);
    check_text(cp.ati.CALVersion);
    check_text(cp.intel_gpu.version);
    check_text(cp.opencl_prop.extensions);
  }
  const PROXY_INFO& p = a.proxy_info;
  for (const auto* t :
       {&p.http_server_name, &p.http_user_name, &p.http_user_passwd, &p.socks_server_name,
        &p.socks5_user_name, &p.socks5_user_passwd, &p.no_proxy}) {
    check_text(*t);
  }
  check_text(a.global_preferences.source_project);
}

int parse(std::string& bytes, APP_INIT_DATA& aid) {
  // The extra byte is the string's own terminator, so even an empty input gives fmemopen a buffer
  // of one byte.
  FILE* f = fmemopen(&bytes[0], bytes.size() + 1, "r");
  FUZZ_CHECK(f != nullptr);
  int rc = parse_init_data_file(f, aid);
  fclose(f);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  APP_INIT_DATA aid;
  int rc = parse(bytes, aid);
  FUZZ_CHECK(rc == 0 || rc == ERR_XML_PARSE || rc == ERR_MALLOC);
  // Checked whatever rc is, so a record abandoned partway must also have bounded counts and
  // terminated texts.
  check_record(aid);

  // A copy owns its own project preferences.
  APP_INIT_DATA copy(aid);
  // Both checks are needed: a copy that merely took the pointer would have equal text but fail the
  // first one. A null pointer must stay null.
  if (aid.project_preferences) {
    FUZZ_CHECK(copy.project_preferences != aid.project_preferences);
    FUZZ_CHECK(strcmp(copy.project_preferences, aid.project_preferences) == 0);
  } else {
    FUZZ_CHECK(copy.project_preferences == nullptr);
  }
  FUZZ_CHECK(strcmp(copy.result_name, aid.result_name) == 0);
  return 0;
}
