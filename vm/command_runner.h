// The pieces of a VBoxManage run that need no process: a command kept as an
// argument vector beside its text form, the bounded capture of the tool's
// output, and the pure parsers that turn that output into a result code.
// VM_CONTROL::run_vboxmanage and vbm_popen (vm/vm_control.h) are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// VirtualBox result codes the runner knows by value.
constexpr int32_t VBOX_E_SESSION_LOCKED = static_cast<int32_t>(0x80BB0007u);   // -2135228409
constexpr int32_t VBOX_E_NO_SERVICE = static_cast<int32_t>(0x80080005u);       // -2146959355
constexpr int32_t VBOX_E_RPC_UNAVAILABLE = static_cast<int32_t>(0x800706BAu);  // -2147023174

// Notes added to an error report, at most once per run_vboxmanage call.
extern const char* const SESSION_LOCK_NOTE;
extern const char* const COMMUNICATION_NOTE;

// One VBoxManage command: the arguments the tool receives and the text shown in
// logs and in the trace files. The two are built together from templates and
// never derived from each other, so a value holding spaces, quotes, '$', '`'
// or '*' reaches the tool whole and unchanged.
//
// A template is words separated by single spaces; a span in double quotes is
// one argument (the quotes belong to the text only, and "" is an empty
// argument); "<name>" anywhere in a word is replaced by the value given for
// name (unknown names stay as written). A template's trailing space is kept in
// the text.
struct VBOX_COMMAND {
  using VALUES = std::vector<std::pair<std::string, std::string>>;

  std::vector<std::string> args;  // what the tool receives (after the program name)
  std::string text;               // the text form, for logs

  VBOX_COMMAND() = default;
  explicit VBOX_COMMAND(const std::string& command_template, const VALUES& values = {}) {
    append(command_template, values);
  }
  // Adds a template piece: its words to args, its text (values filled in) to text.
  VBOX_COMMAND& append(const std::string& command_template, const VALUES& values = {});
  // Puts "VBoxManage" and "-q" in front of both forms.
  void add_program_prefix();
  // A copy with the program in front: the full command line.
  VBOX_COMMAND with_program_prefix() const;
};

// How run_vboxmanage treats a call: whether a final failure is reported in the
// log, whether every failure is retried (the session lock and an absent
// service always are), and whether each attempt goes to the trace files.
struct RUN_MODE {
  bool log_error;
  bool retry_failures;
  bool log_trace;
};
// A management command: a failure is reported, and retried since VirtualBox
// often refuses a change for a moment.
constexpr RUN_MODE REPORT_AND_RETRY{true, true, true};
// Reported, and tried once: repeating it would not help or could do harm.
constexpr RUN_MODE REPORT_ONCE{true, false, true};
// The caller reads the output itself (a query) or ignores the result (a
// clean-up step); QUIET_RETRY retries such a step.
constexpr RUN_MODE QUIET_ONCE{false, false, true};
constexpr RUN_MODE QUIET_RETRY{false, true, true};
// The once-a-second state poll: quiet, and kept out of the trace files.
constexpr RUN_MODE STATE_POLL{false, false, false};

// The output of one run, bounded: the first OUTPUT_LIMIT bytes are kept; of
// the rest only what the result code needs is remembered (the first "(0x"
// code and whether "RPC_S_SERVER_UNAVAILABLE" appeared).
class OUTPUT_CAPTURE {
 public:
  static constexpr size_t OUTPUT_LIMIT = 4 * 1024 * 1024;

  explicit OUTPUT_CAPTURE(size_t limit = OUTPUT_LIMIT) : limit_(limit) {}
  void add(const char* data, size_t size);
  // The kept text; bytes_seen() - text().size() bytes were dropped.
  const std::string& text() const { return kept_; }
  std::string& text() { return kept_; }
  size_t bytes_seen() const { return seen_; }
  bool truncated() const { return seen_ > kept_.size(); }
  // The result code of the whole output, kept part and dropped part alike.
  int32_t result_code() const;

 private:
  size_t limit_;
  size_t seen_ = 0;
  std::string kept_;
  std::string carry_;         // the last bytes dropped, to find texts across pieces
  std::string dropped_code_;  // "0x..." text after the first "(0x" among dropped bytes
  bool dropped_code_done_ = false;
  bool dropped_rpc_ = false;
};

// The code written in the text: the hexadecimal number after the first "(0x"
// (up to ")" or the end), 0 when there is none or it has no digits; then
// 0x800706BA whenever "RPC_S_SERVER_UNAVAILABLE" appears.
int32_t parse_result_code(const std::string& output);
// The number at the start of text ("0x" optional, up to the first non-digit),
// as a 32-bit value; 0 when no digit. Values above 32 bits saturate.
int32_t parse_hex_code(const std::string& text);

// Appends the note unless the notes already hold its first words.
void add_note_once(std::string& notes, const char* note, const char* key);
