// The agent of vmtender's test guest (`vmtender-guest test-agent`): once a
// second it prints a heartbeat line on the console, reads its instructions
// and the host's message from the floppy mailbox, writes the fraction done
// and a trickle trigger file into the shared directory, brings the network
// up and fetches pages, and ends as told: power-off, or an exit code through
// the debug-exit port. Its instructions
// are the tests' (tools/guest/README.md); it does its duties as every
// subcommand of vmtender-guest does them (guest_duties).
#include "tools/guest/test_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/md5.h"
#include "lib/unique_fd.h"
#include "tools/guest/agent_config.h"

namespace {

const char kPrefix[] = "vmtender guest agent: ";
const char kGuestJob[] = "/guest-job.sh";
const char kNetworkUp[] = "/network-up.sh";
const int kFetchTimeoutMs = 2500;

GUEST_PLACES places;

// One console line in the form the host's log echo picks up.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  guest_log(places, kPrefix, text);
}

double uptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool write_shared(const std::string& name, const std::string& text) {
  std::string error;
  if (write_shared_file(places, name, text, true, error)) return true;
  say("%s", error.c_str());
  return false;
}

// Mounts the share and keeps it mounted, as a guest that blocks snapshots does.
bool hold_share() {
  mkdir(places.share_mount.c_str(), 0755);
  return mount("shared", places.share_mount.c_str(), "9p", 0, "trans=virtio,version=9p2000.L") == 0;
}

// Waits up to the fetch's time for the socket to become ready for events;
// false with errno set when it did not.
bool wait_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  int n = poll(&entry, 1, kFetchTimeoutMs);
  if (n == 0) errno = ETIMEDOUT;
  return n > 0;
}

// The last line of what an HTTP server at "ADDRESS:PORT" answers to a GET
// of its root, or "failed: " and why (a connection the network does not let
// through times out).
std::string fetch_page(const std::string& target) {
  size_t colon = target.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(target.c_str() + colon + 1)));
  inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr);
  UNIQUE_FD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::string("failed: ") + strerror(errno);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    socklen_t size = sizeof error;
    if (error == EINPROGRESS && wait_ready(fd.get(), POLLOUT))
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    else if (error == EINPROGRESS)
      error = errno;
    if (error != 0) return std::string("failed: ") + strerror(error);
  }
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return std::string("failed: ") + strerror(errno);
  std::string answer;
  char buffer[1024];
  for (;;) {
    if (!wait_ready(fd.get(), POLLIN)) return std::string("failed: ") + strerror(errno);
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::string("failed: ") + strerror(errno);
    if (n == 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  size_t line = answer.find_last_of('\n');
  return line == std::string::npos ? answer : answer.substr(line + 1);
}

void bring_up_network() {
  int status = system((std::string("/bin/sh ") + kNetworkUp).c_str());
  if (status == 0)
    say("network up");
  else
    say("network not up (status %d)", status);
}

void fetch_pages(const AGENT_CONFIG& config) {
  for (const std::string& target : config.fetches)
    say("fetch %s: %s", target.c_str(), fetch_page(target).c_str());
}

[[noreturn]] void end_guest(const AGENT_CONFIG& config) {
  std::string error;
  end_vm(places, kPrefix, config.end == AGENT_END::EXIT_CODE ? config.exit_code : -1, error);
  say("%s", error.c_str());
  for (;;) pause();
}

}  // namespace

int run_test_agent(const GUEST_PLACES& where) {
  places = where;
  say("started");

  AGENT_CONFIG config;
  bool instructed = false;
  bool trickle_sent = false;
  double instructed_at = 0;
  double next_fetch = 0;
  long heartbeat = 0;
  double next_beat = uptime();
  for (;;) {
    ++heartbeat;
    double now = uptime();
    say("heartbeat %ld", heartbeat);

    std::string message, error;
    if (!instructed && read_host_message(places, message, error)) {
      instructed = true;
      instructed_at = now;
      say("floppy message of %zu bytes, md5 %s", message.size(), md5_string(message).c_str());
      if (!parse_agent_config(message, config, error))
        say("instruction not understood: %s", error.c_str());
      if (config.hold_share)
        say(hold_share() ? "share mounted, kept so" : "cannot mount the share");
      if (config.network) bring_up_network();
      if (config.guest_job) {
        // The sample job of docs/writing-a-guest.md takes over.
        say("running the guest job %s", kGuestJob);
        execl("/bin/sh", "sh", kGuestJob, static_cast<char*>(nullptr));
        say("cannot run %s", kGuestJob);
      }
    }

    if (instructed && !config.fetches.empty() && now >= next_fetch) {
      fetch_pages(config);
      // One round, or one every fetch_every seconds.
      next_fetch = config.fetch_every > 0 ? uptime() + config.fetch_every : 1e300;
    }

    double ran = instructed ? now - instructed_at : 0;
    if (instructed && !config.fraction_file.empty()) {
      double fraction = config.run_seconds > 0 ? ran / config.run_seconds : 0;
      if (fraction > 1) fraction = 1;
      char text[32];
      snprintf(text, sizeof text, "%.4f\n", fraction);
      if (!write_shared(config.fraction_file, text)) say("cannot write the fraction done");
    }
    if (instructed && !trickle_sent && !config.trickle_file.empty() &&
        ran >= config.trickle_after) {
      trickle_sent = write_shared(config.trickle_file, config.trickle_text);
      say(trickle_sent ? "trickle file written" : "cannot write the trickle file");
    }
    if (instructed && config.run_seconds > 0 && ran >= config.run_seconds) end_guest(config);

    // After a pause or a restored snapshot the clock has jumped: beat on
    // from now instead of catching up.
    next_beat = std::max(next_beat + 1, uptime());
    if (config.busy) {
      while (uptime() < next_beat) {
      }
    } else {
      double rest = next_beat - uptime();
      if (rest > 0) usleep(static_cast<useconds_t>(rest * 1e6));
    }
  }
}
