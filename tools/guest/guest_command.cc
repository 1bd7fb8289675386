/*
 * Reads the command line in one pass from left to right into a GUEST_COMMAND and carries nothing
 * out. Pairs of place option and path come first, then the subcommand, looked up in kActions, then
 * its words and options, which may be mixed. Once the number of words fits the table, the switch
 * converts them into the fields of that subcommand, and names meant for the share are checked
 * last. Fields are filled along the way, so after a failure the command may be partly set and must
 * not be used.
 */
#include "tools/guest/guest_command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

// The ranges and default places are spelled out by hand here: a change to kActions, to the limits
// tested further down or to the defaults in GUEST_PLACES needs the same change in this text.
const char* guest_usage() {
  return "vmtender-guest does a vmtender task's duties inside its VM (docs/writing-a-guest.md).\n"
         "\n"
         "Usage: vmtender-guest [PLACE]... COMMAND [ARGUMENT]...\n"
         "  init-data [--wait S] [--output FILE]\n"
         "                        the host's message from the floppy: the task's init data\n"
         "                        (waits up to S seconds for it to come)\n"
         "  progress FRACTION FILE\n"
         "                        the fraction done (0 to 1) into the shared file FILE\n"
         "                        (the job's <fraction_done_filename> without shared/)\n"
         "  trickle VARIETY [TEXT] [--wait S]\n"
         "                        a trickle-up message: TEXT (else standard input) as the\n"
         "                        shared file VARIETY; with --wait, waits up to S seconds\n"
         "                        for the host to take the last one, then this one\n"
         "  complete FILE         the job's <completion_trigger_file> into the share\n"
         "  log TEXT...           a line that reaches the task's log, stderr.txt\n"
         "  exit CODE             end the VM with the exit code CODE (0 to 127; under QEMU,\n"
         "                        else it powers off)\n"
         "  poweroff              end the VM by powering it off\n"
         "  test-agent            the agent of vmtender's test guest (its tests' instructions)\n"
         "  --help                this text\n"
         "Places (defaults in brackets):\n"
         "  --floppy DEVICE       the floppy drive [/dev/fd0]\n"
         "  --share DIR           where the share is mounted already; without it the share\n"
         "                        \"shared\" is mounted at /mnt/shared for each write only\n"
         "  --console DEVICE      where log lines go [/dev/console]\n"
         "Exit status: 0 done, 1 failed (the reason on standard error), 2 a wrong command line.\n";
}

namespace {

// errno is cleared first because strtod reports a number out of range only there and leaves an old
// value standing on success. The finite test refuses "inf" and "nan", which strtod accepts.
// Negative numbers pass, so each caller tests its own range.
bool read_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtod(text.c_str(), &end);
  return *end == '\0' && errno == 0 && std::isfinite(value);
}

bool read_seconds(const std::string& text, double& value) {
  return read_number(text, value) && value >= 0 && value <= 86400;
}

struct Action {
  const char* name;
  GUEST_ACTION action;
  size_t min_words, max_words;  // the words after the subcommand, options excluded
};
// "--help" stands here as a subcommand although it looks like an option, which is why the loop
// over the places has to stop at it.
const Action kActions[] = {
    {"init-data", GUEST_ACTION::INIT_DATA, 0, 0}, {"progress", GUEST_ACTION::PROGRESS, 2, 2},
    {"trickle", GUEST_ACTION::TRICKLE, 1, 2},     {"complete", GUEST_ACTION::COMPLETE, 1, 1},
    {"log", GUEST_ACTION::LOG, 1, 1000},          {"exit", GUEST_ACTION::EXIT, 1, 1},
    {"poweroff", GUEST_ACTION::POWER_OFF, 0, 0},  {"test-agent", GUEST_ACTION::TEST_AGENT, 0, 0},
    {"--help", GUEST_ACTION::HELP, 0, 0},
};

}  // namespace

