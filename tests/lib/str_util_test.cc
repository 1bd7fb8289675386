/*
 * Checks the helpers for stripping, bounded copying, appending and overlapping copies on small
 * local buffers. A case fills a buffer, calls one helper, then compares the text left behind and,
 * for copies and appends, the returned length. Where a size limit matters, the buffer starts out
 * full of 'X' so that a write beyond the limit shows up as a changed byte.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct StripCase {
  const char* in;
  const char* out;
};

const StripCase kStrip[] = {
    {"", ""},
    {"   ", ""},
    {"\tabc\n", "abc"},
    {" \r\n\v\f a b \t", "a b"},
    {"abc", "abc"},
    {"\xA0  x", "\xA0  x"},  // a high byte ends stripping at the front
    {"x  \xA0", "x  \xA0"},  // and at the back
    {" \xA0 ", "\xA0"},
};

TEST(StripWhitespace, BothFormsAgreeOnTable) {
  for (const StripCase& c : kStrip) {
    // The tables' inputs must stay under 64 bytes, because strcpy does not check the size.
    char buffer[64];
    strcpy(buffer, c.in);
    strip_whitespace(buffer);
    EXPECT_STREQ(c.out, buffer) << "input '" << c.in << "'";
    std::string s = c.in;
    strip_whitespace(s);
    EXPECT_EQ(c.out, s) << "input '" << c.in << "'";
  }
}

TEST(StripWhitespace, StringFormKeepsEmbeddedNul) {
  // The length 5 is needed: without it the constructor would stop at the NUL and keep only " a".
  std::string s(" a\0b ", 5);
  strip_whitespace(s);
  EXPECT_EQ(std::string("a\0b", 3), s);
}

TEST(SafeCopy, CutsAndReportsSourceLength) {
  char buffer[8];
  memset(buffer, 'X', sizeof buffer);
  // Size 4 leaves room for three characters and the NUL. The result is the source length 6, so a
  // result not below the size means the text was cut.
  EXPECT_EQ(6u, safe_copy(buffer, "abcdef", 4));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ('X', buffer[4]);  // nothing written past the size

  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(6u, safe_copy(buffer, "abcdef", 0));
  EXPECT_EQ('X', buffer[0]);

  EXPECT_EQ(3u, safe_copy(buffer, "abc", sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(0u, safe_copy(buffer, "", 1));
  EXPECT_STREQ("", buffer);
}

TEST(SafeAppend, CutsAtSizeAndReportsWantedLength) {
  char buffer[8];
  memset(buffer, 'X', sizeof buffer);
  strcpy(buffer, "abc");
  // The wanted length is 3 + 3 = 6, but size 5 holds four characters and the NUL, so only 'd' is
  // added.
  EXPECT_EQ(6, safe_append(buffer, "def", 5));
  EXPECT_STREQ("abcd", buffer);
  EXPECT_EQ('X', buffer[5]);

  // Already full: nothing appended.
  strcpy(buffer, "abcd");
  EXPECT_EQ(6, safe_append(buffer, "ef", 5));
  EXPECT_STREQ("abcd", buffer);

  // Size 0: the buffer holds no text and is left untouched.
  EXPECT_EQ(2, safe_append(buffer, "ef", 0));
  EXPECT_STREQ("abcd", buffer);

  strcpy(buffer, "ab");
  EXPECT_EQ(4, safe_append(buffer, "cd", sizeof buffer));
  EXPECT_STREQ("abcd", buffer);
}

TEST(SafeAppend, UnterminatedDestinationIsNotOverrun) {
  // A destination with no NUL inside its size is treated as full.
  char buffer[4] = {'a', 'b', 'c', 'd'};
  // The four bytes count as length 4, and 4 + 2 gives 6.
  EXPECT_EQ(6, safe_append(buffer, "xy", sizeof buffer));
  EXPECT_EQ(0, memcmp(buffer, "abcd", 4));
}

TEST(SafeCopy, NullTextsDoNotCrash) {
  char buffer[4] = "xyz";
  EXPECT_EQ(0u, safe_copy(buffer, nullptr, sizeof buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(3u, safe_copy(nullptr, "abc", 4));
  EXPECT_EQ(0, safe_append(buffer, nullptr, sizeof buffer));
  EXPECT_EQ(2, safe_append(nullptr, "ab", 4));
  strip_whitespace(static_cast<char*>(nullptr));
  copy_overlapping(nullptr, buffer);
}

TEST(CopyOverlapping, ShiftsTextToTheFront) {
  char buffer[] = "....hello";
  // Source bytes 4 to 9 and target bytes 0 to 5 share bytes 4 and 5, a case strcpy does not allow.
  copy_overlapping(buffer, buffer + 4);
  EXPECT_STREQ("hello", buffer);
  char one[] = "xy";
  copy_overlapping(one, one + 1);
  EXPECT_STREQ("y", one);
}

}  // namespace
