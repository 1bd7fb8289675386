// A QMP peer for tests, on a socket at a given path: it takes clients one
// after another, each with a script of its own. It greets each client and,
// after every line the client sends, writes the next answer of the script
// ("close" closes the connection instead; "quit" answers the command before
// reading its line's end and closes, as QEMU can on a quit). Each reply line
// gets the id of the command it answers unless it names one of its own (a
// late reply to an earlier command). When a script is
// done it reads on without answering until the client goes; then the next
// client is taken. The peer's end lets go of a client still connected.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.h"

extern const char kQmpOk[];  // {"return": {}}
// A script of this one entry: the client is taken and never greeted.
extern const char kQmpNoGreeting[];

class FAKE_QMP {
 public:
  using SCRIPT = std::vector<std::string>;
  FAKE_QMP(const std::string& socket_path, std::vector<SCRIPT> scripts);
  ~FAKE_QMP();
  FAKE_QMP(const FAKE_QMP&) = delete;
  FAKE_QMP& operator=(const FAKE_QMP&) = delete;

 private:
  void serve();
  static void serve_client(int fd, const SCRIPT& script);

  UNIQUE_FD listener_;
  std::atomic<int> client_{-1};  // the client being served
  std::atomic<bool> stopping_{false};
  std::vector<SCRIPT> scripts_;
  std::thread server_;
};
