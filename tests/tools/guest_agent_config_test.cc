/*
 * Tests how parse_agent_config finds a guest_agent element in a longer text and turns its words
 * into an AGENT_CONFIG. One test follows a full set of words into the fields and checks the
 * defaults; the other feeds in one bad word at a time and expects it back as the error.
 */
#include "tools/guest/agent_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GuestAgentConfig, WordsOfTheElementAnywhereInTheMessage) {
  // Inside init data, as a project's preferences would carry it.
  std::string text =
      "<app_init_data>\n<project_preferences><guest_agent>run=12.5 end=exit:42;\n"
      "fraction=fraction_done  trickle=trickle_up_1 trickle_after=2 busy=1 "
      "hold_share=1 network=1 fetch=10.0.2.2:8080 fetch=192.0.2.7:80 fetch_every=2.5</guest_agent>"
      "</project_preferences>\n</app_init_data>\n";
  AGENT_CONFIG config;
  std::string error;
  ASSERT_TRUE(parse_agent_config(text, config, error)) << error;
  // Words may be parted by blanks or line breaks, and the semicolon after exit:42 does not spoil
  // the number.
  EXPECT_EQ(config.run_seconds, 12.5);
  EXPECT_EQ(config.end, AGENT_END::EXIT_CODE);
  EXPECT_EQ(config.exit_code, 42);
  EXPECT_EQ(config.fraction_file, "fraction_done");
  EXPECT_EQ(config.trickle_file, "trickle_up_1");
  EXPECT_EQ(config.trickle_after, 2);
  EXPECT_TRUE(config.busy);
  EXPECT_TRUE(config.hold_share);
  EXPECT_TRUE(config.network);
  // A repeated fetch adds to the list, in the order given.
  EXPECT_EQ(config.fetches, (std::vector<std::string>{"10.0.2.2:8080", "192.0.2.7:80"}));
  EXPECT_EQ(config.fetch_every, 2.5);

  AGENT_CONFIG defaults;
  // A text without the element is no error and leaves the defaults.
  EXPECT_TRUE(parse_agent_config("<app_init_data/>", defaults, error));
  EXPECT_EQ(defaults.run_seconds, 0);
  EXPECT_EQ(defaults.end, AGENT_END::POWER_OFF);
}

TEST(GuestAgentConfig, WordsNotUnderstoodAreNamed) {
  // Several sit just past a limit: exit code 256 is one above 255, port 65536 one above 65535, and
  // port 0 one below the lowest.
  const char* bad_words[] = {
      "run=-1",   "run=soon",           "end=exit:256", "end=exit:4.5", "end=reboot",
      "busy=yes", "fraction=../escape", "trickle=a/b",  "trickle=..",   "colour=blue",
      "run",      "network=on",         "fetch=10.0.2.2", "fetch=host:80", "fetch=10.0.2.2:0",
      "fetch=10.0.2.2:65536", "fetch_every=-1",
  };
  for (const char* word : bad_words) {
    AGENT_CONFIG config;
    std::string error;
    EXPECT_FALSE(parse_agent_config(std::string("<guest_agent>run=3 ") + word + "</guest_agent>",
                                    config, error))
        << word;
    // The error is the whole word as written, not just its key.
    EXPECT_EQ(error, word);
    EXPECT_EQ(config.run_seconds, 3) << "the words before it still count";
  }
}

}  // namespace
