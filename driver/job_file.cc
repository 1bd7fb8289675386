// Reading the job description into the controller's job fields.
#include "driver/job_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/str_util.h"
#include "lib/xml_scanner.h"
#include "runtime/filename_resolution.h"

namespace {

const int kHighestPort = 65535;

// "<name>", as problems quote a tag.
std::string tag_text(const std::string& name) { return "<" + name + ">"; }

// Where the parser's findings go: the log, as a run writes it, unless the
// reading is quiet; and the reading's problem list when there is one.
class Findings {
 public:
  explicit Findings(JOB_FILE_READING* reading) : reading_(reading) {}

  bool logging() const { return !reading_ || !reading_->quiet; }
  void problem(int line, bool is_error, const std::string& text, bool run_goes_on = false) {
    if (reading_) reading_->problems.push_back({line, is_error, text, run_goes_on});
  }
  void given(const char* name, int line) {
    if (reading_) reading_->given[name] = line;
  }
  void path(const char* physical) {
    if (reading_) reading_->path = physical;
  }

 private:
  JOB_FILE_READING* reading_;
};

// What a value of the kind looks like, for the message about one that does not read.
const char* expected_value(JOB_VALUE kind) {
  switch (kind) {
    case JOB_VALUE::NUMBER:
      return "a number";
    case JOB_VALUE::FLAG:
      return "the empty element or a whole number (0 is off)";
    case JOB_VALUE::PORT:
      return "a whole number";
    case JOB_VALUE::RULES:
      return "host_port and guest_port elements";
    default:
      return "text";
  }
}

// The element a tag opens, "<name>" or "<name/>"; null for any other tag.
const JOB_ELEMENT* element_of_tag(const char* tag) {
  std::string name = tag;
  if (!name.empty() && name.back() == '/') name.pop_back();
  for (const JOB_ELEMENT& e : job_elements()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

bool is_self_closing(const char* tag) {
  size_t n = strlen(tag);
  return n > 0 && tag[n - 1] == '/';
}

// Offers the tag to the reader of a file name that is joined to "shared/";
// true when the reader took the element. A name that would leave the shared
// directory is logged and refused.
bool shared_name_element(XML_SCANNER& xp, const char* element, std::string& name, bool& refused,
                         Findings& findings) {
  refused = false;
  if (!xp.element_string(element, name)) return false;
  if (!stays_in_shared_directory(name.c_str())) {
    if (findings.logging()) {
      driver_log(
          "parse_job_file(): ignoring %s '%s': the name must lie inside the shared directory\n",
          element, name.c_str());
    }
    findings.problem(xp.item_line, false,
                     tag_text(element) + " '" + name +
                         "' leaves the shared directory and is ignored");
    refused = true;
  }
  return true;
}

// Reads the element the current tag opens into its field; false when its
// value does not read (the field keeps its value).
bool read_element(XML_SCANNER& xp, VM_JOB& vm, const JOB_ELEMENT& e, Findings& findings,
                  JOB_FILE_READING* reading) {
  switch (e.kind) {
    case JOB_VALUE::TEXT:
      return xp.element_string(e.name, vm.*e.text);
    case JOB_VALUE::NUMBER:
      return xp.element_double(e.name, vm.*e.number);
    case JOB_VALUE::FLAG:
      return xp.element_bool(e.name, vm.*e.flag);
    case JOB_VALUE::PORT:
      return xp.element_int(e.name, vm.*e.port);
    case JOB_VALUE::SHARED_NAME:
    case JOB_VALUE::SHARED_NAMES: {
      std::string name;
      bool refused = false;
      if (!shared_name_element(xp, e.name, name, refused, findings)) return false;
      if (refused) return true;  // a refused name keeps the earlier one
      if (e.kind == JOB_VALUE::SHARED_NAMES) {
        (vm.*e.names).push_back(name);
      } else {
        vm.*e.text = name;
      }
      return true;
    }
    case JOB_VALUE::RULES:
      if (is_self_closing(xp.tag_buf)) return false;
      // A bad rule is reported by the rule reader and dropped; parsing goes on.
      parse_port_forward(vm, xp, reading);
      return true;
  }
  return false;
}

bool is_port(int port) { return port >= 1 && port <= kHighestPort; }

std::string not_a_port(const char* side, int port) {
  return std::string(side) + " port " + std::to_string(port) + " is not a port (1 to " +
         std::to_string(kHighestPort) + ")";
}

void add_port_rules(VM_JOB& vm, int host_port, int guest_port, int nports, bool is_remote, int line,
                    Findings& findings) {
  // Ports end at 65535: a huge nports must not make a rule per number, nor
  // overflow the port arithmetic.
  long long count = nports;
  long long room = kHighestPort - static_cast<long long>(std::max(host_port, guest_port)) + 1;
  if (count > room) {
    std::string text = std::to_string(nports) + " ports from host port " +
                       std::to_string(host_port) + " and guest port " + std::to_string(guest_port) +
                       " pass port " + std::to_string(kHighestPort) + "; keeping " +
                       std::to_string(room);
    if (findings.logging()) log_plain("parse_port_forward: %s\n", text.c_str());
    findings.problem(line, false, "<port_forward>: " + text);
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

// The problems of the items no reader took, and of values that did not read.
// It follows unknown elements, so that their text and end tags are not
// reported again one by one (the parsers still log each of them), and skips
// the end tag that a value which did not read leaves behind.
class ItemChecks {
 public:
  // where: "" at the top level, " in <port_forward>" inside a rule.
  ItemChecks(Findings& findings, const char* where, const std::vector<std::string>& known)
      : findings_(findings), where_(where), known_(known) {}

  // True for the end tag a value that did not read left behind: skip it.
  bool leftover_end_tag(const XML_SCANNER& xp) {
    bool leftover = xp.is_tag && !leftover_.empty() && xp.tag_is(leftover_.c_str());
    leftover_.clear();
    return leftover;
  }
  void bad_value(const char* tag, const char* name, JOB_VALUE kind, int line) {
    // An empty <port_forward/> is a rule without ports: dropped, the run goes on.
    findings_.problem(line, true,
                      "bad value in " + tag_text(name) + ": " + expected_value(kind) + " expected",
                      kind == JOB_VALUE::RULES);
    if (!is_self_closing(tag)) leftover_ = std::string("/") + name;
  }
  // An item that is no element the parser knows.
  void unknown_item(const XML_SCANNER& xp) {
    if (!open_.empty()) {
      if (xp.is_tag) follow(xp.tag_buf);
      return;
    }
    std::string text;
    if (!xp.is_tag) {
      text = "text '" + std::string(xp.tag_buf) + "'" +
             (*where_ ? where_ : " outside any element") + " is ignored";
    } else if (xp.tag_buf[0] == '/') {
      text = "end tag " + tag_text(xp.tag_buf) + where_ + " without its start tag is ignored";
    } else {
      std::string name = xp.tag_buf;
      if (is_self_closing(xp.tag_buf)) name.pop_back();
      text = "unknown tag " + tag_text(xp.tag_buf) + where_ + " is ignored";
      std::string meant = likely_meant(name, known_);
      if (!meant.empty()) text += " (did you mean <" + meant + ">?)";
      follow(xp.tag_buf);
    }
    findings_.problem(xp.item_line, false, text);
  }

 private:
  // Opens or closes an unknown element; an end tag also closes whatever was
  // left open inside its element.
  void follow(const char* tag) {
    if (tag[0] != '/') {
      if (!is_self_closing(tag)) open_.push_back(tag);
      return;
    }
    auto match = std::find(open_.rbegin(), open_.rend(), tag + 1);
    if (match != open_.rend()) open_.erase(std::next(match).base(), open_.end());
  }

  Findings& findings_;
  const char* where_;
  const std::vector<std::string>& known_;
  std::vector<std::string> open_;  // unknown elements not yet closed, innermost last
  std::string leftover_;
};

const std::vector<std::string>& job_element_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const JOB_ELEMENT& e : job_elements()) out.push_back(e.name);
    return out;
  }();
  return names;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
  using V = JOB_VALUE;
  using C = VM_JOB;
  static const std::vector<JOB_ELEMENT> elements = {
      {"hypervisor", V::TEXT, &C::hypervisor},
      {"vm_disk_controller_type", V::TEXT, &C::vm_disk_controller_type},
      {"vm_disk_controller_model", V::TEXT, &C::vm_disk_controller_model},
      {"os_name", V::TEXT, &C::os_name},
      {"memory_size_mb", V::TEXT, &C::memory_size_mb},
      {"job_duration", V::NUMBER, &C::job_duration},
      {"minimum_checkpoint_interval", V::NUMBER, &C::minimum_checkpoint_interval},
      {"fraction_done_filename", V::TEXT, &C::fraction_done_filename},
      {"enable_plix_dataformat", V::FLAG, &C::enable_plix_dataformat},
      {"enable_network", V::FLAG, &C::enable_network},
      {"enable_shared_directory", V::FLAG, &C::enable_shared_directory},
      {"enable_floppyio", V::FLAG, &C::enable_floppyio},
      {"enable_cache_disk", V::FLAG, &C::enable_cache_disk},
      {"enable_isocontextualization", V::FLAG, &C::enable_isocontextualization},
      {"enable_remotedesktop", V::FLAG, &C::enable_remotedesktop},
      {"pf_guest_port", V::PORT, &C::pf_guest_port},
      {"pf_host_port", V::PORT, &C::pf_host_port},
      {"copy_to_shared", V::SHARED_NAMES, &C::copy_to_shared},
      {"trickle_trigger_file", V::SHARED_NAMES, &C::trickle_trigger_files},
      {"completion_trigger_file", V::SHARED_NAME, &C::completion_trigger_file},
      {"port_forward", V::RULES},
  };
  return elements;
}

std::string likely_meant(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = 3;
  for (const std::string& candidate : known) {
    if (lower_case(candidate) == lower_case(name)) return candidate;
    size_t d = edit_distance(name, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

bool hypervisor_kind(const std::string& value, HYPERVISOR_KIND& kind) {
  std::string name = lower_case(value);
  strip_whitespace(name);
  if (name == "virtualbox") {
    kind = HYPERVISOR_KIND::VIRTUALBOX;
  } else if (name == "qemu") {
    kind = HYPERVISOR_KIND::QEMU;
  } else if (name == "any") {
    kind = HYPERVISOR_KIND::ANY;
  } else {
    return false;
  }
  return true;
}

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

int parse_port_forward(VM_JOB& vm, XML_SCANNER& xp, JOB_FILE_READING* reading) {
  static const std::vector<std::string> kRuleElements = {"is_remote", "host_port", "guest_port",
                                                         "nports"};
  Findings findings(reading);
  ItemChecks checks(findings, " in <port_forward>", kRuleElements);
  const int line = xp.item_line;  // the start tag's
  int host_port = 0;
  int guest_port = 0;
  int nports = 1;
  bool is_remote = false;
  // A rule without a port was dropped and the job ran on; a port VBoxManage
  // refuses would have stopped the creation of the VM.
  auto refuse = [&](const std::string& why, bool run_goes_on) {
    if (findings.logging()) log_plain("parse_port_forward: %s\n", why.c_str());
    findings.problem(line, true, "<port_forward> is ignored: " + why, run_goes_on);
    return ERR_XML_PARSE;
  };
  for (;;) {
    if (xp.next_tag()) return ERR_XML_PARSE;
    if (checks.leftover_end_tag(xp)) continue;
    if (xp.is_tag && xp.tag_is("/port_forward")) {
      if (host_port == 0) return refuse("unspecified host port", true);
      if (guest_port == 0) return refuse("unspecified guest port", true);
      if (!is_port(host_port)) return refuse(not_a_port("host", host_port), false);
      if (!is_port(guest_port)) return refuse(not_a_port("guest", guest_port), false);
      add_port_rules(vm, host_port, guest_port, nports, is_remote, line, findings);
      return 0;
    }
    const bool was_tag = xp.is_tag;  // a reader that fails may change it
    if (xp.element_bool("is_remote", is_remote)) continue;
    if (xp.element_int("host_port", host_port)) continue;
    if (xp.element_int("guest_port", guest_port)) continue;
    if (xp.element_int("nports", nports)) continue;
    std::string name = xp.tag_buf;
    if (is_self_closing(xp.tag_buf)) name.pop_back();
    if (was_tag &&
        std::find(kRuleElements.begin(), kRuleElements.end(), name) != kRuleElements.end()) {
      JOB_VALUE kind = name == "is_remote" ? JOB_VALUE::FLAG : JOB_VALUE::PORT;
      if (findings.logging()) {
        log_plain("parse_port_forward: bad value in %s on line %d: %s expected\n", name.c_str(),
                  xp.item_line, expected_value(kind));
      }
      checks.bad_value(xp.tag_buf, name.c_str(), kind, xp.item_line);
      continue;
    }
    if (findings.logging()) log_plain("parse_port_forward: unparsed %s\n", xp.tag_buf);
    checks.unknown_item(xp);
  }
}

int parse_job_file(VM_JOB& vm, const char* logical_name, JOB_FILE_READING* reading) {
  Findings findings(reading);
  char path[1024];
  path[0] = 0;
  zorva_resolve_filename(logical_name, path, sizeof(path));
  findings.path(path);
  FILE* f = fopen_retry(path, "r");
  if (f == nullptr) {
    const int open_errno = errno;
    if (findings.logging()) driver_log("can't open job file %s\n", path);
    findings.problem(0, true, std::string("cannot open it: ") + strerror(open_errno));
    return ERR_FOPEN;
  }
  MIO_STREAM stream;
  stream.use_file(f);
  XML_SCANNER xp(&stream);
  if (!xp.read_start_tag("vbox_job")) {
    fclose(f);
    findings.problem(stream.line, true, "the job file does not begin with <vbox_job>");
    return ERR_XML_PARSE;
  }
  ItemChecks checks(findings, "", job_element_names());
  for (;;) {
    if (xp.next_tag()) {
      fclose(f);
      findings.problem(stream.line, true,
                       "the job file ends (or an item of 4096 characters or more stops the "
                       "reading) before </vbox_job>");
      return ERR_XML_PARSE;
    }
    if (checks.leftover_end_tag(xp)) continue;
    if (!xp.is_tag) {
      if (findings.logging()) driver_log("parse_job_file(): unexpected text %s\n", xp.tag_buf);
      checks.unknown_item(xp);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      return 0;
    }
    if (const JOB_ELEMENT* e = element_of_tag(xp.tag_buf)) {
      const int line = xp.item_line;
      const std::string tag = xp.tag_buf;
      if (read_element(xp, vm, *e, findings, reading)) {
        findings.given(e->name, line);
        continue;
      }
      if (findings.logging()) {
        driver_log("parse_job_file(): bad value in %s on line %d: %s expected\n", e->name, line,
                   expected_value(e->kind));
      }
      checks.bad_value(tag.c_str(), e->name, e->kind, line);
      continue;
    }
    if (findings.logging()) driver_log("parse_job_file(): unexpected tag %s\n", xp.tag_buf);
    checks.unknown_item(xp);
  }
}
