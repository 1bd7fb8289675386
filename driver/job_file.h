// The job description vbox_job.xml: how to build the VM and how to judge the
// job. Start-up parses it once into the controller's job fields, before any
// name is derived; `vmtender --check-job` reads it the same way and reports
// what it found. docs/job-file.md describes the format for project
// administrators.
#pragma once

#include <map>
#include <string>
#include <vector>

struct VM_JOB;
class XML_SCANNER;

// One thing wrong with a job description. Errors stop a run before the VM is
// created where the run could not have worked anyway or would run with a
// setting its author did not write; warnings (an unknown tag, stray text)
// are reported and the run goes on, since job files written for other
// versions carry tags this one does not know.
struct JOB_PROBLEM {
  int line = 0;  // line in the job file; 0 when the problem is not on one line
  bool is_error = true;
  std::string text;  // "unknown tag <job_duratoin> (did you mean <job_duration>?)"
  // An error to --check-job that a run logs as a warning and goes on with
  // (a refused <port_forward> rule is dropped): job files in the field ran
  // with it and must go on running.
  bool run_goes_on = false;
};

// What reading a job description found besides the values it stored.
struct JOB_FILE_READING {
  bool quiet = false;  // write none of the parser's log lines (the caller reports problems)
  std::string path;    // the physical file the logical name resolved to
  std::map<std::string, int> given;   // each element the file sets, with the line of its last use
  std::vector<JOB_PROBLEM> problems;  // in file order
  std::vector<int> rule_lines;        // the line of each rule the file adds to port_forwards
};

// Resolves the logical name (a soft link is followed to the project's file),
// reads the job description and fills the controller's job fields. Returns
// 0, ERR_FOPEN when the file cannot be opened, or ERR_XML_PARSE when it is
// not a well-formed job description. Unknown elements, stray text, values
// that do not read (a number must be finite), file names that would leave
// the shared directory and refused port_forward rules are logged and
// ignored; with a reading, each is also kept there as a problem, with what
// the scanner does not say: tags cut before their '>', elements given twice,
// attributes and octal whole numbers.
int parse_job_file(VM_JOB& vm, const char* logical_name = "vbox_job.xml",
                   JOB_FILE_READING* reading = nullptr);

// Reads one port_forward element after its start tag, up to its end tag, and
// appends its rules to the controller's port_forwards. Returns 0, or
// ERR_XML_PARSE for a rule without host or guest port, with a port outside 1
// to 65535, or an input that ends inside the element (nothing is added then).
int parse_port_forward(VM_JOB& vm, XML_SCANNER& xp, JOB_FILE_READING* reading = nullptr);

// True when a name joined to "shared/" stays inside that directory: not
// absolute and without a ".." component.
bool stays_in_shared_directory(const char* name);

// The kinds of value a job element holds.
enum class JOB_VALUE {
  TEXT,          // text, entities decoded
  NUMBER,        // a decimal number
  FLAG,          // <name/>, or a whole number: 0 is off
  PORT,          // a whole number
  SHARED_NAME,   // a file name inside the shared directory
  SHARED_NAMES,  // the same, repeatable: each adds a name to a list
  RULES,         // port_forward: child elements, repeatable
};

// One element of the job description, with the controller field it fills
// (the one pointer that fits its kind; RULES fill port_forwards).
struct JOB_ELEMENT {
  const char* name;
  JOB_VALUE kind;
  std::string VM_JOB::*text = nullptr;                // TEXT, SHARED_NAME
  double VM_JOB::*number = nullptr;                   // NUMBER
  bool VM_JOB::*flag = nullptr;                       // FLAG
  int VM_JOB::*port = nullptr;                        // PORT
  std::vector<std::string> VM_JOB::*names = nullptr;  // SHARED_NAMES

  JOB_ELEMENT(const char* n, JOB_VALUE k) : name(n), kind(k) {}
  JOB_ELEMENT(const char* n, JOB_VALUE k, std::string VM_JOB::*f) : name(n), kind(k), text(f) {}
  JOB_ELEMENT(const char* n, JOB_VALUE k, double VM_JOB::*f) : name(n), kind(k), number(f) {}
  JOB_ELEMENT(const char* n, JOB_VALUE k, bool VM_JOB::*f) : name(n), kind(k), flag(f) {}
  JOB_ELEMENT(const char* n, JOB_VALUE k, int VM_JOB::*f) : name(n), kind(k), port(f) {}
  JOB_ELEMENT(const char* n, JOB_VALUE k, std::vector<std::string> VM_JOB::*f)
      : name(n), kind(k), names(f) {}
};

// The hypervisors a job can ask for with <hypervisor>: virtualbox (the
// default, and the only one job files written before the element know),
// qemu, or any (VirtualBox where it is usable, else QEMU).
enum class HYPERVISOR_KIND { VIRTUALBOX, QEMU, ANY };
// The kind a <hypervisor> value names, in any case and with blanks around
// it ("QEMU" is qemu); false for any other value.
bool hypervisor_kind(const std::string& value, HYPERVISOR_KIND& kind);

// Every element the parser knows, in the order --check-job lists them.
const std::vector<JOB_ELEMENT>& job_elements();

// The known name closest to a misspelt one (edit distance at most 2, or the
// same letters in another case); "" when none is that close.
std::string likely_meant(const std::string& name, const std::vector<std::string>& known);
