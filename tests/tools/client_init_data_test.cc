// The client stand-in's rewriting of init_data.xml and its link files, read
// back with the runtime's own parser and filename resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records/app_init_data.h"
#include "runtime/filename_resolution.h"
#include "tests/support/temp_dir.h"
#include "tools/client/init_data_edit.h"
#include "tools/client/slot_setup.h"

namespace {

// Holds shm_key three times, in a comment and twice at top level, plus a start_hour that exists
// only nested and a use_flag in the empty-element form. Each takes a different path through the
// editing calls.
const char kSmall[] =
    "<?xml version=\"1.0\"?>\n"
    "<app_init_data>\n"
    "<!-- <shm_key>1</shm_key> -->\n"
    "<shm_key>5</shm_key>\n"
    "<global_preferences>\n"
    "   <start_hour>1</start_hour>\n"
    "</global_preferences>\n"
    "<use_flag/>\n"
    "<shm_key>6</shm_key>\n"
    "</app_init_data>\n";

TEST(ClientInitData, SetReplacesTheTopLevelElementAndDropsLaterCopies) {
  std::string xml = kSmall, error;
  // The commented-out 1 stays, the 5 becomes 77 in its old position, and the later 6 disappears.
  ASSERT_TRUE(set_init_element(xml, "shm_key", "77", error)) << error;
  ASSERT_TRUE(set_init_element(xml, "start_hour", "9", error)) << error;
  ASSERT_TRUE(set_init_element(xml, "use_flag", "1", error)) << error;
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n"
            "<app_init_data>\n"
            "<!-- <shm_key>1</shm_key> -->\n"
            "<shm_key>77</shm_key>\n"
            "<global_preferences>\n"
            "   <start_hour>1</start_hour>\n"  // nested elements are not touched
            "</global_preferences>\n"
            "<use_flag>1</use_flag>\n"
            "<start_hour>9</start_hour>\n"  // a missing element goes before the end tag
            "</app_init_data>\n");
  // The whole element goes, including the nested start_hour of 1; the top-level start_hour of 9
  // added above must survive.
  ASSERT_TRUE(remove_init_element(xml, "global_preferences", error));
  EXPECT_EQ(xml.find("global_preferences"), std::string::npos);
  EXPECT_NE(xml.find("<start_hour>9</start_hour>"), std::string::npos);
}

TEST(ClientInitData, RefusesTextThatIsNotInitData) {
  // In order: empty text, a wrong root, a mismatched end tag, a root that isn't closed, a start
  // tag cut off before its bracket, and a root with no separate end tag to insert before.
  const char* cases[] = {
      "",
      "<other>\n</other>\n",
      "<app_init_data>\n<a>1</b>\n</app_init_data>\n",
      "<app_init_data>\n<a>1</a>\n",
      "<app_init_data>\n<a x=\"1\"\n",
      "<app_init_data/>",
  };
  for (const char* c : cases) {
    std::string xml = c, error;
    EXPECT_FALSE(set_init_element(xml, "a", "2", error)) << c;
    EXPECT_FALSE(error.empty()) << c;
    // A refused edit must leave the caller's text exactly as it was, not half rewritten.
    EXPECT_EQ(xml, c);
  }
}

// What the task finally reads: the fixture with the stand-in's changes,
// parsed by the runtime's parser.
TEST(ClientInitData, TheRuntimeParserSeesTheChangedFixture) {
  std::string base;
  ASSERT_TRUE(read_whole_file(VMTENDER_TEST_DATA "/init_data.xml", base));
  ClientOptions o;
  // Override values are plain text, so the & and < in user_name must be escaped on writing to read
  // back as the same characters. The init_xml value below is markup and must keep its tags.
  o.init_overrides = {{"user_name", "A&B <c>"}, {"checkpoint_period", "60"}};
  o.init_xml = {{"project_preferences", "<max_jobs>9</max_jobs>"}};
  o.init_removes = {"host_info"};
  std::string text, error;
  // The -1, 4242 and "/p&q" arguments come back below as shm_key, client_pid and project_dir, the
  // last one escaped on the way.
  ASSERT_TRUE(build_init_data(base, o, -1, 4242, "/p&q", text, error)) << error;

  TempDir dir;
  FILE* f = fopen(dir.write("init_data.xml", text).c_str(), "r");
  ASSERT_TRUE(f);
  APP_INIT_DATA aid;
  int rc = parse_init_data_file(f, aid);
  fclose(f);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(aid.shm_key, -1);
  EXPECT_EQ(aid.client_pid, 4242);
  EXPECT_STREQ(aid.project_dir, "/p&q");
  EXPECT_STREQ(aid.user_name, "A&B <c>");
  EXPECT_EQ(aid.checkpoint_period, 60);
  ASSERT_TRUE(aid.project_preferences);
  EXPECT_NE(std::string(aid.project_preferences).find("<max_jobs>9</max_jobs>"), std::string::npos);
  EXPECT_EQ(aid.host_info.p_ncpus, 0);  // removed
  EXPECT_EQ(aid.wu_cpu_time, 1234.56);  // untouched fields stay
}

TEST(ClientInitData, LinkFilesResolveToTheirPath) {
  TempDir dir;
  // The link file is resolved by its bare name, so its directory has to be the working directory.
  // Declared after dir, this guard is destroyed first and leaves the directory before it is
  // removed.
  ScopedWorkingDir in_slot(dir.path());
  // The second path has a space, &, < and >, which must survive being embedded in the link file's
  // text.
  for (const std::string path : {"../project/vbox_job.xml", "/a b/R&D <1>.vdi"}) {
    dir.write("vbox_job.xml", link_file_text(path));
    std::string physical;
    ASSERT_EQ(zorva_resolve_filename_string("vbox_job.xml", physical), 0);
    EXPECT_EQ(physical, path);
  }
}

}  // namespace
