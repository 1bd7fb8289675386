// Log redirection, the crash handler and the init-data pre-read.
#include "runtime/diagnostics.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/str_util.h"
#include "lib/xml_lines.h"

// Atomic because the crash handler reads it in whichever thread faults, possibly while another
// thread is setting it.
std::atomic<int> signal_exit_status{193};

namespace {

constexpr size_t kPathSize = 4096;
constexpr double kDefaultMaxLogSize = 2097152;

// The state of the whole process, kept in one static object. The two byte counters start from the
// file size when a log is appended to and grow by what diagnostics_trace writes;
// diagnostics_cycle_logs compares them with the maximum sizes.
struct DIAGNOSTICS {
  bool initialized = false;
  int flags = 0;
  char stdout_txt[kPathSize] = "";
  char stdout_old[kPathSize] = "";
  char stderr_txt[kPathSize] = "";
  char stderr_old[kPathSize] = "";
  FILE* stdout_stream = nullptr;
  FILE* stderr_stream = nullptr;
  double stdout_bytes = 0;
  double stderr_bytes = 0;
  double max_stdout_size = kDefaultMaxLogSize;
  double max_stderr_size = kDefaultMaxLogSize;
  char zorva_dir[kPathSize] = "";
  char symstore[256] = "";
  bool proxy_enabled = false;
  char proxy[256] = "";
};

DIAGNOSTICS diag;
std::atomic<bool> aborted_by_client{false};

// The crash handler's writes: write(2) only, safe inside a signal handler.
void write_text(int fd, const char* text) { write_all(fd, text, strlen(text)); }

// Decimal form of a non-negative or negative number without stdio.
void write_int(int fd, int value) {
  // The longest value, -2147483648, takes 11 characters. Digits are filled in from the back, so no
  // reversal is needed.
  char digits[16];
  int pos = sizeof digits;
  // Negating in unsigned arithmetic gives the right magnitude even for INT_MIN, where negating the
  // int would overflow.
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  // The body runs at least once, so 0 is written as "0". The bound on pos keeps a place free for
  // the minus sign.
  do {
    digits[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && pos > 1);
  if (value < 0) digits[--pos] = '-';
  write_all(fd, digits + pos, sizeof digits - pos);
}

// Returns string literals and formats nothing, which lets the signal handler call it. A null
// result makes the handler print the signal's number instead.
const char* signal_line(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP: terminal line hangup\n";
    case SIGINT:
      return "SIGINT: interrupt program\n";
    case SIGILL:
      return "SIGILL: illegal instruction\n";
    case SIGABRT:
      return "SIGABRT: abort called\n";
    case SIGBUS:
      return "SIGBUS: bus error\n";
    case SIGSEGV:
      return "SIGSEGV: segmentation violation\n";
    case SIGPIPE:
      return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS:
      return "SIGSYS: system call given invalid argument\n";
    default:
      return nullptr;
  }
}

// The offset of local time from UTC and the process's start on the
// monotonic clock, taken when the crash handlers are installed: a signal
// handler can ask neither for the time zone nor for the time of day in it.
std::atomic<long> utc_offset_seconds{0};
std::atomic<long> started_seconds{0};

// Two digits of a time stamp.
char* put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

// "YYYY-MM-DD HH:MM:SS (pid): ", the prefix of the driver's log lines, in
// local time as the offset taken at the start gives it: arithmetic and
// write(2) only.
void write_log_prefix(int fd) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long local = static_cast<long long>(now.tv_sec) + utc_offset_seconds;
  long long days = local / 86400;
  long long second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  char stamp[20];
  char* at = put_two_digits(stamp, static_cast<unsigned>(year / 100));
  at = put_two_digits(at, static_cast<unsigned>(year % 100));
  *at++ = '-';
  at = put_two_digits(at, month);
  *at++ = '-';
  at = put_two_digits(at, day);
  *at++ = ' ';
  const unsigned seconds = static_cast<unsigned>(second_of_day);
  at = put_two_digits(at, seconds / 3600);
  *at++ = ':';
  at = put_two_digits(at, seconds / 60 % 60);
  *at++ = ':';
  at = put_two_digits(at, seconds % 60);
  write_all(fd, stamp, static_cast<size_t>(at - stamp));
  write_text(fd, " (");
  write_int(fd, static_cast<int>(getpid()));
  write_text(fd, "): ");
}

