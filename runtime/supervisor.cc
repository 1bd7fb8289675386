// Supervisor mode: the parent of a forked task relays the client's control
// messages to the child as signals and finishes when the child ends.
#include <signal.h>
#include <sys/wait.h>

#include "runtime/messages.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

// Runs the parent's side of a forked task: after a start-up without the timer thread, a loop
// advances the tick count itself, turns control messages into signals and ends when the child or
// the client is gone.
int supervisor_finish_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 193;
}

int run_supervisor(int child_pid, const RUNTIME_OPTIONS& options) {
  RUNTIME_OPTIONS o = options;
  o.auto_status_reports = 0;
  int rc = init_runtime_common(o);
  if (rc) {
    // With no parent to relay control messages the child must not run on, so it is ended and
    // reaped first.
    kill(child_pid, SIGKILL);
    waitpid(child_pid, nullptr, 0);
    return rc;
  }
  RUNTIME_STATE& rt = runtime_state;
  for (;;) {
    sleep_tick();
    int before = advance_tick();
    int tick = rt.tick_count;
    if (SHM_SEGMENT* seg = rt.segment) {
      handle_heartbeat_channel(*seg);
      char msg[CHANNEL_MSG_SIZE];
      if (channel_receive(seg->control_request, msg)) {
        CONTROL_MSG c = parse_control_msg(msg);
        if (c.suspend) {
          kill(child_pid, SIGSTOP);
        } else if (c.resume) {
          kill(child_pid, SIGCONT);
        } else if (c.quit || c.abort) {
          kill(child_pid, SIGKILL);
          // Waiting here means the child is gone before zorva_exit releases the slot lock.
          waitpid(child_pid, nullptr, 0);
          zorva_exit(c.quit ? 0 : 194);
        }
      }
      if (client_is_gone(before, tick)) {
        kill(child_pid, SIGKILL);
        waitpid(child_pid, nullptr, 0);
        zorva_exit(0);
      }
    }
    if (tick_crossed(before, tick, 10)) {
      int status = 0;
      // WNOHANG yields 0 while the child runs, and a child merely stopped by SIGSTOP is not
      // reported either.
      if (waitpid(child_pid, &status, WNOHANG) == child_pid) {
        zorva_finish(supervisor_finish_status(status));
      }
    }
  }
}
