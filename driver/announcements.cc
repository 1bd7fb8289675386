/*
 * Passes job details outward: init data to the guest through the floppy, and the web graphics and
 * remote desktop addresses to the runtime. The init data is either built as key=value lines from
 * the record or read from init_data.xml with the proxy passwords blanked, then sent by
 * write_floppy. The two address functions read ports from the VM job, so those must be settled
 * before the calls.
 */
#include "driver/announcements.h"

#include <cstdio>

#include "floppy/floppy_io.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "lib/xml_scanner.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"

namespace {

// The volunteer's proxy passwords are for the client's own connections; the
// guest gets the init data without them.
void blank_proxy_passwords(std::string& xml) {
  for (const char* name : {"http_user_passwd", "socks5_user_passwd"}) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    // The tags stay and only the text between them goes: <http_user_passwd>abc</http_user_passwd>
    // keeps an empty element. The search resumes after the opening tag, so repeated elements are
    // handled and the loop ends.
    for (size_t start = xml.find(open); start != std::string::npos; start = xml.find(open, start)) {
      start += open.size();
      size_t end = xml.find(close, start);
      // Without a closing tag everything up to the end of the text is erased.
      if (end == std::string::npos) end = xml.size();
      xml.erase(start, end - start);
    }
  }
}

}  // namespace

std::string floppy_init_data_text(const APP_INIT_DATA& aid, bool plix_dataformat) {
  std::string text;
  if (plix_dataformat) {
    char line[1024];
    snprintf(line, sizeof line, "ZORVA_USERNAME=%s\n", aid.user_name);
    text += line;
    snprintf(line, sizeof line, "ZORVA_AUTHENTICATOR=%s\n", aid.authenticator);
    text += line;
    snprintf(line, sizeof line, "ZORVA_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof line, "ZORVA_HOSTID=%d\n", aid.hostid);
    text += line;
    // Seventeen significant digits let the reader recover the exact double.
    snprintf(line, sizeof line, "ZORVA_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof line, "ZORVA_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
  } else if (read_file_string("init_data.xml", text) != 0) {
    driver_log("can't write init_data.xml to floppy abstration device\n");
  } else {
    // Works on the copy in memory; init_data.xml itself keeps its contents.
    blank_proxy_passwords(text);
  }
  return text;
}

void write_init_data_to_floppy(const APP_INIT_DATA& aid, HYPERVISOR_CONTROL& vm) {
  // Checked here as well as in write_floppy, so that no text is built or file read when the floppy
  // is off.
  if (!vm.enable_floppyio) return;
  write_floppy(vm, floppy_init_data_text(aid, vm.enable_plix_dataformat));
}

// Returns 0 once sent, 1 without a log line when there is no floppy to use, and the negative code
// of send after logging it.
int write_floppy(HYPERVISOR_CONTROL& vm, const std::string& text) {
  if (!vm.enable_floppyio || !vm.floppy) return 1;
  int sent = vm.floppy->send(text);
  if (sent >= 0) return 0;
  driver_log("ERROR: can't hand the init data to the guest: %s (floppy error code %d)\n",
             vm.floppy->error_log.c_str(), sent);
  return sent;
}

void set_web_graphics_url(const VM_JOB& vm) {
  for (const PORT_FORWARD& rule : vm.port_forwards) {
    if (rule.guest_port != vm.pf_guest_port) continue;
    char url[64];
    snprintf(url, sizeof url, "http://localhost:%d", rule.host_port);
    zorva_set_web_graphics_url(url);
    return;
  }
}

// Port 0 stands for no remote desktop, and then neither the file nor the address is set.
void set_remote_desktop_info(const VM_JOB& vm) {
  if (vm.remote_desktop_port == 0) return;
  if (FILE* f = fopen_retry("vbox_remote_desktop.xml", "w")) {
    MIO_STREAM stream;
    stream.use_file(f);
    stream.print("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                 vm.remote_desktop_port);
    fclose(f);
  } else {
    driver_log("can't write vbox_remote_desktop.xml\n");
  }
  // The desktop is reachable whether or not the file could be written.
  char address[64];
  snprintf(address, sizeof address, "localhost:%d", vm.remote_desktop_port);
  zorva_set_remote_desktop_addr(address);
}