// The closing line of a task that a signal ends, in the driver's form: the
// last line of the log, as after every other end.
void write_crash_closing_line(int fd, int sig) {
  write_log_prefix(fd);
  write_text(fd, "task failed: vmtender crashed (");
  const char* line = signal_line(sig);
  if (line) {
    write_all(fd, line, strcspn(line, ":"));
  } else {
    write_text(fd, "signal ");
    write_int(fd, sig);
  }
  write_text(fd, "), without a finish; exit status ");
  write_int(fd, signal_exit_status & 0xff);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  write_text(fd, "; wall time ");
  write_int(fd, static_cast<int>(now.tv_sec - started_seconds));
  write_text(fd, " s\n");
}

double size_of(const char* path) {
  double size = 0;
  // A file whose size cannot be read, such as a log that does not exist yet, counts as empty.
  if (file_size(path, size)) return 0;
  return size;
}

// Reads the client directory, symbol store and HTTP proxy from init_data.xml.
void pre_read_init_data() {
  FILE* f = fopen_retry("init_data.xml", "r");
  if (!f) return;
  char line[256];
  char proxy_server[256] = "";
  int proxy_port = 0;
  while (fgets(line, sizeof line, f)) {
    // A NUL byte ends the text, as it does for the XML scanner (a huge
    // sparse file is not read to its end).
    if (line[0] == '\0' || strstr(line, "</app_init_data>")) break;
    int port;
    if (line_text(line, "<zorva_dir>", diag.zorva_dir, sizeof diag.zorva_dir)) continue;
    if (line_text(line, "<symstore>", diag.symstore, sizeof diag.symstore)) continue;
    if (strstr(line, "<use_http_proxy/>")) {
      diag.proxy_enabled = true;
      continue;
    }
    if (line_text(line, "<http_server_name>", proxy_server, sizeof proxy_server)) continue;
    if (line_int(line, "<http_server_port>", port)) proxy_port = port;
  }
  fclose(f);
  if (diag.proxy_enabled)
    snprintf(diag.proxy, sizeof diag.proxy, "%.240s:%d", proxy_server, proxy_port);
}

// Keeps the full log as the .old file and starts the .txt file afresh on the
// same stream. 0, or ERR_FOPEN when there is no stream or it cannot reopen.
int cycle_log(FILE*& stream, double& bytes, const char* txt, const char* old) {
  if (!stream) return ERR_FOPEN;
  // The copy below reads the file by name, so text still in the stream's buffer has to reach the
  // file first.
  fflush(stream);
  copy_file(txt, old);
  bytes = 0;
  // freopen closes the old file even when it fails. As stream is a reference, the caller's pointer
  // then becomes null and a later cycle stops at the first check.
  stream = freopen(txt, "w", stream);
  return stream ? 0 : ERR_FOPEN;
}

// The descriptor the crash handler writes to: standard error's.
std::atomic<int> crash_fd{STDERR_FILENO};

}  // namespace

