// Reading the job description into the controller's job fields.
#include "driver/job_file.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/xml_scanner.h"
#include "runtime/filename_resolution.h"
#include "vm/vm_control.h"

namespace {

const int kHighestPort = 65535;

// Offers the tag to the reader of a file name that is joined to "shared/";
// true when the reader took the element. A name that would leave the shared
// directory is logged and refused.
bool shared_name_element(XML_SCANNER& xp, const char* element, std::string& name, bool& refused) {
  refused = false;
  if (!xp.element_string(element, name)) return false;
  if (!stays_in_shared_directory(name.c_str())) {
    driver_log(
        "parse_job_file(): ignoring %s '%s': the name must lie inside the shared directory\n",
        element, name.c_str());
    refused = true;
  }
  return true;
}

void add_port_rules(VM_CONTROL& vm, int host_port, int guest_port, int nports, bool is_remote) {
  // Ports end at 65535: a huge nports must not make a rule per number, nor
  // overflow the port arithmetic.
  long long count = nports;
  long long room =
      kHighestPort - static_cast<long long>(host_port > guest_port ? host_port : guest_port) + 1;
  if (room < 0) room = 0;
  if (room > kHighestPort) room = kHighestPort;
  if (count > room) {
    log_plain(
        "parse_port_forward: %d ports from host port %d and guest port %d pass port %d; "
        "keeping %lld\n",
        nports, host_port, guest_port, kHighestPort, room);
    count = room;
  }
  for (long long k = 0; k < count; k++) {
    PORT_FORWARD rule;
    rule.host_port = static_cast<int>(host_port + k);
    rule.guest_port = static_cast<int>(guest_port + k);
    rule.is_remote = is_remote;
    vm.port_forwards.push_back(rule);
  }
}

}  // namespace

bool stays_in_shared_directory(const char* name) {
  if (name == nullptr) return false;
  if (name[0] == '/') return false;
  const char* p = name;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

int parse_port_forward(VM_CONTROL& vm, XML_SCANNER& xp) {
  int host_port = 0;
  int guest_port = 0;
  int nports = 1;
  bool is_remote = false;
  for (;;) {
    if (xp.next_tag()) return ERR_XML_PARSE;
    if (xp.tag_is("/port_forward")) {
      if (host_port == 0) {
        log_plain("parse_port_forward: unspecified host port\n");
        return ERR_XML_PARSE;
      }
      if (guest_port == 0) {
        log_plain("parse_port_forward: unspecified guest port\n");
        return ERR_XML_PARSE;
      }
      add_port_rules(vm, host_port, guest_port, nports, is_remote);
      return 0;
    }
    if (xp.element_bool("is_remote", is_remote)) continue;
    if (xp.element_int("host_port", host_port)) continue;
    if (xp.element_int("guest_port", guest_port)) continue;
    if (xp.element_int("nports", nports)) continue;
    log_plain("parse_port_forward: unparsed %s\n", xp.tag_buf);
  }
}

int parse_job_file(VM_CONTROL& vm, const char* logical_name) {
  char path[1024];
  path[0] = 0;
  zorva_resolve_filename(logical_name, path, sizeof(path));
  FILE* f = fopen_retry(path, "r");
  if (f == nullptr) {
    driver_log("can't open job file %s\n", path);
    return ERR_FOPEN;
  }
  MIO_STREAM stream;
  stream.use_file(f);
  XML_SCANNER xp(&stream);
  if (!xp.read_start_tag("vbox_job")) {
    fclose(f);
    return ERR_XML_PARSE;
  }
  for (;;) {
    if (xp.next_tag()) {
      fclose(f);
      return ERR_XML_PARSE;
    }
    if (!xp.is_tag) {
      driver_log("parse_job_file(): unexpected text %s\n", xp.tag_buf);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      return 0;
    }
    if (xp.element_string("vm_disk_controller_type", vm.vm_disk_controller_type)) continue;
    if (xp.element_string("vm_disk_controller_model", vm.vm_disk_controller_model)) continue;
    if (xp.element_string("os_name", vm.os_name)) continue;
    if (xp.element_string("memory_size_mb", vm.memory_size_mb)) continue;
    if (xp.element_double("job_duration", vm.job_duration)) continue;
    if (xp.element_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) {
      continue;
    }
    if (xp.element_string("fraction_done_filename", vm.fraction_done_filename)) continue;
    if (xp.element_bool("enable_plix_dataformat", vm.enable_plix_dataformat)) continue;
    if (xp.element_bool("enable_network", vm.enable_network)) continue;
    if (xp.element_bool("enable_shared_directory", vm.enable_shared_directory)) continue;
    if (xp.element_bool("enable_floppyio", vm.enable_floppyio)) continue;
    if (xp.element_bool("enable_cache_disk", vm.enable_cache_disk)) continue;
    if (xp.element_bool("enable_isocontextualization", vm.enable_isocontextualization)) {
      continue;
    }
    if (xp.element_bool("enable_remotedesktop", vm.enable_remotedesktop)) continue;
    if (xp.element_int("pf_guest_port", vm.pf_guest_port)) continue;
    if (xp.element_int("pf_host_port", vm.pf_host_port)) continue;
    std::string name;
    bool refused = false;
    if (shared_name_element(xp, "copy_to_shared", name, refused)) {
      if (!refused) vm.copy_to_shared.push_back(name);
      continue;
    }
    if (shared_name_element(xp, "trickle_trigger_file", name, refused)) {
      if (!refused) vm.trickle_trigger_files.push_back(name);
      continue;
    }
    if (shared_name_element(xp, "completion_trigger_file", name, refused)) {
      if (!refused) vm.completion_trigger_file = name;  // a refused name keeps the earlier one
      continue;
    }
    if (xp.tag_is("port_forward")) {
      parse_port_forward(vm, xp);
      continue;
    }
    driver_log("parse_job_file(): unexpected tag %s\n", xp.tag_buf);
  }
}
