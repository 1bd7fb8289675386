/*
 * Turns scenario text into a Scenario and answers questions about the result. load_scenario reads
 * the file and hands its text to parse_scenario, which tracks the current section and passes each
 * key to host_key, vm_key or rule_key. These store straight into the scenario and return false for
 * what they don't accept, which ends the parse. After a failure the scenario may therefore be half
 * filled and should not be used. rule_matches and version_at_least just read a parsed result.
 */
#include "tools/vboxmanage/scenario.h"

#include <cstdio>
#include <cstdlib>

#include "tools/vboxmanage/state_store.h"
#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

namespace {

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  // Text made of blanks ends here; substr would throw if it were given npos as its start.
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// strtod has to consume the whole text: "1e3" gives 1000, while "5s" stops at the s and is
// refused. The comparison also turns away NaN, which is not >= 0. value is written even when the
// answer is false.
bool number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return *end == '\0' && value >= 0;
}

bool integer(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  // The limit of one million either way keeps the cast to int lossless and also catches the
  // clamped result strtol gives on overflow.
  if (*end != '\0' || n < -1000000 || n > 1000000) return false;
  value = static_cast<int>(n);
  return true;
}

// A name that stays inside the folder it is written to.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool host_key(Scenario& s, const std::string& key, const std::string& value) {
  if (key == "version") {
    s.version = value;
    return true;
  }
  if (key == "vboxdrv") {
    if (value != "loaded" && value != "missing") return false;
    s.vboxdrv_loaded = value == "loaded";
    return true;
  }
  if (key == "package") {
    if (value != "vendor" && value != "distribution") return false;
    s.distribution_package = value == "distribution";
    return true;
  }
  if (key == "extpack") {
    if (value != "none" && value != "oracle") return false;
    s.oracle_extpack = value == "oracle";
    return true;
  }
  if (key == "guest_additions") {
    // The flag tells an empty value in the file from a key that did not appear.
    s.guest_additions_set = true;
    s.guest_additions = value;
    return true;
  }
  if (key == "processors") return integer(value, s.processors) && s.processors >= 0;
  return false;
}

// Several keys here store the value before checking it, so a refused value is already in the
// scenario when false is returned.
bool vm_key(Scenario& s, const std::string& key, const std::string& value) {
  if (key == "run_seconds") return number(value, s.run_seconds);
  if (key == "end") {
    s.end = value;
    return value == "poweroff" || value == "aborted" || value == "aborted-saved" ||
           value == "gurumeditation";
  }
  if (key == "exit_code")
    return integer(value, s.exit_code) && s.exit_code >= 0 && s.exit_code <= 255;
  // number has already refused negatives, so the share lies between 0 and 1.
  if (key == "cpu_share") return number(value, s.cpu_share) && s.cpu_share <= 1;
  if (key == "guest_log_interval") return number(value, s.guest_log_interval);
  if (key == "lifetime") return number(value, s.lifetime) && s.lifetime > 0;
  if (key == "pid_delay") return number(value, s.pid_delay);
  if (key == "log_flood") return number(value, s.log_flood);
  if (key == "refuse_poweroff") {
    s.refuse_poweroff = value;
    return value == "no" || value == "error" || value == "ignore";
  }
  if (key == "cable_while_running") {
    if (value != "refuse" && value != "allow") return false;
    s.cable_while_running = value == "allow";
    return true;
  }
  if (key == "rx_bytes_per_second") return number(value, s.rx_bytes_per_second);
  if (key == "tx_bytes_per_second") return number(value, s.tx_bytes_per_second);
  if (key == "progress_file") {
    s.progress_file = value;
    return plain_file_name(value);
  }
  if (key == "share_file") {
    // "<seconds> <name> <text>"; the text may be empty.
    size_t first = value.find(' ');
    TimedShareFile file;
    if (first == std::string::npos || !number(value.substr(0, first), file.at_seconds))
      return false;
    std::string rest = value.substr(first + 1);
    // For "2.5 result.txt done now", first is 3 and rest is "result.txt done now"; second is then
    // 10, giving the name "result.txt" and the text "done now". Without a second blank, substr
    // takes the whole rest as the name.
    size_t second = rest.find(' ');
    file.name = rest.substr(0, second);
    if (second != std::string::npos) file.text = rest.substr(second + 1);
    s.share_files.push_back(file);
    return plain_file_name(file.name);
  }
  if (key == "log") {
    size_t blank = value.find(' ');
    TimedLogLine line;
    // A second blank after the '=' would leave nothing before the first blank here, and number
    // refuses empty text.
    if (blank == std::string::npos || !number(value.substr(0, blank), line.at_seconds))
      return false;
    line.text = trim(value.substr(blank + 1));
    s.log.push_back(line);
    return true;
  }
  return false;
}

