/*
 * Spawns a program with its output on a pipe, feeds that output to the capture as it arrives, and
 * reaps the child. Set-up failures return early with spawn_errno set, and the guard objects
 * release whatever was already made. After the spawn the order is fixed: close our write end, read
 * to the end, close the read end, then wait. A separate non-blocking check serves processes that
 * are not waited for here.
 */
#include "vm/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/unique_fd.h"

extern char** environ;

namespace {

// posix_spawn file actions and attributes, destroyed with the object.
struct SPAWN_SETUP {
  // Each flag is set only after its init call succeeded, because destroying an object that was
  // never initialised is undefined.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SPAWN_SETUP() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

CHILD_RESULT run_child_capture(const std::vector<std::string>& argv, OUTPUT_CAPTURE& capture) {
  CHILD_RESULT result;
  if (argv.empty()) {
    result.spawn_errno = EINVAL;
    return result;
  }

  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into programs started meanwhile by other
  // threads; the child's own copies come from the dup2 actions, which clear that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.spawn_errno = errno;
    return result;
  }
  UNIQUE_FD read_end(fds[0]);
  UNIQUE_FD write_end(fds[1]);

  SPAWN_SETUP setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) {
    result.spawn_errno = ENOMEM;
    return result;
  }
  setup.actions_ready = true;
  if (posix_spawnattr_init(&setup.attributes) != 0) {
    result.spawn_errno = ENOMEM;
    return result;
  }
  setup.attributes_ready = true;

  // The child gets /dev/null as input and the pipe as output and error; every
  // other descriptor of ours is close-on-exec. Signal handling starts afresh.
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The file action and attribute calls return their error number instead of setting errno, so rc
  // carries the first failure through the chain and the later steps are skipped.
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  // A signal that is ignored stays ignored across exec, so these are put back to their default
  // action explicitly; the empty mask likewise undoes any blocking inherited from the calling
  // thread.
  for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&default_signals, sig);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  if (rc == 0) {
    rc =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) {
    result.spawn_errno = rc;
    return result;
  }

  // The pointers borrow from argv's strings, which must stay unchanged until the spawn returns.
  // The extra slot is for the null that ends the list.
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);

  pid_t pid = 0;
  do {
    rc = posix_spawnp(&pid, child_argv[0], &setup.actions, &setup.attributes, child_argv.data(),
                      environ);
  } while (rc == EINTR);
  // Our copy of the write end must go before reading: while it is open, read would never report
  // the end of output and the loop below would hang.
  write_end.reset();
  if (rc != 0) {
    result.spawn_errno = rc;
    return result;
  }

  // Output is drained before waiting, since a child that fills the pipe blocks until someone reads
  // it and would never exit.
  char buffer[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      capture.add(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or a read error: stop reading and reap the child
  }
  // Closed before the wait so that, after a read error, a child still writing fails on a broken
  // pipe instead of blocking forever on a full one.
  read_end.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result.wait_status = waited == pid ? status : 0;
  return result;
}

// A child that is still running (waitpid gives 0) and a failed wait both return false and leave
// wait_status untouched. After true the process is gone and its pid may be reused, so it must not
// be asked about again.
bool reap_if_ended(int pid, int& wait_status) {
  if (pid <= 0) return false;  // 0 and -1 would mean "any child"
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return false;
  wait_status = status;
  return true;
}
