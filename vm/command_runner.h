// The pieces of a VBoxManage run that need no process: a command kept as an
// argument vector beside its text form, how long a call may take, the bounded
// capture of the tool's output, the pure parsers that turn that output into a
// result code, and the environment the tool runs in.
// VM_CONTROL::run_vboxmanage and vbm_popen (vm/vm_control.h) are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/child_process.h"

// VirtualBox result codes the runner knows by value.
constexpr int32_t VBOX_E_SESSION_LOCKED = static_cast<int32_t>(0x80BB0007u);          // -2135228409
constexpr int32_t VBOX_E_NO_SERVICE = static_cast<int32_t>(0x80080005u);              // -2146959355
constexpr int32_t VBOX_E_RPC_UNAVAILABLE = static_cast<int32_t>(0x800706BAu);         // -2147023174
constexpr int32_t VBOX_E_FACTORY_NOT_REGISTERED = static_cast<int32_t>(0x80040154u);  // -2147221164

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

// How long one attempt may take, in seconds, by kind of call; then the tool
// is killed and the attempt fails with ERR_TIMEOUT. Each is many times what a
// busy host needs, so that only a VirtualBox that hangs reaches it.
// The state poll and queries answer in well under a second, a few seconds
// while the VirtualBox service starts.
constexpr double STATE_POLL_TIME_LIMIT = 60;
// Settings, queries, pause, resume, power-off and the removal of media (which
// deletes disk images).
constexpr double COMMAND_TIME_LIMIT = 300;
// A power-off returns within seconds; one that takes longer is killed (and
// the VM's process with it), since the VM ends either way.
constexpr double POWER_OFF_GRACE = 30;
// startvm returns once the VM process runs; a loaded host takes a while.
constexpr double VM_START_TIME_LIMIT = 600;
// Taking a snapshot writes the guest's memory to disk, deleting one merges
// its disk changes into the parent image: minutes for a large VM.
constexpr double SNAPSHOT_TIME_LIMIT = 1800;

// How run_vboxmanage treats a call: whether a final failure is reported in the
// log, whether every failure is retried (the session lock and an absent
// service always are; a call that was stopped never is, nor one that ran out
// of time unless retry_stalled says so), whether each attempt goes to the
// trace files, and how long an attempt may take.
struct RUN_MODE {
  bool log_error;
  bool retry_failures;
  bool log_trace;
  double time_limit = COMMAND_TIME_LIMIT;
  // A call that could not be started (a process limit: EAGAIN) is tried
  // again with growing pauses, and one that ran out of time once more: for
  // the calls that must get done even on a struggling host.
  bool retry_stalled = false;

  // The same mode for a kind of call that takes longer (a snapshot, a start),
  // or shorter.
  constexpr RUN_MODE with_time_limit(double seconds) const {
    RUN_MODE mode = *this;
    mode.time_limit = seconds;
    return mode;
  }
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
// A step of the clean-up: quiet (the clean-up judges its end by whether the
// VM is gone), tried once when VirtualBox answers, again when it hung or the
// tool could not be started.
constexpr RUN_MODE CLEAN_UP_STEP{false, false, true, COMMAND_TIME_LIMIT, true};
// The once-a-second state poll: quiet, kept out of the trace files, and
// given up sooner than a command.
constexpr RUN_MODE STATE_POLL{false, false, false, STATE_POLL_TIME_LIMIT};

// Whether a command's effect is there (the VM registered, running, ...):
// asked of the caller when the command's tool ended by a signal that
// vmtender did not send, so that it gave no answer. A command that cannot be
// repeated once done (a creation, a start) comes with one; any other is
// simply made again.
using EFFECT_LOOKUP = std::function<bool()>;

// The result code of a run, read as the output streams by, so that a code is
// read whole wherever the output is cut and whatever size its pieces have.
//
// Only the tool's error output counts: its error lines (those that begin with
// "VBoxManage: error:") and, when its exit status says it failed, the rest of
// its output too. A successful query's values (a VM description, a version
// the guest reports) may hold any text and never make a code.
//
// The code is the hexadecimal number after the first "(0x" of the error lines
// (of the whole output when the exit status failed and the error lines hold
// none), up to the first character that is not a digit; 0x800706BA whenever
// "RPC_S_SERVER_UNAVAILABLE" appears in that error output. A failed run that
// gives no code (an error in words, a syntax error, a bare failed exit status)
// gets ERR_BAD_RESULT_STATE.
class RESULT_SCANNER {
 public:
  void add(const char* data, size_t size);
  // exit_ok: the tool ended by itself with status 0.
  int32_t result_code(bool exit_ok) const;

