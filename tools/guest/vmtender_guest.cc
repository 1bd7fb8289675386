// vmtender-guest: the reference guest agent. A static program an
// administrator puts into a VM image; the guest's job calls one subcommand
// for each of its duties towards vmtender (docs/writing-a-guest.md).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/guest/guest_command.h"
#include "tools/guest/guest_duties.h"
#include "tools/guest/test_agent.h"

namespace {

const char kLogPrefix[] = "vmtender-guest: ";

int failed(const std::string& error) {
  fprintf(stderr, "vmtender-guest: %s\n", error.c_str());
  return 1;
}

int init_data(const GUEST_COMMAND& c) {
  std::string text, error;
  // The host writes the floppy once the VM is online: wait for it.
  for (double waited = 0; !read_host_message(c.places, text, error); waited += 1) {
    if (waited >= c.wait) return failed(error);
    sleep(1);
  }
  if (c.output.empty()) {
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 ? 0 : failed("cannot write the init data");
  }
  std::string temporary = c.output + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || rename(temporary.c_str(), c.output.c_str()) != 0) {
    unlink(temporary.c_str());
    return failed("cannot write " + c.output);
  }
  return 0;
}

int trickle(const GUEST_COMMAND& c) {
  std::string text = c.text;
  if (!c.text_given)
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::string error;
  int code = 0;
  // One trigger of a variety at a time: the host takes it within seconds.
  for (double waited = 0; !write_shared_file(c.places, c.file, text, false, error, &code);
       waited += 1) {
    if (code != EEXIST || waited >= c.wait) return failed(error);
    sleep(1);
  }
  // The host looks for trigger files every ten seconds: a guest that ends
  // the VM sooner loses the message.
  if (c.wait > 0) {
    for (double waited = 0; shared_file_exists(c.places, c.file); waited += 1) {
      if (waited >= c.wait)
        return failed("the host has not taken the trickle-up " + c.file + " in " +
                      std::to_string(static_cast<int>(c.wait)) + " s; it stays in the share");
      sleep(1);
    }
  }
  return 0;
}

int write_file(const GUEST_COMMAND& c, const std::string& text) {
  std::string error;
  return write_shared_file(c.places, c.file, text, true, error) ? 0 : failed(error);
}

}  // namespace

int main(int argc, char** argv) {
  GUEST_COMMAND c;
  std::string error;
  if (!parse_guest_command(std::vector<std::string>(argv + 1, argv + argc), c, error)) {
    fprintf(stderr, "vmtender-guest: %s\n\n%s", error.c_str(), guest_usage());
    return 2;
  }
  switch (c.action) {
    case GUEST_ACTION::HELP:
      fputs(guest_usage(), stdout);
      return 0;
    case GUEST_ACTION::INIT_DATA:
      return init_data(c);
    case GUEST_ACTION::PROGRESS: {
      char text[32];
      snprintf(text, sizeof text, "%.6f\n", c.fraction);
      return write_file(c, text);
    }
    case GUEST_ACTION::TRICKLE:
      return trickle(c);
    case GUEST_ACTION::COMPLETE:
      return write_file(c, "");
    case GUEST_ACTION::LOG:
      return guest_log(c.places, "", c.text) ? 0 : failed("cannot write to " + c.places.console);
    case GUEST_ACTION::EXIT:
    case GUEST_ACTION::POWER_OFF:
      end_vm(c.places, kLogPrefix, c.action == GUEST_ACTION::EXIT ? c.exit_code : -1, error);
      return failed(error);
    case GUEST_ACTION::TEST_AGENT:
      return run_test_agent(c.places);
  }
  return 2;
}
