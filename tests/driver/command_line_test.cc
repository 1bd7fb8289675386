#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a run that no client started says about its arguments: "" lets it go on.
TEST(CommandLine, WithoutAClientAnUnknownOptionIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {{}, ""},
      {{"--trickle", "5", "--nthreads", "2.5", "--vmimage", "0", "--register_only"}, ""},
      {{"--trickle"}, ""},        // a value option without its value is logged
      {{"--trickle", "-1"}, ""},  // a negative value is a value
      {{"slot", "words"}, ""},    // not an option: logged and ignored
      {{"--trickle", "--checkjob"}, "unknown option '--checkjob' (did you mean --check-job?)"},
      {{"--Trickle", "5"}, "unknown option '--Trickle' (did you mean --trickle?)"},
      {{"--register-only"}, "unknown option '--register-only' (did you mean --register_only?)"},
      {{"-v"}, "unknown option '-v' (did you mean -V?)"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-"}, "unknown option '-'"},
      {{"-x"}, "unknown option '-x'"},  // one letter from -h and -V: no guess
      {{"--nthreads", "2", "--help"},
       "'--help' is a command of its own and is taken as the first argument only"},
      {{"--vmimage", "1", "--check-job=job.xml"},
       "'--check-job=job.xml' is a command of its own and is taken as the first argument only"},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    EXPECT_EQ(c.refused, unknown_option_of_a_run(c.args)) << args;
  }
}

}  // namespace
