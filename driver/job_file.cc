// Reading the job description into the controller's job fields.
#include "driver/job_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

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
  // Records the element's line; returns the line of an earlier occurrence, 0 for none.
  int given(const char* name, int line) {
    if (!reading_) return 0;
    auto earlier = reading_->given.find(name);
    int earlier_line = earlier == reading_->given.end() ? 0 : earlier->second;
    reading_->given[name] = line;
    return earlier_line;
  }
  void rule_line(int line) {
    if (reading_) reading_->rule_lines.push_back(line);
  }
  void path(const char* physical) {
    if (reading_) reading_->path = physical;
  }

 private:
  JOB_FILE_READING* reading_;
};

// What a value of the element looks like, for the message about one that
// does not read.
std::string expected_value(const std::string& name, JOB_VALUE kind) {
  switch (kind) {
    case JOB_VALUE::NUMBER:
      return "a number of seconds";  // job_duration, minimum_checkpoint_interval
    case JOB_VALUE::FLAG:
      return "a flag (the empty element turns it on; a whole number sets it, 0 is off)";
    case JOB_VALUE::PORT:
      return name == "nports" ? "a whole number" : "a port number";
    case JOB_VALUE::RULES:
      return "host_port and guest_port elements";
    default:
      return "text";
  }
}

// Why a value's text does not read as the element's kind.
std::string why_value_does_not_read(const std::string& name, JOB_VALUE kind,
                                    const std::string& text) {
  std::string why = "'" + text + "' is not " + expected_value(name, kind);
  // "8080:80" is a forward written the way other tools take it.
  size_t colon = text.find(':');
  if (kind == JOB_VALUE::PORT && name != "nports" && colon != std::string::npos && colon > 0 &&
      text.find_first_not_of("0123456789:") == std::string::npos &&
      text.find(':', colon + 1) == std::string::npos && colon + 1 < text.size()) {
    why += "; a forward from host port " + text.substr(0, colon) + " to guest port " +
           text.substr(colon + 1) + " is written <port_forward><host_port>" +
           text.substr(0, colon) + "</host_port><guest_port>" + text.substr(colon + 1) +
           "</guest_port></port_forward>";
  }
  return why;
}

// The conversions of the element readers, on a value's text: a number read
// whole and finite (nan or inf would keep a task from ever ending), a whole
// number in C syntax (0x1A hexadecimal, leading 0 octal) read whole and in
// range, a flag's whole number; the empty text of a number is 0.
bool number_of(const std::string& text, double& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  errno = 0;
  char* end;
  double converted = strtod(text.c_str(), &end);
  if (errno || *end != '\0' || !std::isfinite(converted)) return false;
  value = converted;
  return true;
}

bool whole_number_of(const std::string& text, int& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  errno = 0;
  char* end;
  long converted = strtol(text.c_str(), &end, 0);
  if (errno || *end != '\0' || converted < INT_MIN || converted > INT_MAX) return false;
  value = static_cast<int>(converted);
  return true;
}

bool flag_of(const std::string& text, bool& value) {
  if (text.empty()) return false;
  char* end;
  long converted = strtol(text.c_str(), &end, 0);
  if (*end != '\0') return false;
  value = converted != 0;
  return true;
}