// output and log add a line each time they occur, in file order; the other keys overwrite the
// earlier value.
bool rule_key(Rule& r, const std::string& key, const std::string& value) {
  if (key == "match") return split_words(value, r.match) && !r.match.empty();
  if (key == "times") return integer(value, r.times) && r.times >= 0;
  if (key == "output") {
    r.output.push_back(value);
    return true;
  }
  if (key == "exit")
    return integer(value, r.exit_status) && r.exit_status >= 0 && r.exit_status <= 255;
  if (key == "log") {
    r.log.push_back(value);
    return true;
  }
  if (key == "delay") return number(value, r.delay_seconds) && r.delay_seconds >= 0;
  if (key == "linger") return number(value, r.linger_seconds);
  if (key == "then") {
    if (value != "run" && value != "stop") return false;
    r.then_run = value == "run";
    return true;
  }
  return false;
}

}  // namespace

bool parse_scenario(const std::string& text, Scenario& scenario, std::string& error) {
  scenario = Scenario();
  enum { NONE, HOST, VM, RULE } section = NONE;
  size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // On a last line without a newline, end is text.size(), so start moves past the end and the
    // loop stops.
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    // A rule ends where any section begins; an empty match would match every command.
    bool section_start = trimmed == "[host]" || trimmed == "[vm]" || trimmed == "[rule]";
    // The message names the line where the unfinished rule began, not the header that revealed the
    // gap.
    if (section_start && section == RULE && scenario.rules.back().match.empty()) {
      error = "line " + std::to_string(scenario.rules.back().line) + ": rule without match";
      return false;
    }
    if (trimmed == "[host]") {
      section = HOST;
      continue;
    }
    if (trimmed == "[vm]") {
      section = VM;
      continue;
    }
    if (trimmed == "[rule]") {
      section = RULE;
      // Adding the rule before any of its keys are read is what makes rules.back() valid whenever
      // section is RULE.
      scenario.rules.emplace_back();
      scenario.rules.back().line = line_number;
      continue;
    }
    // The first '=' splits the line, so a value may hold more: "output = a=b" gives "a=b".
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return fail("expected key = value: " + trimmed);
    std::string key = trim(trimmed.substr(0, eq));
    // Values keep their inner spaces; one blank after '=' is the separator.
    std::string value = trimmed.substr(eq + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // output and log keep extra leading blanks: three blanks after '=' leave two. Trailing blanks
    // went with the trimming of the line.
    if (key != "output" && key != "log") value = trim(value);
    bool ok = section == HOST   ? host_key(scenario, key, value)
              : section == VM   ? vm_key(scenario, key, value)
              : section == RULE ? rule_key(scenario.rules.back(), key, value)
                                : false;
    if (!ok) {
      if (section == NONE) return fail("key outside a [host], [vm] or [rule] section: " + key);
      return fail("bad key or value: " + trimmed);
    }
  }
  // No header follows the last rule, so the check is repeated at the end of the text.
  if (section == RULE && scenario.rules.back().match.empty()) {
    error = "line " + std::to_string(scenario.rules.back().line) + ": rule without match";
    return false;
  }
  return true;
}

bool load_scenario(Scenario& scenario, std::string& error) {
  scenario = Scenario();
  const char* path = getenv("VBOX_STANDIN_SCENARIO");
  // An unset or empty variable is a success with the defaults set above.
  if (!path || !*path) return true;
  std::string text;
  if (!read_whole_file(path, text)) {
    error = std::string("cannot read the scenario file '") + path + "'";
    return false;
  }
  if (!parse_scenario(text, scenario, error)) {
    error = std::string(path) + ": " + error;
    return false;
  }
  return true;
}

bool Scenario::version_at_least(int major, int minor) const {
  int played_major = 0, played_minor = 0;
  // With "7.0.14r161095" this reads 7 and 0 and ignores the rest. Asked for 6.1 the answer is true
  // because the major is higher; asked for 7.1 it is false because 0 is below 1.
  if (sscanf(version.c_str(), "%d.%d", &played_major, &played_minor) != 2) return false;
  return played_major != major ? played_major > major : played_minor >= minor;
}

bool rule_matches(const Rule& rule, const std::vector<std::string>& args) {
  // The rule's words are a prefix, so further arguments don't matter: "startvm *" matches "startvm
  // a --type headless" but not "startvm" alone. This check also keeps args[i] in range.
  if (rule.match.size() > args.size()) return false;
  for (size_t i = 0; i < rule.match.size(); ++i)
    if (rule.match[i] != "*" && rule.match[i] != args[i]) return false;
  return true;
}

}  // namespace vboxstandin