// For example "--share /mnt/x progress 0.5 done" sets share_dir, moves i from 0 to 2, finds
// progress there, and collects the words "0.5" and "done", which become fraction and file.
bool parse_guest_command(const std::vector<std::string>& args, GUEST_COMMAND& command,
                         std::string& error) {
  size_t i = 0;
  // The places, before the subcommand.
  for (; i < args.size() && args[i].compare(0, 2, "--") == 0 && args[i] != "--help"; i += 2) {
    std::string* place = args[i] == "--floppy"    ? &command.places.floppy
                         : args[i] == "--share"   ? &command.places.share_dir
                         : args[i] == "--console" ? &command.places.console
                                                  : nullptr;
    if (!place) {
      error = "unknown option " + args[i];
      return false;
    }
    // The loop advances by two, so the path must be known to exist before it is read.
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      error = args[i] + " needs a path";
      return false;
    }
    *place = args[i + 1];
  }
  if (i >= args.size()) {
    error = "no command";
    return false;
  }
  const Action* action = nullptr;
  for (const Action& a : kActions)
    if (args[i] == a.name) action = &a;
  if (!action) {
    error = "unknown command " + args[i];
    return false;
  }
  command.action = action->action;
  // Moves i past the subcommand; name is kept for the error messages.
  const std::string name = args[i++];

  std::vector<std::string> words;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool takes_wait = action->action == GUEST_ACTION::INIT_DATA || action->action == GUEST_ACTION::TRICKLE;
    if (takes_wait && a == "--wait") {
      // The length test comes first so that args[i + 1] is read only when it exists.
      if (i + 1 >= args.size() || !read_seconds(args[i + 1], command.wait)) {
        error = name + " --wait needs seconds (0 to 86400)";
        return false;
      }
      ++i;
    } else if (action->action == GUEST_ACTION::INIT_DATA && a == "--output") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "init-data --output needs a file";
        return false;
      }
      command.output = args[++i];
    } else if (action->action != GUEST_ACTION::LOG && a.compare(0, 2, "--") == 0) {
      // log is exempt, so its text may hold words that begin with "--". A single dash is no
      // option: "progress -0.5 f" gets as far as the range test and is refused there.
      error = name + " takes no option " + a;
      return false;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < action->min_words || words.size() > action->max_words) {
    // Tells three cases apart: a subcommand without arguments, too few words and too many.
    // "trickle" alone has 0 words where 1 to 2 are allowed, so an argument is missing.
    error = name + (action->max_words == 0 ? " takes no argument"
                                           : words.size() < action->min_words ? ": an argument is missing"
                                                                             : ": too many arguments");
    return false;
  }

  switch (command.action) {
    case GUEST_ACTION::PROGRESS:
      if (!read_number(words[0], command.fraction) || command.fraction < 0 ||
          command.fraction > 1) {
        error = "progress: '" + words[0] + "' is no fraction from 0 to 1";
        return false;
      }
      command.file = words[1];
      break;
    case GUEST_ACTION::TRICKLE:
    case GUEST_ACTION::COMPLETE:
      command.file = words[0];
      // Only trickle can have a second word, since the table allows complete just one. text_given
      // marks an empty TEXT as given, so that it is not taken for a missing one.
      if (words.size() > 1) {
        command.text = words[1];
        command.text_given = true;
      }
      break;
    case GUEST_ACTION::LOG:
      // The blank goes before every word but the first, so "log disk full" gives "disk full".
      for (size_t w = 0; w < words.size(); ++w) command.text += (w ? " " : "") + words[w];
      break;
    case GUEST_ACTION::EXIT: {
      double code = -1;
      // The floor test refuses fractions such as 1.5, while "3.0" passes as 3. After these tests
      // the cast to int is exact.
      if (!read_number(words[0], code) || code < 0 || code > 127 || code != std::floor(code)) {
        error = "exit: '" + words[0] + "' is no exit code from 0 to 127";
        return false;
      }
      command.exit_code = static_cast<int>(code);
      break;
    }
    default:
      break;
  }
  // Refuses a bad name before the share is touched: "shared/done" fails because of its slash,
  // "done" passes. The --output file of init-data is not a name in the share and is not checked
  // here.
  if ((command.action == GUEST_ACTION::PROGRESS || command.action == GUEST_ACTION::TRICKLE ||
       command.action == GUEST_ACTION::COMPLETE) &&
      !shared_file_name_ok(command.file)) {
    error = name + ": '" + command.file + "' is no plain file name of the shared directory";
    return false;
  }
  return true;
}