int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name) {
  if (diag.initialized) return ERR_INVALID_PARAM;
  // Set before the remaining checks, so a start that fails further down still counts as
  // initialised and another attempt needs diagnostics_finish() first.
  diag.initialized = true;
  diag.flags = flags;
  diag.stdout_txt[0] = diag.stdout_old[0] = diag.stderr_txt[0] = diag.stderr_old[0] = '\0';
  diag.zorva_dir[0] = diag.symstore[0] = diag.proxy[0] = '\0';
  diag.proxy_enabled = false;

  // Appending to a file and truncating it exclude each other, so asking for both on one stream is
  // refused before a file is touched.
  if (((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_REDIRECT_STDERR_NEW)) ||
      ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_REDIRECT_STDOUT_NEW))) {
    return ERR_INVALID_PARAM;
  }

  if (flags & DIAG_PER_USER_DIR) {
    char dir[kPathSize];
    const char* home = getenv("HOME");
    safe_copy(dir, home ? home : "", sizeof dir);
    safe_append(dir, "/.ZORVA", sizeof dir);
    if (!is_dir(dir)) make_dir(dir);
    // The precisions bound the path: 4000 + 1 + 80 + 4 characters and a NUL make 4086 bytes,
    // within the 4096 available.
    snprintf(diag.stdout_txt, kPathSize, "%.4000s/%.80s.txt", dir, stdout_name);
    snprintf(diag.stdout_old, kPathSize, "%.4000s/%.80s.old", dir, stdout_name);
    snprintf(diag.stderr_txt, kPathSize, "%.4000s/%.80s.txt", dir, stderr_name);
    snprintf(diag.stderr_old, kPathSize, "%.4000s/%.80s.old", dir, stderr_name);
  } else {
    snprintf(diag.stdout_txt, kPathSize, "%.4000s.txt", stdout_name);
    snprintf(diag.stdout_old, kPathSize, "%.4000s.old", stdout_name);
    snprintf(diag.stderr_txt, kPathSize, "%.4000s.txt", stderr_name);
    snprintf(diag.stderr_old, kPathSize, "%.4000s.old", stderr_name);
  }

  // Archiving has to come before the redirection, since opening with "w" would empty the file that
  // is to be kept.
  if (flags & DIAG_ARCHIVE_STDERR) copy_file(diag.stderr_txt, diag.stderr_old);
  if (flags & DIAG_ARCHIVE_STDOUT) copy_file(diag.stdout_txt, diag.stdout_old);

  if (flags & (DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_NEW)) {
    bool append = flags & DIAG_REDIRECT_STDERR;
    // Counting what is already in the file lets a log that grew over several runs reach its limit.
    if (append) diag.stderr_bytes = size_of(diag.stderr_txt);
    diag.stderr_stream = freopen(diag.stderr_txt, append ? "a" : "w", stderr);
    if (!diag.stderr_stream) return ERR_FOPEN;
    // Unbuffered output is in the file before a crash can lose it, and it keeps its order with the
    // crash handler's direct writes.
    setvbuf(diag.stderr_stream, nullptr, _IONBF, 0);
    // Looked up now because the handler works with a bare descriptor and avoids stdio.
    crash_fd = fileno(diag.stderr_stream);
  }
  if (flags & (DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_NEW)) {
    bool append = flags & DIAG_REDIRECT_STDOUT;
    if (append) diag.stdout_bytes = size_of(diag.stdout_txt);
    diag.stdout_stream = freopen(diag.stdout_txt, append ? "a" : "w", stdout);
    if (!diag.stdout_stream) return ERR_FOPEN;
  }

  // Installed after the redirection, so crash output goes to the log whose descriptor was just
  // stored.
  install_crash_handlers();
  if (flags & DIAG_READ_INIT_DATA) pre_read_init_data();
  return 0;
}

