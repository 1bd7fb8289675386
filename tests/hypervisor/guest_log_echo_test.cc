#include "hypervisor/guest_log_echo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The guest writes what it likes; a volunteer who prints the task's log on a
// terminal must get text, not the guest's control sequences.
TEST(GuestLogEcho, ShowsPrintableTextAndUtf8AsTheyAreAndEscapesTheRest) {
  const struct {
    const char* what;
    std::string line, shown;
  } cases[] = {
      {"plain", "Guest Log: job 3 of 7 (42%)", "Guest Log: job 3 of 7 (42%)"},
      {"UTF-8", "Guest Log: Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80",
       "Guest Log: Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"escape sequence", "Guest Log: \x1b[2J\x1b]0;title\x07",
       "Guest Log: \\x1b[2J\\x1b]0;title\\x07"},
      {"carriage return", "Guest Log: 10%\r20%", "Guest Log: 10%\\x0d20%"},
      {"tab and DEL", "Guest Log: a\tb\x7f", "Guest Log: a\\x09b\\x7f"},
      {"C1 control as UTF-8",
       "Guest Log: \xc2\x9b"
       "31m",
       "Guest Log: \\xc2\\x9b31m"},
      {"stray continuation", "Guest Log: \x80x", "Guest Log: \\x80x"},
      {"sequence cut short", "Guest Log: \xe2\x82x", "Guest Log: \\xe2\\x82x"},
      {"overlong", "Guest Log: \xc0\xaf", "Guest Log: \\xc0\\xaf"},
      {"surrogate", "Guest Log: \xed\xa0\x80", "Guest Log: \\xed\\xa0\\x80"},
      {"past U+10FFFF", "Guest Log: \xf4\x90\x80\x80", "Guest Log: \\xf4\\x90\\x80\\x80"},
      {"NUL", std::string("Guest Log: a\0b", 14), "Guest Log: a\\x00b"},
      {"at the end", "Guest Log: \xe2\x82", "Guest Log: \\xe2\\x82"},
      // The guest's own backslash is doubled: its text "\x1b" is no escaped byte.
      {"backslash", "Guest Log: \\x1b C:\\dir\\", "Guest Log: \\\\x1b C:\\\\dir\\\\"},
  };
  for (const auto& c : cases) {
    bool cut = true;
    EXPECT_EQ(printable_text(c.line, 512, cut), c.shown) << c.what;
    EXPECT_FALSE(cut) << c.what;
  }
}

// The limit counts what is shown, and never splits a character or an escape.
TEST(GuestLogEcho, CutsBetweenCharactersAtTheLimit) {
  const struct {
    std::string line;
    size_t max;
    std::string shown;
    bool cut;
  } cases[] = {
      {"abcdef", 6, "abcdef", false},    {"abcdefg", 6, "abcdef", true},
      {"abcd\xc3\xbc", 5, "abcd", true},  // the two bytes of u-umlaut do not fit
      {"abc\x1b", 6, "abc", true},        // nor the four of an escape
      {"ab\x1b", 6, "ab\\x1b", false},
      {"ab\\", 3, "ab", true},  // nor the two of a doubled backslash
  };
  for (const auto& c : cases) {
    bool cut = !c.cut;
    EXPECT_EQ(printable_text(c.line, c.max, cut), c.shown) << c.line;
    EXPECT_EQ(cut, c.cut) << c.line;
  }
}

TEST(GuestLogEcho, EchoedLineIsPrintableAndCutWithAMark) {
  GUEST_LOG_ECHO echo;
  testing::internal::CaptureStderr();
  echo.echo("Guest Log: \x1b[31mred\r", 100);
  echo.echo("Guest Log: " + std::string(600, '\x1b'), 100);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Guest Log: \\x1b[31mred\\x0d\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  const size_t second = log.rfind(" Guest Log: \\x1b");
  const size_t cut = log.find(" [...]\n");
  ASSERT_NE(cut, std::string::npos) << log;
  EXPECT_LE(cut - second - 1, GUEST_LOG_ECHO::kLineBytes);
}

}  // namespace
