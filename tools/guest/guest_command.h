// The command line of the guest agent vmtender-guest: one subcommand for
// each duty of a guest (docs/writing-a-guest.md), read into a plain struct
// before anything is done.
#pragma once

#include <string>
#include <vector>

#include "tools/guest/guest_duties.h"

enum class GUEST_ACTION { HELP, INIT_DATA, PROGRESS, TRICKLE, COMPLETE, LOG, EXIT, POWER_OFF, TEST_AGENT };

struct GUEST_COMMAND {
  GUEST_ACTION action = GUEST_ACTION::HELP;
  GUEST_PLACES places;
  double wait = 0;        // init-data, trickle: seconds to wait for the floppy or the host
  std::string output;     // init-data: the file to write; "" is standard output
  std::string file;       // progress, complete: the shared file; trickle: the variety
  double fraction = 0;    // progress
  std::string text;       // trickle (when text_given), log
  bool text_given = false;  // trickle: else the text is read from standard input
  int exit_code = 0;      // exit
};

// The text of --help.
const char* guest_usage();

// Reads the arguments after the program's name. False with a message in
// error (the caller adds the usage) when they do not make a command.
bool parse_guest_command(const std::vector<std::string>& args, GUEST_COMMAND& command,
                         std::string& error);
