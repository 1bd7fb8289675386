// One port_forward element of the job description: what follows its start
// tag.
#include <string>

#include "driver/job_file.h"
#include "lib/error_codes.h"
#include "lib/xml_scanner.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/vm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  MIO_STREAM stream;
  stream.use_read_buffer(text.c_str());
  XML_SCANNER xs(&stream);
  VM_CONTROL vm;
  PORT_FORWARD earlier;
  earlier.host_port = 1;
  earlier.guest_port = 2;
  vm.port_forwards.push_back(earlier);
  int rc = parse_port_forward(vm, xs);
  FUZZ_CHECK(rc == 0 || rc == ERR_XML_PARSE);
  if (rc != 0) FUZZ_CHECK(vm.port_forwards.size() == 1);
  // One rule per port of the range, host and guest side by side, none past
  // the last port.
  FUZZ_CHECK(vm.port_forwards.size() <= 65536);
  for (size_t i = 1; i < vm.port_forwards.size(); i++) {
    const PORT_FORWARD& rule = vm.port_forwards[i];
    FUZZ_CHECK(rule.host_port >= 1 && rule.host_port <= 65535);
    FUZZ_CHECK(rule.guest_port >= 1 && rule.guest_port <= 65535);
    if (i > 1) {
      const PORT_FORWARD& previous = vm.port_forwards[i - 1];
      FUZZ_CHECK(rule.host_port == previous.host_port + 1);
      FUZZ_CHECK(rule.guest_port == previous.guest_port + 1);
      FUZZ_CHECK(rule.is_remote == previous.is_remote);
    }
  }
  return 0;
}