 private:
  // A fixed text found in a stream fed piece by piece (Knuth-Morris-Pratt,
  // skipping to the text's first character while nothing is matched).
  class TEXT_MATCHER {
   public:
    explicit TEXT_MATCHER(const char* text);
    // True when the text ends within the piece; used tells how many bytes
    // were looked at (up to the end of the match, or all of them).
    bool feed(const char* data, size_t size, size_t& used);
    bool seen() const { return seen_; }

   private:
    std::string text_;
    std::vector<size_t> fallback_;
    size_t matched_ = 0;
    bool seen_ = false;
  };
  // The number after the first "(0x" of what it is fed.
  class CODE_READER {
   public:
    void feed(const char* data, size_t size);
    bool found() const { return state_ != SEEKING; }
    int32_t code() const;  // 0 when not found or without digits

   private:
    enum { SEEKING, DIGITS, DONE } state_ = SEEKING;
    TEXT_MATCHER opening_{"(0x"};
    uint64_t value_ = 0;
  };

  // Feeds a piece to the matcher until its first match.
  static void feed_until_seen(TEXT_MATCHER& matcher, const char* data, size_t size);

  size_t line_position_ = 0;  // bytes of the current line matched against the error prefix
  bool line_may_be_error_ = true;
  bool in_error_line_ = false;
  bool error_line_seen_ = false;
  CODE_READER error_code_;
  CODE_READER any_code_;
  TEXT_MATCHER error_rpc_{"RPC_S_SERVER_UNAVAILABLE"};
  TEXT_MATCHER any_rpc_{"RPC_S_SERVER_UNAVAILABLE"};
};

// The output of one run, bounded: the first OUTPUT_LIMIT bytes are kept; all
// of it goes through the result scanner.
class OUTPUT_CAPTURE : public CHILD_OUTPUT {
 public:
  static constexpr size_t OUTPUT_LIMIT = 4 * 1024 * 1024;

  explicit OUTPUT_CAPTURE(size_t limit = OUTPUT_LIMIT) : CHILD_OUTPUT(limit) {}
  void add(const char* data, size_t size) override;
  // The result code of the whole output, kept part and dropped part alike.
  int32_t result_code(bool exit_ok) const { return scanner_.result_code(exit_ok); }

 private:
  RESULT_SCANNER scanner_;
};

// The result code of a whole output (see RESULT_SCANNER).
int32_t parse_result_code(const std::string& output, bool exit_ok);

// True when the code says the VirtualBox service did not answer: 0x80080005,
// or 0x80040154 (NS_ERROR_FACTORY_NOT_REGISTERED, the form on Linux) with
// "Failed to create the VirtualBox object!". Always retried, with a note.
bool is_service_unreachable(int32_t code, const std::string& output);

// The environment VBoxManage runs in: the given one (NAME=value entries, null
// at the end) in the C locale, so that every text it prints is the English
// one that its output is read by. The entries are the given ones, not copies,
// and a null ends the list.
std::vector<const char*> vboxmanage_environment(const char* const* environment);

// Appends the note unless the notes already hold its first words.
void add_note_once(std::string& notes, const char* note, const char* key);
