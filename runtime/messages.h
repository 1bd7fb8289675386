// Building and reading the channel messages, as pure functions over texts:
// the status messages the task sends on app_status, the trickle-up
// announcement, and the heartbeat and control messages the client sends.
// Used by the timer thread, the status calls and the supervisor loop.
#pragma once

#include <cstddef>

// The application's status message (zorva_report_app_status_ex): the values
// as given, then other pid and byte counts when non-zero. Cut to fit size.
void build_app_status_msg(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received);

// The timer thread's status message. fraction_done below 0 is left out;
// otherwise it is the already mapped value.
void build_timer_status_msg(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                            bool want_network, double fraction_done, double bytes_sent,
                            double bytes_received);

// "<have_new_trickle_up/>\n" and/or "<have_new_upload_file/>\n".
void build_trickle_up_msg(char* buf, size_t size, bool trickle_up, bool upload_file);

// What a heartbeat message says. Each has_* tells whether the item was there
// and readable; suspend_network is 0 unless the message sets it.
struct HEARTBEAT_MSG {
  bool heartbeat = false;
  bool has_wss = false;
  double wss = 0;
  bool has_max_wss = false;
  double max_wss = 0;
  int suspend_network = 0;
};
HEARTBEAT_MSG parse_heartbeat_msg(const char* msg);

// The requests a control message carries (one message may carry several).
struct CONTROL_MSG {
  bool suspend = false;
  bool resume = false;
  bool quit = false;
  bool abort = false;
  bool reread_app_info = false;
  bool network_available = false;
};
CONTROL_MSG parse_control_msg(const char* msg);

// The status from the first line of an upload status file: the C integer
// after "<status>". False when the tag is missing or the number is not one.
bool parse_upload_status_line(const char* line, int& status);
