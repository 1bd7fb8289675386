/*
 * Checks how a logical file name is turned into the path to open: a file whose first line is a
 * soft_link element gives the path inside it, and other names come back unchanged. Most tests
 * write small files into a temporary directory and pass their paths through resolve, which calls
 * both forms of the function and compares them. The last test calls both directly, to see that a
 * null name leaves the output alone.
 */
#include "runtime/filename_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

// Both forms give the same answer; the buffer form also with a small buffer.
std::string resolve(const std::string& logical, int len = 512) {
  std::string by_string;
  EXPECT_EQ(0, zorva_resolve_filename_string(logical.c_str(), by_string));
  // Filled with X so that a result without its terminating zero would show up as trailing letters.
  std::string buf(static_cast<size_t>(len), 'X');
  EXPECT_EQ(0, zorva_resolve_filename(logical.c_str(), &buf[0], len));
  std::string by_buffer = buf.c_str();
  // Only the buffer form can cut the result, so the two are compared only when the buffer is
  // large.
  if (len >= 512) {
    EXPECT_EQ(by_string, by_buffer);
  }
  return by_buffer;
}

TEST(FilenameResolution, LinkFileGivesThePathItNames) {
  TempDir dir;
  std::string link =
      dir.write("vm_image.vdi", "<soft_link> ../../projects/p/vm &amp; image.vdi </soft_link>\n");
  // The blanks around the path are dropped and &amp; is decoded.
  EXPECT_EQ("../../projects/p/vm & image.vdi", resolve(link));
}

TEST(FilenameResolution, NamesThatAreNoLinkFileResolveToThemselves) {
  TempDir dir;
  std::string plain =
      dir.write("data.txt", "just data\n<soft_link>later lines are not looked at</soft_link>\n");
  std::string empty = dir.write("empty", "");
  std::string unterminated = dir.write("cut", "<soft_link>no end");
  std::string missing = dir.file("missing.xml");
  EXPECT_EQ(plain, resolve(plain));
  EXPECT_EQ(empty, resolve(empty));
  EXPECT_EQ(unterminated, resolve(unterminated));
  EXPECT_EQ(missing, resolve(missing));
  EXPECT_EQ(dir.path(), resolve(dir.path())) << "a directory";
}

TEST(FilenameResolution, SymbolicLinkIsUsedUnchangedEvenToALinkFile) {
  TempDir dir;
  std::string target = dir.write("target", "<soft_link>elsewhere</soft_link>\n");
  std::string link = dir.file("job.xml");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ(link, resolve(link));
}

TEST(FilenameResolution, LinkFileIsFollowedOneLevelOnly) {
  TempDir dir;
  std::string second = dir.write("second", "<soft_link>third</soft_link>\n");
  std::string first = dir.write("first", "<soft_link>" + second + "</soft_link>\n");
  EXPECT_EQ(second, resolve(first));
}

TEST(FilenameResolution, ResultIsBoundedByTheBuffer) {
  TempDir dir;
  std::string link = dir.write("l", "<soft_link>abcdefghij</soft_link>\n");
  // Six bytes hold five characters and the terminating zero.
  EXPECT_EQ("abcde", resolve(link, 6));
  std::string long_name = dir.path() + "/" + std::string(100, 'n');
  // A name that is no link is cut in the same way: 16 bytes, 15 characters.
  EXPECT_EQ(long_name.substr(0, 15), resolve(long_name, 16));
}

TEST(FilenameResolution, MissingLogicalNameIsAnError) {
  char buf[8] = "keep";
  EXPECT_EQ(ERR_NULL, zorva_resolve_filename(nullptr, buf, sizeof(buf)));
  EXPECT_STREQ("keep", buf);
  std::string s = "keep";
  EXPECT_EQ(ERR_NULL, zorva_resolve_filename_string(nullptr, s));
  EXPECT_EQ("keep", s);
}

}  // namespace