int diagnostics_init_app(int flags) {
  return diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int diagnostics_init_graphics(int flags) {
  return diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

bool diagnostics_is_initialized() { return diag.initialized; }

int diagnostics_finish() {
  // Streams, handlers and flags stay in place, so a trace or crash later in the exit still reaches
  // the log.
  diag.initialized = false;
  return 0;
}

int diagnostics_cycle_logs() {
  // Logs opened with the truncating flags are not cycled here. The limit itself is still allowed:
  // at 2097152 bytes nothing happens, one byte more starts the log afresh.
  if (diag.flags & DIAG_REDIRECT_STDERR && diag.stderr_bytes > diag.max_stderr_size) {
    int rc = cycle_log(diag.stderr_stream, diag.stderr_bytes, diag.stderr_txt, diag.stderr_old);
    if (rc) return rc;
    // Unbuffered mode is requested again for the reopened stream, before anything is written to it
    // as setvbuf requires.
    setvbuf(diag.stderr_stream, nullptr, _IONBF, 0);
  }
  if (diag.flags & DIAG_REDIRECT_STDOUT && diag.stdout_bytes > diag.max_stdout_size) {
    return cycle_log(diag.stdout_stream, diag.stdout_bytes, diag.stdout_txt, diag.stdout_old);
  }
  return 0;
}

void diagnostics_set_max_file_sizes(double stdout_bytes, double stderr_bytes) {
  if (stdout_bytes != 0) diag.max_stdout_size = stdout_bytes;
  if (stderr_bytes != 0) diag.max_stderr_size = stderr_bytes;
}

int diagnostics_trace(const char* format, ...) {
  if (!(diag.flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return 0;
  char when[64] = "";
  time_t now = time(nullptr);
  struct tm tm_now;
  if (localtime_r(&now, &tm_now)) {
    char buf[64];
    if (asctime_r(&tm_now, buf)) safe_copy(when, buf, sizeof when);
  }
  // asctime_r ends its text with a newline, which would break the "[time]" prefix over two lines.
  for (char* p = when; *p; p++) {
    if (*p == '\n' || *p == '\r') *p = '\0';
  }
  char msg[4096];
  va_list args;
  va_start(args, format);
  // A message longer than 4095 characters is cut to fit.
  vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  // With both trace flags set, the count returned is the one for standard output, while each log's
  // byte counter gets its own.
  int n = 0;
  if (diag.flags & DIAG_TRACE_TO_STDERR) {
    n = fprintf(stderr, "[%s] TRACE: %s\n", when, msg);
    if (n > 0) diag.stderr_bytes += n;
  }
  if (diag.flags & DIAG_TRACE_TO_STDOUT) {
    n = fprintf(stdout, "[%s] TRACE: %s\n", when, msg);
    if (n > 0) diag.stdout_bytes += n;
  }
  return n;
}

// An alternate signal stack belongs to one thread, so the object must be created and destroyed on
// the thread it serves, and the memory must outlive it.
CRASH_STACK::CRASH_STACK(CRASH_STACK_MEMORY& memory) {
  stack_t stack = {};
  stack.ss_sp = memory.bytes;
  stack.ss_size = sizeof memory.bytes;
  installed_ = sigaltstack(&stack, &previous_) == 0;
}

CRASH_STACK::~CRASH_STACK() {
  // After a failed installation previous_ holds nothing that could be restored.
  if (installed_) sigaltstack(&previous_, nullptr);
}

int install_crash_handlers() {
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) utc_offset_seconds = local.tm_gmtoff;
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  started_seconds = static_cast<long>(started.tv_sec);
  // The first backtrace() loads the unwinder; do it now rather than inside a
  // crash, where loading a library is not safe.
  void* frames[2];
  backtrace(frames, 2);
  // The thread that starts the runtime keeps this stack until the process ends.
  static CRASH_STACK_MEMORY memory;
  static CRASH_STACK main_thread_stack(memory);
  for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) < 0) continue;
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) continue;
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_flags |= SA_ONSTACK;
    sa.sa_handler = zorva_catch_signal;
    sigaction(sig, &sa, nullptr);
  }
  return 0;
}

void zorva_catch_signal(int sig) {
  int fd = crash_fd;
  if (const char* line = signal_line(sig)) {
    write_text(fd, line);
  } else {
    write_text(fd, "unknown signal ");
    write_int(fd, sig);
    write_text(fd, "\n");
  }
  if (sig == SIGHUP || sig == SIGPIPE) return;

  void* frames[64];
  int count = backtrace(frames, 64);
  write_text(fd, "Stack trace (");
  write_int(fd, count);
  write_text(fd, " frames):\n");
  backtrace_symbols_fd(frames, count, fd);
  write_text(fd, "\nExiting...\n");
  write_crash_closing_line(fd, sig);
  _exit(signal_exit_status);
}

// With several bits in the argument one match is enough: 0x220 gives true when just 0x20 is set.
bool diagnostics_is_flag_set(int flag) { return diag.flags & flag; }
// This pointer, like those from the other text accessors, refers to the shared state: callers must
// not free it, and a new diagnostics_init empties the text.
const char* diagnostics_zorva_dir() { return diag.zorva_dir; }
const char* diagnostics_symstore() { return diag.symstore; }
bool diagnostics_is_proxy_enabled() { return diag.proxy_enabled; }
const char* diagnostics_proxy() { return diag.proxy; }
bool diagnostics_is_aborted_by_client() { return aborted_by_client; }
void diagnostics_set_aborted_by_client() { aborted_by_client = true; }
