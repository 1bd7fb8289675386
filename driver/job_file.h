// The job description vbox_job.xml: how to build the VM and how to judge the
// job. Start-up parses it once into the controller's job fields, before any
// name is derived.
#pragma once

class VM_CONTROL;
class XML_SCANNER;

// Resolves the logical name (a soft link is followed to the project's file),
// reads the job description and fills the controller's job fields. Returns
// 0, ERR_FOPEN when the file cannot be opened, or ERR_XML_PARSE when it is
// not a well-formed job description. Unknown elements, stray text and file
// names that would leave the shared directory are logged and ignored.
int parse_job_file(VM_CONTROL& vm, const char* logical_name = "vbox_job.xml");

// Reads one port_forward element after its start tag, up to its end tag, and
// appends its rules to the controller's port_forwards. Returns 0, or
// ERR_XML_PARSE for a rule without host or guest port or an input that ends
// inside the element (nothing is added then).
int parse_port_forward(VM_CONTROL& vm, XML_SCANNER& xp);

// True when a name joined to "shared/" stays inside that directory: not
// absolute and without a ".." component.
bool stays_in_shared_directory(const char* name);
