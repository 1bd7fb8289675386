// A tiny task linked with the client runtime, for the runtime's end-to-end
// tests under the client stand-in. It starts the runtime, watches
// runtime_status and writes every change to probe.log in the slot directory,
// reports status as told, and ends the way the test asks.
//
//   runtime_probe [--defaults] [--run SECONDS] [--until FLAG]
//                 [--status CPU:CHECKPOINT_CPU:FRACTION] [--status-ex PID:SENT:RECEIVED]
//                 [--fraction X] [--trickle VARIETY:BODY] [--graphics URL]
//                 [--upload NAME] [--watch-trickle-down]
//                 [--finish N | --temporary-exit DELAY[:REASON[:notice]] | --segv]
//
// --defaults starts the runtime with its default options (status reports and
// control carried out by the runtime) instead of the driver's.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/process_utils.h"
#include "runtime/runtime.h"

namespace {

// Stays -1 until main has opened probe.log, so note must not be called before that.
int log_fd = -1;
double started = 0;

// Writes one line ending in the seconds since the start, such as "flag quit_requested 1 t=1.02".
// ProbeResult parses this shape, so the two must change together. Text beyond 511 characters is
// cut.
void note(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  dprintf(log_fd, "%s t=%.2f\n", line, wall_time() - started);
}

// Cuts at the first max_parts - 1 separators and leaves later ones in the last part: "a:b:c" with
// 2 gives "a" and "b:c". There is at least one part even for empty text, so callers may use index
// 0 unchecked.
std::vector<std::string> split(const std::string& text, char sep, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A runtime flag with the value last written to the log, so that changes are logged and not every
// look.
struct Flag {
  const char* name;
  std::atomic<int>* value;
  int last;
};

[[noreturn]] void usage(const char* what) {
  fprintf(stderr, "runtime_probe: bad argument %s\n", what);
  exit(2);
}

}  // namespace

// The exit status tells where a run went wrong: 2 for a bad argument, 3 if the log cannot be
// opened, 4 if the runtime does not start, 5 if the forbidden store did not fault and 6 if the
// temporary exit returned.
int main(int argc, char** argv) {
  started = wall_time();
  bool defaults = false;
  double run = 0;
  std::string until, status, status_ex, trickle, graphics, upload, end = "finish", end_arg = "0";
  bool watch_trickle_down = false;
  double fraction = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's index past the value it takes. A missing value ends the program in usage,
    // so argv is not read past its end.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a.c_str());
      return argv[++i];
    };
    if (a == "--defaults")
      defaults = true;
    else if (a == "--run")
      run = atof(value().c_str());
    else if (a == "--until")
      until = value();
    else if (a == "--status")
      status = value();
    else if (a == "--status-ex")
      status_ex = value();
    else if (a == "--fraction")
      fraction = atof(value().c_str());
    else if (a == "--trickle")
      trickle = value();
    else if (a == "--graphics")
      graphics = value();
    else if (a == "--upload")
      upload = value();
    else if (a == "--watch-trickle-down")
      watch_trickle_down = true;
    else if (a == "--finish")
      end = "finish", end_arg = value();
    else if (a == "--temporary-exit")
      end = "temporary-exit", end_arg = value();
    else if (a == "--segv")
      end = "segv";
    else
      usage(a.c_str());
  }

  // The path is relative, so the working directory must be the slot. Opening it before the runtime
  // starts allows a failed start to be logged, and appending keeps the lines of an earlier run.
  log_fd = open("probe.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return 3;

  int rc;
  if (defaults) {
    rc = zorva_init_defaults();
  } else {
    // With these options the runtime raises flags and leaves it to this program to act on them.
    RUNTIME_OPTIONS options;
    options.primary_process = 1;
    options.watch_heartbeat = 1;
    options.handle_control_msgs = 1;
    rc = zorva_init_with_options(options);
  }
  // Logged before rc is checked, so a failed start is visible too; tests wait for this line to
  // know that the start is over.
  note("started rc=%d standalone=%d", rc, zorva_is_standalone() ? 1 : 0);
  if (rc) return 4;
  // The default of -1 means not given, so that 0 can still be reported.
  if (fraction >= 0) zorva_fraction_done(fraction);
  if (!graphics.empty()) zorva_set_web_graphics_url(graphics.c_str());
  if (!trickle.empty()) {
    std::vector<std::string> t = split(trickle, ':', 2);
    note("trickle rc=%d", zorva_send_trickle_up(t[0].c_str(), t.size() > 1 ? t[1].c_str() : ""));
  }

  char name[256];
  if (watch_trickle_down) zorva_receive_trickle_down(name, sizeof name);  // starts the watch
  if (!upload.empty()) note("upload rc=%d", zorva_upload_file(upload.c_str()));

  Flag flags[] = {{"client_lost", &runtime_status.client_lost, 0},
                  {"client_suspended", &runtime_status.client_suspended, 0},
                  {"quit_requested", &runtime_status.quit_requested, 0},
                  {"reread_init_data", &runtime_status.reread_init_data, 0},
                  {"abort_requested", &runtime_status.abort_requested, 0},
                  {"suspend_network", &runtime_status.suspend_network, 0}};
  // Tenths of a second, rounded to the nearest: 2.5 gives 25 ticks.
  int ticks = static_cast<int>(run * 10 + 0.5);
  for (int tick = 1; tick <= ticks; ++tick) {
    sleep_seconds(0.1);
    bool stop = false;
    for (Flag& f : flags) {
      // Loaded once, so that the value compared, logged and remembered is the same even if the
      // runtime changes the flag meanwhile. A flag raised and cleared between two ticks goes
      // unseen.
      int v = f.value->load();
      if (v != f.last) {
        note("flag %s %d", f.name, v);
        f.last = v;
      }
      // Leaving the loop waits until the other flags have been looked at and a status that is due
      // has been sent.
      if (v && until == f.name) stop = true;
    }
    // Every tenth tick, about once a second; a run shorter than 1 s sends no status.
    if (tick % 10 == 0 && !status.empty()) {
      std::vector<std::string> s = split(status, ':', 3);
      std::vector<std::string> x = split(status_ex.empty() ? "0:0:0" : status_ex, ':', 3);
      if (s.size() != 3 || x.size() != 3) usage(status.c_str());
      int sent =
          zorva_report_app_status_ex(atof(s[0].c_str()), atof(s[1].c_str()), atof(s[2].c_str()),
                                     atoi(x[0].c_str()), atof(x[1].c_str()), atof(x[2].c_str()));
      if (sent) note("status rc=%d", sent);
    }
    if (stop) break;
  }

  // Asked after the run, so that the client has had that time to answer.
  if (!upload.empty())
    note("upload_status %s %d", upload.c_str(), zorva_upload_status(upload.c_str()));
  if (watch_trickle_down) {
    bool found = zorva_receive_trickle_down(name, sizeof name);
    note("trickle_down %d %s", found ? 1 : 0, found ? name : "-");
  }
  note("end %s %s", end.c_str(), end_arg.c_str());
  if (end == "segv") {
    // A real fault: a store to a page that may not be written.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    // Reached only if the store above did not fault.
    return 5;
  }
  if (end == "temporary-exit") {
    std::vector<std::string> t = split(end_arg, ':', 3);
    rc = zorva_temporary_exit(atoi(t[0].c_str()), t.size() > 1 ? t[1].c_str() : nullptr,
                              t.size() > 2 && t[2] == "notice");
    // Reached only when zorva_temporary_exit returns instead of ending the process.
    note("temporary exit failed rc=%d", rc);
    return 6;
  }
  zorva_finish(atoi(end_arg.c_str()));
}
