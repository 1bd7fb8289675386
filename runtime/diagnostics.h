// Diagnostics: redirects standard error (and on request standard output) into
// log files of the slot directory, installs the crash handler that writes a
// stack trace into that log and ends the process with a known status, and
// pre-reads a few values of init_data.xml. Runtime start-up initialises it;
// the exit path marks it finished.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>

enum {
  DIAG_DUMP_CALLSTACK = 0x1,         // no effect on Linux
  DIAG_HEAPCHECK = 0x2,              // no effect on Linux
  DIAG_MEMLEAKCHECK = 0x4,           // no effect on Linux
  DIAG_ARCHIVE_STDERR = 0x8,         // copy the stderr file to its .old name first
  DIAG_ARCHIVE_STDOUT = 0x10,        // the same for stdout
  DIAG_REDIRECT_STDERR = 0x20,       // append standard error to its file, unbuffered
  DIAG_REDIRECT_STDOUT = 0x40,       // append standard output to its file
  DIAG_REDIRECT_STDERR_NEW = 0x80,   // standard error to its file, truncated
  DIAG_REDIRECT_STDOUT_NEW = 0x100,  // standard output to its file, truncated
  DIAG_TRACE_TO_STDERR = 0x200,
  DIAG_TRACE_TO_STDOUT = 0x400,
  DIAG_HANDLE_ERRORS = 0x800,    // no effect on Linux
  DIAG_READ_INIT_DATA = 0x1000,  // pre-read client dir, symbol store, HTTP proxy
  DIAG_PER_USER_DIR = 0x2000,    // log files in $HOME/.ZORVA
};

// The flags runtime start-up uses (stderr appended unbuffered, traces to
// standard error, crash handlers); diagnostics_init_app adds DIAG_READ_INIT_DATA.
constexpr int RUNTIME_DIAG_FLAGS = 0x227;

// The status with which the crash handler ends the process: 193 until the
// exit path sets the status it is exiting with.
extern std::atomic<int> signal_exit_status;

// 0; ERR_INVALID_PARAM if already initialised or the flags conflict; ERR_FOPEN if a
// redirection fails.
int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);
int diagnostics_init_app(int flags);       // names "stdout" and "stderr"
int diagnostics_init_graphics(int flags);  // names "stdoutgfx" and "stderrgfx"
bool diagnostics_is_initialized();
int diagnostics_finish();
// Starts a redirected log afresh (keeping a .old copy) once it passed its
// maximum size. 0 or ERR_FOPEN.
int diagnostics_cycle_logs();
// Each non-zero value replaces that log's maximum size (2 MiB at start).
void diagnostics_set_max_file_sizes(double stdout_bytes, double stderr_bytes);
// "[time] TRACE: message" to the streams the trace flags name; characters written.
__attribute__((format(printf, 1, 2))) int diagnostics_trace(const char* format, ...);

// The crash handler for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE
// (a signal set to be ignored stays ignored), run on an alternate signal
// stack; the calling thread gets one here. Always 0.
int install_crash_handlers();

// Memory for one thread's alternate signal stack: room for the crash handler
// when the thread's own stack has overflowed.
struct CRASH_STACK_MEMORY {
  alignas(16) char bytes[65536];
};

// Makes the memory the calling thread's alternate signal stack for as long as
// the object lives, then gives the thread back its previous one. Every thread
// that can crash holds one (the timer thread while it runs).
class CRASH_STACK {
 public:
  explicit CRASH_STACK(CRASH_STACK_MEMORY& memory);
  ~CRASH_STACK();
  CRASH_STACK(const CRASH_STACK&) = delete;
  CRASH_STACK& operator=(const CRASH_STACK&) = delete;

 private:
  stack_t previous_;
  bool installed_ = false;
};
// Writes the signal's line; for a crash also the stack trace and "Exiting...",
// then ends the process with signal_exit_status. Returns for SIGHUP and SIGPIPE.
void zorva_catch_signal(int signal);

// Accessors.
bool diagnostics_is_flag_set(int flag);
const char* diagnostics_zorva_dir();
const char* diagnostics_symstore();
bool diagnostics_is_proxy_enabled();
const char* diagnostics_proxy();
bool diagnostics_is_aborted_by_client();
void diagnostics_set_aborted_by_client();