// "010" reads as 8: a leading 0 makes a whole number octal.
bool reads_as_octal(const std::string& text) {
  return text.size() > 1 && text[0] == '0' && isdigit(static_cast<unsigned char>(text[1]));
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

// What reading one element's value came to.
struct VALUE_READ {
  bool taken = false;     // stored in its field (or refused on purpose, and said so)
  bool consumed = false;  // the element was read to its end tag
  std::string text;       // a scalar's text, once consumed
};

bool value_of(const std::string& text, double& value) { return number_of(text, value); }
bool value_of(const std::string& text, int& value) { return whole_number_of(text, value); }
bool value_of(const std::string& text, bool& value) { return flag_of(text, value); }

// Reads the number, whole number or flag element the current tag opens
// ("<name>" or "<name/>") into value, which changes only when it reads.
template <class T>
VALUE_READ read_scalar(XML_SCANNER& xp, const char* name, T& value) {
  VALUE_READ read;
  if (is_self_closing(xp.tag_buf)) {
    // <flag/> is on; the empty form of a number gives it no value
    if constexpr (std::is_same<T, bool>::value) read.taken = value = true;
    return read;
  }
  if (!xp.element_string(name, read.text)) return read;
  read.consumed = true;
  read.taken = value_of(read.text, value);
  return read;
}

// Warnings about an element that read: attributes, which the format ignores
// (<memory_size_mb unit="GB">2</memory_size_mb> is 2 MB), and a whole number
// with a leading 0, which reads as octal.
void note_read_element(Findings& findings, const char* name, JOB_VALUE kind, int line,
                       const char* attributes, const VALUE_READ& read) {
  if (attributes[0]) {
    findings.problem(
        line, false,
        tag_text(name) + ": attributes are ignored, only the value counts (" + attributes + ")");
  }
  int value = 0;
  if (kind == JOB_VALUE::PORT && reads_as_octal(read.text) && whole_number_of(read.text, value)) {
    findings.problem(line, false,
                     tag_text(name) + " '" + read.text + "' reads as " + std::to_string(value) +
                         ": a leading 0 makes the number octal");
  }
}

// Reads the element the current tag opens into its field; not taken when its
// value does not read (the field keeps its value).
VALUE_READ read_element(XML_SCANNER& xp, VM_JOB& vm, const JOB_ELEMENT& e, Findings& findings,
                        JOB_FILE_READING* reading) {
  VALUE_READ read;
  switch (e.kind) {
    case JOB_VALUE::TEXT:
      read.taken = xp.element_string(e.name, vm.*e.text);
      break;
    case JOB_VALUE::NUMBER:
      return read_scalar(xp, e.name, vm.*e.number);
    case JOB_VALUE::FLAG:
      return read_scalar(xp, e.name, vm.*e.flag);
    case JOB_VALUE::PORT:
      return read_scalar(xp, e.name, vm.*e.port);
    case JOB_VALUE::SHARED_NAME:
    case JOB_VALUE::SHARED_NAMES: {
      std::string name;
      bool refused = false;
      if (!shared_name_element(xp, e.name, name, refused, findings)) break;
      read.taken = true;
      if (refused) break;  // a refused name keeps the earlier one
      if (e.kind == JOB_VALUE::SHARED_NAMES) {
        (vm.*e.names).push_back(name);
      } else {
        vm.*e.text = name;
      }
      break;
    }
    case JOB_VALUE::RULES:
      if (is_self_closing(xp.tag_buf)) break;
      // A bad rule is reported by the rule reader and dropped; parsing goes on.
      parse_port_forward(vm, xp, reading);
      read.taken = true;
      break;
  }
  return read;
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
    findings.rule_line(line);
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
  // Keeps the problem of a value that did not read and returns its text,
  // for the log line.
  std::string bad_value(const char* tag, const char* name, JOB_VALUE kind, int line,
                        const VALUE_READ& read) {
    std::string why = read.consumed ? why_value_does_not_read(name, kind, read.text)
                                    : expected_value(name, kind) + " expected";
    // An empty <port_forward/> is a rule without ports: dropped, the run goes on.
    findings_.problem(line, true, "bad value in " + tag_text(name) + ": " + why,
                      kind == JOB_VALUE::RULES);
    if (!read.consumed && !is_self_closing(tag)) leftover_ = std::string("/") + name;
    return why;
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

// Reads the whole file (then back to its start): the checks of what the
// scanner does not say. The scanner's input ends at a NUL byte; so does this.
std::string file_text(FILE* f) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  rewind(f);
  return text;
}

// What a file that does not begin with <vbox_job> begins with instead.
std::string what_the_file_begins_with(const std::string& raw) {
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return "it begins with a UTF-8 byte-order mark: save it without one";
  }
  if (raw.compare(0, 2, "\xFF\xFE") == 0 || raw.compare(0, 2, "\xFE\xFF") == 0 ||
      (raw.size() > 1 && (raw[0] == '\0' || raw[1] == '\0'))) {
    return "it is UTF-16 text: save it as UTF-8";
  }
  const std::string text = raw.substr(0, raw.find('\0'));
  size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) return "it is empty";
    // the declaration and comments may come first
    const char* skips[][2] = {{"<?", "?>"}, {"<!--", "-->"}};
    bool skipped = false;
    for (const auto& skip : skips) {
      if (text.compare(at, strlen(skip[0]), skip[0]) != 0) continue;
      size_t end = text.find(skip[1], at);
      if (end == std::string::npos) return "it ends inside its first " + std::string(skip[0]);
      at = end + strlen(skip[1]);
      skipped = true;
    }
    if (!skipped) break;
  }
  size_t end = text.find_first_of(text[at] == '<' ? " \t\r\n>" : "<\n", at + 1);
  std::string found =
      text.substr(at, std::min<size_t>(end == std::string::npos ? 40 : end - at, 40));
  if (found[0] == '<' && end == std::string::npos) return "it ends inside its first tag " + found;
  if (found[0] == '<') return "it begins with " + found + ">";
  return "it begins with the text '" + found + "'";
}

