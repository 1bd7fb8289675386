#include "tools/client/client_session.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "runtime/channel.h"
#include "tools/client/client_record.h"
#include "tools/client/client_segment.h"
#include "tools/client/init_data_edit.h"
#include "tools/client/progress_bar.h"
#include "tools/client/slot_setup.h"
#include "tools/client/task_process.h"

namespace {

// The handler just stores the number and the loops act on it, since little else may be done inside
// a signal handler. sig_atomic_t and volatile make that store visible to them.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

double monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The remaining time is ignored when a signal interrupts the sleep, so a stop request is noticed
// sooner than a full tick.
void pause_tick() {
  struct timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A field's number, or the fallback when the field is missing or no number.
double number_field(const RecordFields& fields, const char* key, double fallback) {
  auto it = fields.find(key);
  return it != fields.end() && it->is_number() ? it->get<double>() : fallback;
}

// Without the opening text the result is empty; without the closing text it runs to the end of the
// input.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find(close, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

class Session {
 public:
  Session(const ClientOptions& options, const std::string& fixture)
      : o_(options), fixture_(fixture) {}

  int run();

 private:
  double now() const { return monotonic() - start_; }
  bool set_up(std::string& error);
  void step(const ScriptAction& action);
  void send_queued();
  void send_heartbeat();
  void receive();
  void took_trickle_up(double t);
  void took_upload_requests(double t);
  void show_progress(bool last);
  // One start of the task, until it ends: its exit code, or -1 if it could
  // not be started.
  int run_once(int run, size_t& next_step);
  int finish(int wait_status, int run);
  void end_task(const char* why);

  // A reference, so the options must outlive the Session.
  const ClientOptions& o_;
  std::string fixture_;
  std::string slot_;
  // The current text of init_data.xml. SET steps edit this copy and write it out whole, so their
  // changes add up.
  std::string init_text_;
  ClientSegment segment_;
  Recorder record_;
  pid_t pid_ = -1;
  double start_ = 0;
  // Messages wait here until the channel takes them. What is unsent when a run ends goes to the
  // next run.
  std::deque<std::pair<std::string, std::string>> control_queue_;  // text, step label
  std::deque<std::string> trickle_down_queue_;
  bool heartbeat_ = true;
  bool suspend_network_ = false;
  // 0 makes the first heartbeat due in the first round of the loop.
  double next_heartbeat_ = 0;
  int heartbeats_sent_ = 0;
  double fraction_ = -1;
  double cpu_ = 0;
  std::string state_;
  bool progress_ = false;
  std::string shown_;  // the progress line on the terminal
  bool timed_out_ = false;
  double term_sent_at_ = -1;
  bool killed_ = false;
  int messages_ = 0;
  int temporary_delay_ = -1;  // seconds asked by the last temporary exit, or -1
};

// The order matters: the mapped file lies in the slot directory, so that comes first, and
// prepare_slot needs the segment's key, so the segment precedes it. Without a segment the key
// stays 0, as does the client pid unless it was asked for.
bool Session::set_up(std::string& error) {
  slot_ = absolute_path(o_.slot);
  if (!make_dirs(slot_)) {
    error = "cannot create the slot directory " + slot_;
    return false;
  }
  int key = 0;
  if (!o_.no_init_data) {
    bool ok = o_.use_mmap ? segment_.create_mmap(slot_ + "/zorva_mmap_file", error)
                          : segment_.create_sysv(o_.shm_key_given ? o_.shm_key : 0, error);
    if (!ok) return false;
    key = segment_.key();
  }
  return prepare_slot(o_, fixture_, key, o_.give_client_pid ? getpid() : 0, init_text_, error);
}

void Session::step(const ScriptAction& a) {
  double t = now();
  RecordFields f;
  f["step"] = a.label;
  switch (a.kind) {
    case ScriptAction::CONTROL:
    case ScriptAction::REREAD:
      control_queue_.emplace_back(a.text, a.label);
      return;  // recorded when sent
    case ScriptAction::SET: {
      std::string error;
      if (o_.no_init_data) {
        f["error"] = "standalone: no init data";
      } else if (!set_init_element(init_text_, a.key, xml_escape(a.text), error) ||
                 !write_file_atomic(slot_ + "/init_data.xml", init_text_)) {
        f["error"] = error.empty() ? "cannot write init_data.xml" : error;
      }
      f["key"] = a.key;
      f["value"] = a.text;
      record_.write(t, "init_data", f);
      return;
    }
    case ScriptAction::HEARTBEAT_OFF:
    case ScriptAction::HEARTBEAT_ON:
      heartbeat_ = a.kind == ScriptAction::HEARTBEAT_ON;
      next_heartbeat_ = t;
      f["state"] = heartbeat_ ? "on" : "off";
      record_.write(t, "heartbeat", f);
      return;
    case ScriptAction::SUSPEND_NETWORK:
    case ScriptAction::RESUME_NETWORK:
      suspend_network_ = a.kind == ScriptAction::SUSPEND_NETWORK;
      f["suspend_network"] = suspend_network_;
      record_.write(t, "heartbeat", f);
      return;
    case ScriptAction::TRICKLE_DOWN:
    case ScriptAction::UPLOAD_STATUS: {
      bool trickle = a.kind == ScriptAction::TRICKLE_DOWN;
      std::string name = trickle ? a.key : "zorva_ufs_" + a.key;
      std::string text = trickle ? a.text : "<status>" + a.text + "</status>\n";
      if (!write_file_atomic(slot_ + "/" + name, text)) f["error"] = "cannot write " + name;
      f["file"] = name;
      record_.write(t, trickle ? "trickle_down" : "upload_status", f);
      trickle_down_queue_.push_back(trickle ? "<have_trickle_down/>" : "<upload_file_status/>");
      return;
    }
    case ScriptAction::SIGNAL:
      if (pid_ > 0) kill(-pid_, a.signal);
      f["signal"] = signal_name(a.signal);
      record_.write(t, "signal", f);
      return;
  }
}

void Session::send_queued() {
  SHM_SEGMENT* seg = segment_.get();
  if (!seg) {
    // Standalone: nobody reads the channels; the steps are only recorded.
    while (!control_queue_.empty()) {
      RecordFields f;
      f["channel"] = "control_request";
      f["text"] = control_queue_.front().first;
      f["step"] = control_queue_.front().second;
      f["error"] = "standalone: no segment";
      record_.write(now(), "sent", f);
      control_queue_.pop_front();
    }
    trickle_down_queue_.clear();
    return;
  }
  if (!control_queue_.empty() &&
      channel_send(seg->control_request, control_queue_.front().first.c_str())) {
    const std::string& text = control_queue_.front().first;
    if (text.find("<suspend/>") != std::string::npos) state_ = "suspended";
    if (text.find("<resume/>") != std::string::npos) state_.clear();
    if (text.find("<quit/>") != std::string::npos) state_ = "quit";
    if (text.find("<abort/>") != std::string::npos) state_ = "abort";
    RecordFields f;
    f["channel"] = "control_request";
    f["text"] = text;
    f["step"] = control_queue_.front().second;
    record_.write(now(), "sent", f);
    control_queue_.pop_front();
  }
  if (!trickle_down_queue_.empty() &&
      channel_send(seg->trickle_down, trickle_down_queue_.front().c_str())) {
    RecordFields f;
    f["channel"] = "trickle_down";
    f["text"] = trickle_down_queue_.front();
    record_.write(now(), "sent", f);
    trickle_down_queue_.pop_front();
  }
}

void Session::send_heartbeat() {
  SHM_SEGMENT* seg = segment_.get();
  double t = now();
  if (!seg || !heartbeat_ || t < next_heartbeat_) return;
  // Counted from now and not from the previous due time, so a delay is not followed by a burst.
  // Set before sending, so a heartbeat the channel refuses is not retried until the next interval.
  next_heartbeat_ = t + o_.heartbeat_interval;
  std::string text = suspend_network_ ? "<heartbeat/>\n<suspend_network/>\n" : "<heartbeat/>\n";
  // A heartbeat the task has not taken yet still says the same.
  if (channel_send(seg->heartbeat, text.c_str())) ++heartbeats_sent_;
}

void Session::took_trickle_up(double t) {
  std::string path = slot_ + "/trickle_up.xml";
  std::string content;
  RecordFields f;
  f["file"] = "trickle_up.xml";
  if (read_whole_file(path, content)) {
    f["variety"] = between(content, "<variety>", "</variety>");
    size_t body = content.find("</variety>\n");
    f["body"] = body == std::string::npos ? "" : content.substr(body + 11);
    unlink(path.c_str());  // the client takes the file
  } else {
    f["error"] = "no trickle_up.xml";
  }
  record_.write(t, "trickle_up", f);
}

void Session::took_upload_requests(double t) {
  DIR* dir = opendir(slot_.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir))
    if (strncmp(e->d_name, "zorva_ufr_", 10) == 0) names.push_back(e->d_name + 10);
  closedir(dir);
  for (const auto& name : names) unlink((slot_ + "/zorva_ufr_" + name).c_str());
  RecordFields f;
  f["names"] = names;
  record_.write(t, "upload_request", f);
}

void Session::receive() {
  SHM_SEGMENT* seg = segment_.get();
  if (!seg) return;
  struct Source {
    SHM_CHANNEL* channel;
    const char* name;
  } sources[] = {{&seg->app_status, "app_status"},
                 {&seg->graphics_info, "graphics_info"},
                 {&seg->trickle_up, "trickle_up"}};
  for (const auto& s : sources) {
    char buf[CHANNEL_MSG_SIZE];
    if (!channel_receive(*s.channel, buf)) continue;
    double t = now();
    std::string text(buf);
    ++messages_;
    RecordFields fields = message_fields(text);
    RecordFields f;
    f["channel"] = s.name;
    f["text"] = text;
    f["fields"] = fields;
    record_.write(t, "message", f);
    if (s.channel == &seg->app_status) {
      fraction_ = number_field(fields, "fraction_done", fraction_);
      cpu_ = number_field(fields, "current_cpu_time", cpu_);
    }
    if (s.channel == &seg->trickle_up) {
      if (text.find("<have_new_trickle_up/>") != std::string::npos) took_trickle_up(t);
      if (text.find("<have_new_upload_file/>") != std::string::npos) took_upload_requests(t);
    }
  }
}

void Session::show_progress(bool last) {
  if (!progress_) return;
  std::string state = state_;
  if (!heartbeat_ && !o_.no_init_data) state += state.empty() ? "no heartbeat" : ", no heartbeat";
  std::string line = progress_line(fraction_, cpu_, now(), state);
  if (line == shown_ && !last) return;
  shown_ = line;
  // The carriage return goes back to the start of the line and the escape sequence erases to its
  // end, so a shorter line leaves nothing of a longer one. The last call adds a newline.
  fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
  fflush(stderr);
}

void Session::end_task(const char* why) {
  double t = now();
  if (term_sent_at_ < 0) {
    term_sent_at_ = t;
    kill(-pid_, SIGCONT);  // a stopped task could not act on the signal
    kill(-pid_, SIGTERM);
    RecordFields f;
    f["reason"] = why;
    f["signal"] = "SIGTERM";
    record_.write(t, "end_task", f);
  } else if (!killed_ && t - term_sent_at_ >= o_.grace) {
    killed_ = true;
    kill(-pid_, SIGKILL);
    RecordFields f;
    f["reason"] = why;
    f["signal"] = "SIGKILL";
    record_.write(t, "end_task", f);
  }
}

int Session::finish(int wait_status, int run) {
  double t = now();
  // What the task sent just before it ended.
  receive();
  // Nothing the task started may outlive the run.
  kill(-pid_, SIGKILL);

  RecordFields f;
  int code;
  if (WIFEXITED(wait_status)) {
    f["status"] = WEXITSTATUS(wait_status);
    code = WEXITSTATUS(wait_status);
  } else {
    int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    f["status"] = nullptr;
    f["signal"] = sig;
    f["signal_name"] = signal_name(sig);
    code = 128 + sig;
  }
  if (timed_out_) code = CLIENT_EXIT_TIMEOUT;
  f["timed_out"] = timed_out_;

  struct stat st;
  std::string finish_path = slot_ + "/zorva_finish_called";
  bool finish_called = stat(finish_path.c_str(), &st) == 0;
  f["finish_called"] = finish_called;
  if (finish_called) f["finish_called_size"] = static_cast<long long>(st.st_size);
  std::string temporary;
  temporary_delay_ = -1;
  if (read_whole_file(slot_ + "/zorva_temporary_exit", temporary)) {
    f["temporary_exit"] = split_lines(temporary);
    temporary_delay_ = atoi(temporary.c_str());
    if (temporary_delay_ < 0) temporary_delay_ = 0;
  } else {
    f["temporary_exit"] = nullptr;
  }
  f["fraction_done"] = record_number(fraction_);
  f["messages"] = messages_;
  f["heartbeats_sent"] = heartbeats_sent_;
  if (run > 1) f["run"] = run;
  record_.write(t, "exit", f);
  show_progress(true);
  return code;
}

int Session::run() {
  std::string error;
  // The slot first: a record may be kept inside it.
  if (!set_up(error)) {
    fprintf(stderr, "zorva_client: %s\n", error.c_str());
    return CLIENT_EXIT_SETUP;
  }
  if (!record_.open(o_.record)) {
    fprintf(stderr, "zorva_client: cannot create the record %s\n", o_.record.c_str());
    return CLIENT_EXIT_SETUP;
  }
  progress_ = o_.progress == 1 || (o_.progress == -1 && isatty(STDERR_FILENO));
  heartbeat_ = o_.heartbeat;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  start_ = monotonic();
  size_t next_step = 0;
  for (int run = 1;; ++run) {
    int code = run_once(run, next_step);
    if (code < 0) return CLIENT_EXIT_SETUP;
    // A temporary exit: the client runs the task again after a while.
    if (run > o_.restarts || temporary_delay_ < 0 || code != 0 || stop_signal || timed_out_)
      return code;
    double wait = std::min(static_cast<double>(temporary_delay_), o_.restart_delay);
    RecordFields f;
    f["run"] = run + 1;
    f["delay"] = temporary_delay_;
    f["wait"] = record_number(wait);
    record_.write(now(), "restart", f);
    for (double end = now() + wait; now() < end && !stop_signal;) pause_tick();
    if (stop_signal) return code;
    for (const char* marker : {"zorva_finish_called", "zorva_temporary_exit"})
      unlink((slot_ + "/" + marker).c_str());
    if (segment_.get()) segment_clear(*segment_.get());
  }
}

int Session::run_once(int run, size_t& next_step) {
  std::string error;
  TaskSpawn spawn;
  spawn.argv = o_.task;
  spawn.dir = slot_;
  spawn.env = o_.env;
  spawn.output = o_.task_output;
  pid_ = start_task(spawn, error);
  if (pid_ < 0) {
    fprintf(stderr, "zorva_client: %s\n", error.c_str());
    RecordFields f;
    f["error"] = error;
    record_.write(now(), "start_failed", f);
    return -1;
  }
  {
    RecordFields f;
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    f["pid"] = pid_;
    f["time"] = record_number(wall.tv_sec + wall.tv_nsec / 1e9);
    f["argv"] = o_.task;
    f["slot"] = slot_;
    if (o_.no_init_data) {
      f["segment"] = "none";
    } else {
      f["segment"] = o_.use_mmap ? "mmap" : "sysv";
      f["shm_key"] = segment_.key();
    }
    if (run > 1) f["run"] = run;
    record_.write(now(), "start", f);
  }

  int wait_status = 0;
  for (;;) {
    if (task_ended(pid_, wait_status)) return finish(wait_status, run);
    double t = now();
    if (stop_signal) {
      end_task(stop_signal == SIGINT ? "interrupted" : "stopped");
    } else if (t >= o_.limit) {
      if (!timed_out_) {
        timed_out_ = true;
        RecordFields f;
        f["limit"] = record_number(o_.limit);
        record_.write(t, "timeout", f);
      }
      end_task("limit");
    }
    while (next_step < o_.script.size() && o_.script[next_step].at <= t)
      step(o_.script[next_step++]);
    send_queued();
    send_heartbeat();
    receive();
    show_progress(false);
    pause_tick();
  }
}

}  // namespace

// The session is a local object, so on each way out of run its members' destructors close the
// record and remove the segment.
int run_client(const ClientOptions& options, const std::string& fixture) {
  Session session(options, fixture);
  return session.run();
}
