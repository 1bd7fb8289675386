/*
 * Lists temporary directories through DIR_LISTER, checking which names come out and that the
 * caller's string is left alone when the directory is missing.
 */
#include "lib/dir_lister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(DirLister, SkipsDotNamesThenEnds) {
  TempDir dir;
  dir.write("a", "");
  dir.write(".hidden", "");
  dir.write("b", "");
  mkdir(dir.file("sub").c_str(), 0700);
  DIR_LISTER lister(dir.path().c_str());
  // A set, because directory order is unspecified; a failed insert reveals a repeated name.
  std::set<std::string> names;
  std::string name;
  while (lister.next(name)) EXPECT_TRUE(names.insert(name).second) << name;
  EXPECT_EQ((std::set<std::string>{"a", "b", "sub"}), names);
  EXPECT_FALSE(lister.next(name));
}

TEST(DirLister, MissingDirectoryListsNothing) {
  TempDir dir;
  DIR_LISTER lister(dir.file("missing").c_str());
  std::string name = "unchanged";
  EXPECT_FALSE(lister.next(name));
  EXPECT_EQ("unchanged", name);
}

}  // namespace