// Tags whose '>' is missing. The scanner reads a tag up to the next '>', so
// the tag after a cut one is lost inside it: "</os_name" and
// "<enable_network/>" on the next line read as </os_name>, and the flag is
// gone without a word.
void find_cut_tags(const std::string& raw, Findings& findings) {
  const std::string text = raw.substr(0, raw.find('\0'));
  int line = 1;
  size_t counted = 0;  // newlines before it are in line
  auto pass = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(text.begin() + from, text.begin() + to, '\n'));
    counted = to;
  };
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    pass(counted, at);
    const char* sections[][2] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}};
    bool section = false;
    for (const auto& s : sections) {
      if (text.compare(at, strlen(s[0]), s[0]) != 0) continue;
      size_t end = text.find(s[1], at);
      end = end == std::string::npos ? text.size() : end + strlen(s[1]);
      pass(at, end);
      at = end;
      section = true;
      break;
    }
    if (section) continue;
    size_t end = text.find_first_of("<>", at + 1);
    if (end == std::string::npos) return;  // the reading ends inside it, and says so
    const int tag_line = line;
    pass(at, end);
    if (text[end] == '<') {
      size_t name_end = text.find_first_of(" \t\r\n<", at + 1);
      findings.problem(tag_line, true,
                       "the tag " + text.substr(at, name_end - at) +
                           " has no '>': the tag after it, on line " + std::to_string(line) +
                           ", is read as part of it and lost");
    }
    at = text[end] == '<' ? end : end + 1;
  }
}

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
  struct Child {
    const char* name;
    int* whole;  // host_port, guest_port, nports
    bool* flag;  // is_remote
  } children[] = {{"is_remote", nullptr, &is_remote},
                  {"host_port", &host_port, nullptr},
                  {"guest_port", &guest_port, nullptr},
                  {"nports", &nports, nullptr}};
  char attributes[XML_SCANNER::VALUE_BUF_LEN];
  for (;;) {
    if (xp.next_tag(attributes, sizeof attributes)) return ERR_XML_PARSE;
    if (checks.leftover_end_tag(xp)) continue;
    if (xp.is_tag && xp.tag_is("/port_forward")) {
      if (host_port == 0) return refuse("unspecified host port", true);
      if (guest_port == 0) return refuse("unspecified guest port", true);
      if (!is_port(host_port)) return refuse(not_a_port("host", host_port), false);
      if (!is_port(guest_port)) return refuse(not_a_port("guest", guest_port), false);
      add_port_rules(vm, host_port, guest_port, nports, is_remote, line, findings);
      return 0;
    }
    std::string name = xp.tag_buf;
    if (is_self_closing(xp.tag_buf)) name.pop_back();
    const Child* child = nullptr;
    for (const Child& c : children) {
      if (xp.is_tag && name == c.name) child = &c;
    }
    if (child) {
      const int item_line = xp.item_line;
      const std::string tag = xp.tag_buf;
      const JOB_VALUE kind = child->flag ? JOB_VALUE::FLAG : JOB_VALUE::PORT;
      VALUE_READ read = child->flag ? read_scalar(xp, child->name, *child->flag)
                                    : read_scalar(xp, child->name, *child->whole);
      if (read.taken) {
        note_read_element(findings, child->name, kind, item_line, attributes, read);
        continue;
      }
      std::string why = checks.bad_value(tag.c_str(), child->name, kind, item_line, read);
      if (findings.logging()) {
        log_plain("parse_port_forward: bad value in %s on line %d: %s\n", child->name, item_line,
                  why.c_str());
      }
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
  const std::string raw = file_text(f);
  MIO_STREAM stream;
  stream.use_file(f);
  XML_SCANNER xp(&stream);
  if (!xp.read_start_tag("vbox_job")) {
    fclose(f);
    findings.problem(
        stream.line, true,
        "the job file does not begin with <vbox_job>: " + what_the_file_begins_with(raw));
    return ERR_XML_PARSE;
  }
  find_cut_tags(raw, findings);
  ItemChecks checks(findings, "", job_element_names());
  char attributes[XML_SCANNER::VALUE_BUF_LEN];
  for (;;) {
    if (xp.next_tag(attributes, sizeof attributes)) {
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
      VALUE_READ read = read_element(xp, vm, *e, findings, reading);
      if (read.taken) {
        note_read_element(findings, e->name, e->kind, line, attributes, read);
        const int earlier = findings.given(e->name, line);
        const bool repeatable = e->kind == JOB_VALUE::SHARED_NAMES || e->kind == JOB_VALUE::RULES;
        if (earlier && !repeatable) {
          findings.problem(line, false,
                           tag_text(e->name) + ": line " + std::to_string(line) +
                               " overrides line " + std::to_string(earlier));
        }
        continue;
      }
      std::string why = checks.bad_value(tag.c_str(), e->name, e->kind, line, read);
      if (findings.logging()) {
        driver_log("parse_job_file(): bad value in %s on line %d: %s\n", e->name, line,
                   why.c_str());
      }
      continue;
    }
    if (findings.logging()) driver_log("parse_job_file(): unexpected tag %s\n", xp.tag_buf);
    checks.unknown_item(xp);
  }
}
