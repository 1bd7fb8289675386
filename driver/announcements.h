// What the driver tells the guest and the client once the VM is online: the
// init data through the floppy mailbox, the web graphics URL of a forwarded
// guest port, and the remote desktop address.
#pragma once

#include <string>

struct APP_INIT_DATA;
class HYPERVISOR_CONTROL;
struct VM_JOB;

// The floppy text: the six ZORVA_* lines with the plix data format, else the
// slot's init_data.xml as it is but for the proxy passwords, which are left
// empty (empty, with a log line, when the file is unreadable).
std::string floppy_init_data_text(const APP_INIT_DATA& aid, bool plix_dataformat);

// Hands the init data to the guest when the job uses the floppy mailbox.
void write_init_data_to_floppy(const APP_INIT_DATA& aid, HYPERVISOR_CONTROL& vm);

// Sends the text through the VM's floppy mailbox; 0, 1 when the job has no
// floppy or this run did not create one, or the floppy's negative error code
// after a log line with its error text.
int write_floppy(HYPERVISOR_CONTROL& vm, const std::string& text);

// Announces "http://localhost:<host port>" of the first rule that forwards to
// pf_guest_port.
void set_web_graphics_url(const VM_JOB& vm);

// Records the remote desktop port in vbox_remote_desktop.xml and announces
// "localhost:<port>".
void set_remote_desktop_info(const VM_JOB& vm);
