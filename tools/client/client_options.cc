/*
 * Reads the argument list into one ClientOptions record and rejects bad input before any work
 * starts. parse_client_options walks the arguments from left to right, with lambdas that fetch and
 * check option values, and passes scripted steps to parse_script_action, which turns text such as
 * set:KEY=VALUE into a ScriptAction. Checks that involve several options run after the loop, so
 * they do not depend on option order. The script is sorted by time last, because the session stops
 * at the first step that is not yet due.
 */
#include "tools/client/client_options.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// strtod reads the text, so 1.5 and 2e1 are accepted. It also accepts nan, which the isfinite test
// must catch because nan < 0 is false. Text without a number leaves end at its first character and
// fails there. out is written only on success.
bool parse_seconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (errno || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

// Base 0 lets strtol take the base from the prefix: 16, 0x10 and 020 give the same number. Both
// bounds are inclusive. errno is zeroed first because strtol sets it on overflow but does not
// reset it on success.
bool parse_int(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (errno || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// "KEY=VALUE" with a non-empty key.
bool split_pair(const std::string& text, KeyValue& out) {
  // The first equals sign splits, so A=b=c gives A and b=c, and A= gives A with an empty value.
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

struct SignalName {
  const char* name;
  int number;
};

// Names are held without the SIG prefix and matched exactly, in upper case. A signal that is not
// listed can still be given by number.
const SignalName kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
    {"TERM", SIGTERM}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"PIPE", SIGPIPE},
};

bool parse_signal(const std::string& text, int& out) {
  // SIGTERM and TERM both look up TERM. The number below is read from the full text and not from
  // this shortened name, so 15 works while SIG15 fails.
  std::string name = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
  for (const auto& s : kSignals)
    if (name == s.name) {
      out = s.number;
      return true;
    }
  long n;
  if (!parse_int(text, 1, 64, n)) return false;
  out = static_cast<int>(n);
  return true;
}

// Plain control messages: the step's name is the message's tag.
const char* const kControlSteps[] = {"suspend", "resume", "quit", "abort", "network_available"};

}  // namespace

// The session joins a script step's name to the slot path, where a slash or a dot name could lead
// out of the directory. An embedded NUL would cut the path short once it is passed on as a C
// string.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_element_name(const std::string& name) {
  if (name.empty()) return false;
  // isalpha and isalnum need values in unsigned char range; a negative plain char would be
  // undefined behaviour.
  unsigned char first = static_cast<unsigned char>(name[0]);
  if (!isalpha(first) && first != '_') return false;
  for (unsigned char c : name)
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Splits the step at its first colon into verb and argument, then tries the known verbs in turn.
// out is reset first and may be partly filled on failure, so it counts only after success. A verb
// in the wrong form, such as suspend:now or a bare set, matches no branch and ends in the
// unknown-step error.
bool parse_script_action(double at, const std::string& step, ScriptAction& out,
                         std::string& error) {
  out = ScriptAction();
  out.at = at;
  out.label = step;
  size_t colon = step.find(':');
  std::string verb = step.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
  bool has_arg = colon != std::string::npos;

  for (const char* c : kControlSteps)
    if (verb == c && !has_arg) {
      out.kind = ScriptAction::CONTROL;
      out.text = std::string("<") + c + "/>";
      return true;
    }
  if (verb == "reread" && !has_arg) {
    out.kind = ScriptAction::REREAD;
    out.text = "<reread_app_info/>";
    return true;
  }
  if (verb == "suspend_network" && !has_arg) {
    out.kind = ScriptAction::SUSPEND_NETWORK;
    return true;
  }
  if (verb == "resume_network" && !has_arg) {
    out.kind = ScriptAction::RESUME_NETWORK;
    return true;
  }
  if (verb == "control" && has_arg && !arg.empty()) {
    out.kind = ScriptAction::CONTROL;
    out.text = arg;
    return true;
  }
  if (verb == "heartbeat" && (arg == "off" || arg == "on")) {
    out.kind = arg == "off" ? ScriptAction::HEARTBEAT_OFF : ScriptAction::HEARTBEAT_ON;
    return true;
  }
  if (verb == "set" && has_arg) {
    KeyValue kv;
    // Checking the key at parse time reports a bad name before the task starts, not in the middle
    // of a run.
    if (!split_pair(arg, kv) || !is_element_name(kv.first)) {
      error = "set wants KEY=VALUE with an element name as KEY: " + step;
      return false;
    }
    out.kind = ScriptAction::SET;
    out.key = kv.first;
    out.text = kv.second;
    return true;
  }
  if ((verb == "trickle_down" || verb == "upload_status") && has_arg) {
    KeyValue kv;
    if (!split_pair(arg, kv) || !is_plain_file_name(kv.first)) {
      error = verb + " wants NAME=TEXT with a plain file name: " + step;
      return false;
    }
    if (verb == "trickle_down" && kv.first.find("trickle_down") == std::string::npos) {
      error = "a trickle-down file name must contain \"trickle_down\": " + step;
      return false;
    }
    out.kind = verb == "trickle_down" ? ScriptAction::TRICKLE_DOWN : ScriptAction::UPLOAD_STATUS;
    out.key = kv.first;
    out.text = kv.second;
    return true;
  }
  if (verb == "signal" && has_arg) {
    if (!parse_signal(arg, out.signal)) {
      error = "unknown signal: " + step;
      return false;
    }
    out.kind = ScriptAction::SIGNAL;
    return true;
  }
  error = "unknown script step: " + step;
  return false;
}

// Starts from the defaults in ClientOptions and returns at the first error, with out holding what
// was read so far. A single-valued option given twice keeps the later value, while list options
// such as --env and --link add an entry per use.
bool parse_client_options(const std::vector<std::string>& args, ClientOptions& out,
                          std::string& error, bool* help) {
  out = ClientOptions();
  if (help) *help = false;
  size_t i = 0;
  // Takes the next argument as the value and moves i onto it, so the loop's own increment then
  // reaches the next option. The value is not examined: --slot --mmap makes --mmap the slot
  // directory.
  auto need = [&](const std::string& opt, std::string& value) {
    if (i + 1 >= args.size()) {
      error = opt + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  };
  auto need_pair = [&](const std::string& opt, KeyValue& kv) {
    std::string v;
    if (!need(opt, v)) return false;
    if (!split_pair(v, kv)) {
      error = opt + " wants KEY=VALUE: " + v;
      return false;
    }
    return true;
  };
  auto need_seconds = [&](const std::string& opt, double& s) {
    std::string v;
    if (!need(opt, v)) return false;
    if (!parse_seconds(v, s)) {
      error = opt + " wants a number of seconds: " + v;
      return false;
    }
    return true;
  };

  for (; i < args.size(); ++i) {
    // This reference stays on the option after need has moved i, which is why later error messages
    // can still name it.
    const std::string& a = args[i];
    std::string v;
    KeyValue kv;
    double s;
    if (a == "--") {
      out.task.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--help" || a == "-h") {
      // Returns before the checks for required options, so --help works alone. The caller has to
      // test help before using out, which may be incomplete. An error in an earlier argument is
      // reported first.
      if (help) *help = true;
      return true;
    } else if (a == "--slot") {
      if (!need(a, out.slot)) return false;
    } else if (a == "--project") {
      if (!need(a, out.project)) return false;
    } else if (a == "--init-data") {
      if (!need(a, out.init_data)) return false;
    } else if (a == "--no-init-data") {
      out.no_init_data = true;
    } else if (a == "--init-override" || a == "--init-xml") {
      if (!need_pair(a, kv)) return false;
      if (!is_element_name(kv.first)) {
        error = a + " wants an element name: " + kv.first;
        return false;
      }
      (a == "--init-xml" ? out.init_xml : out.init_overrides).push_back(kv);
    } else if (a == "--init-remove") {
      if (!need(a, v)) return false;
      if (!is_element_name(v)) {
        error = a + " wants an element name: " + v;
        return false;
      }
      out.init_removes.push_back(v);
    } else if (a == "--link" || a == "--project-file") {
      if (!need_pair(a, kv)) return false;
      if (!is_plain_file_name(kv.first)) {
        error = a + " wants a plain logical file name: " + kv.first;
        return false;
      }
      (a == "--link" ? out.links : out.project_files).push_back(kv);
    } else if (a == "--mmap") {
      out.use_mmap = true;
    } else if (a == "--shm-key") {
      long key;
      if (!need(a, v)) return false;
      // 0 is refused because ClientSegment::create_sysv takes key 0 as a request to pick a free
      // one. The upper bound keeps the cast to int lossless.
      if (!parse_int(v, 1, INT_MAX, key)) {
        error = "--shm-key wants a positive integer: " + v;
        return false;
      }
      out.shm_key = static_cast<int>(key);
      out.shm_key_given = true;
    } else if (a == "--client-pid") {
      out.give_client_pid = true;
    } else if (a == "--no-heartbeat") {
      out.heartbeat = false;
    } else if (a == "--no-heartbeat-after") {
      if (!need_seconds(a, s)) return false;
      ScriptAction step;
      // The result can be ignored because heartbeat:off is a fixed, valid step. As a script entry
      // it is sorted and recorded like any other: --no-heartbeat-after 5 equals --at 5
      // heartbeat:off.
      parse_script_action(s, "heartbeat:off", step, error);
      out.script.push_back(step);
    } else if (a == "--heartbeat-interval") {
      if (!need_seconds(a, out.heartbeat_interval)) return false;
      // The session's loop pauses 0.1 s between rounds, so a shorter interval could not be kept.
      if (out.heartbeat_interval < 0.1) {
        error = "--heartbeat-interval must be at least 0.1 s";
        return false;
      }
    } else if (a == "--at") {
      if (!need_seconds(a, s)) return false;
      if (!need(a, v)) return false;
      ScriptAction step;
      if (!parse_script_action(s, v, step, error)) return false;
      out.script.push_back(step);
    } else if (a == "--limit") {
      if (!need_seconds(a, out.limit)) return false;
    } else if (a == "--grace") {
      if (!need_seconds(a, out.grace)) return false;
    } else if (a == "--restarts") {
      long n;
      if (!need(a, v)) return false;
      if (!parse_int(v, 0, 1000, n)) {
        error = "--restarts wants a count from 0 to 1000: " + v;
        return false;
      }
      out.restarts = static_cast<int>(n);
    } else if (a == "--restart-delay") {
      if (!need_seconds(a, out.restart_delay)) return false;
    } else if (a == "--record") {
      if (!need(a, out.record)) return false;
    } else if (a == "--task-output") {
      if (!need(a, out.task_output)) return false;
    } else if (a == "--env") {
      if (!need_pair(a, kv)) return false;
      out.env.push_back(kv);
    } else if (a == "--progress") {
      out.progress = 1;
    } else if (a == "--no-progress") {
      out.progress = 0;
    } else {
      error = "unknown option: " + a;
      return false;
    }
  }

  // These checks wait for the end of the loop because the options may come in any order before --.
  // An empty string given to --slot is refused like an absent option.
  if (out.slot.empty()) {
    error = "--slot DIR is required";
    return false;
  }
  if (out.task.empty()) {
    error = "no task given: put the program and its arguments after --";
    return false;
  }
  if (out.use_mmap && out.shm_key_given) {
    error = "--mmap and --shm-key exclude each other";
    return false;
  }
  // A key or a mapped file would have no effect here, as Session::set_up creates no segment in
  // this mode.
  if (out.no_init_data &&
      (out.use_mmap || out.shm_key_given || !out.init_overrides.empty() || !out.init_xml.empty() ||
       !out.init_removes.empty() || !out.init_data.empty())) {
    error = "--no-init-data runs the task standalone: no init data or segment options";
    return false;
  }
  // Steps at the same second keep their command-line order.
  std::stable_sort(out.script.begin(), out.script.end(),
                   [](const ScriptAction& x, const ScriptAction& y) { return x.at < y.at; });
  return true;
}

// Returns one constant string joined from the adjacent literals, so the caller must not free it.
// Defaults and exit codes are typed out in the text, so a change to them elsewhere has to be
// repeated here.
const char* client_usage() {
  return "usage: zorva_client --slot DIR [options] [--at SECONDS STEP]... -- PROGRAM [ARGS...]\n"
         "\n"
         "Plays the ZORVA client for one task: prepares the slot directory, creates the\n"
         "shared segment, starts PROGRAM there, sends heartbeats and scripted messages,\n"
         "and records everything the task says as JSON lines.\n"
         "\n"
         "Slot:\n"
         "  --slot DIR               slot directory (created if missing)\n"
         "  --project DIR            project directory (default DIR/../project)\n"
         "  --init-data FILE         base init_data.xml (default: the one beside zorva_client)\n"
         "  --init-override KEY=VAL  set element KEY of init_data.xml to the text VAL\n"
         "  --init-xml KEY=XML       set element KEY to raw XML content\n"
         "  --init-remove KEY        drop element KEY\n"
         "  --no-init-data           no init_data.xml and no segment: standalone task\n"
         "  --link NAME=PATH         link file NAME in the slot pointing to PATH\n"
         "  --project-file NAME=FILE copy FILE into the project directory, link NAME to it\n"
         "Segment:\n"
         "  --shm-key N              System V key (default: a free one)\n"
         "  --mmap                   shm_key -1 and the mapped file zorva_mmap_file\n"
         "  --client-pid             give the stand-in's pid as client_pid\n"
         "Heartbeats:\n"
         "  --no-heartbeat           send none\n"
         "  --no-heartbeat-after S   stop after S seconds\n"
         "  --heartbeat-interval S   seconds between heartbeats (default 1)\n"
         "Script steps (--at SECONDS STEP, seconds after the start):\n"
         "  suspend resume quit abort network_available reread\n"
         "  control:TEXT             any text on control_request\n"
         "  set:KEY=VALUE            rewrite init_data.xml (send reread to announce it)\n"
         "  heartbeat:off heartbeat:on suspend_network resume_network\n"
         "  trickle_down:NAME=TEXT   write slot file NAME, announce <have_trickle_down/>\n"
         "  upload_status:NAME=CODE  write zorva_ufs_NAME, announce <upload_file_status/>\n"
         "  signal:NAME              send a signal (TERM, KILL, STOP, ...) to the task\n"
         "Run:\n"
         "  --limit S                end the task after S seconds (default 600)\n"
         "  --grace S                SIGTERM first, SIGKILL S seconds later (default 5)\n"
         "  --restarts N             run the task again after a temporary exit, N times\n"
         "  --restart-delay S        wait at most S seconds before that (default 1)\n"
         "  --record FILE            JSON-lines record (- for standard output)\n"
         "  --task-output FILE       the task's standard output and error\n"
         "  --env KEY=VALUE          set a variable in the task's environment\n"
         "  --progress, --no-progress  fraction-done bar on standard error\n"
         "\n"
         "Exit status: the task's, 128+N when a signal N ended it, 124 when it was ended\n"
         "at the limit, 2 for a usage error, 3 when the slot or segment cannot be set up.\n";
}
