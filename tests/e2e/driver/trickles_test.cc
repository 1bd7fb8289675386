// Trickle-ups as the client receives them: the periodic one with the job's
// elapsed time, and the ones the guest triggers with files in shared/.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/e2e/driver/task_run.h"

namespace {

// The trickle-ups the client took, as "variety|body".
std::vector<std::string> trickles(const TaskResult& r) {
  std::vector<std::string> found;
  for (const auto& rec : r.records_with({"\"event\":\"trickle_up\""}))
    found.push_back(json_field(rec, "variety") + "|" + json_field(rec, "body"));
  return found;
}

TEST(DriverTrickles, PeriodicTrickleCarriesTheElapsedTimeEveryPeriod) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>7</job_duration>");
  setup.args = {"--trickle", "3"};
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.logged("Feature: Enabling trickle-ups (Interval: 3.000000)"));
  // Each carries the elapsed time of its pass, six digits after the point:
  // 3 s and 6 s when every pass is on time, a little more when one is slow.
  std::vector<std::string> got = trickles(r);
  ASSERT_EQ(got.size(), 2u) << r.dump();
  double at[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    char tail[16] = "";
    ASSERT_EQ(sscanf(got[i].c_str(), "cpu_time|<cpu_time>%lf</cpu_time%15s", &at[i], tail), 2)
        << got[i];
    EXPECT_STREQ(tail, ">");
    EXPECT_NE(got[i].find('.'), std::string::npos);
    EXPECT_EQ(got[i].size() - got[i].find('.'), strlen(".000000</cpu_time>")) << got[i];
  }
  EXPECT_GE(at[0], 3);
  EXPECT_LT(at[0], 4.5);
  EXPECT_GE(at[1] - at[0], 3);
  EXPECT_LT(at[1], 7);
  EXPECT_EQ(occurrences(r.log, "Status Report: Trickle-Up Event."), 2);
}

// Trigger files go out in job-file order, each as its own variety with the
// file's contents, one per check (every tenth pass), so that a second one
// cannot replace the first before the client took it; each is deleted once
// sent. A symbolic link
// planted under a trigger's name is refused: its target is neither sent nor
// removed.
TEST(DriverTrickles, TriggerFilesAreSentOnceAndPlantedLinksRefused) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  ASSERT_EQ(mkdir((slot.slot() + "/shared").c_str(), 0755), 0);
  slot.write("shared/result.xml", "<result>42</result>\n");
  slot.write("shared/status.txt", "line one\nline \"two\"\n");
  slot.write("secret.txt", "the volunteer's own file");
  ASSERT_EQ(symlink("../secret.txt", (slot.slot() + "/shared/planted.txt").c_str()), 0);
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>23</job_duration><enable_shared_directory/>"
      "<trickle_trigger_file>status.txt</trickle_trigger_file>"
      "<trickle_trigger_file>planted.txt</trickle_trigger_file>"
      "<trickle_trigger_file>result.xml</trickle_trigger_file>"
      "<trickle_trigger_file>absent.txt</trickle_trigger_file>");
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  // The client gets each of them, ten passes apart.
  std::vector<std::string> got = trickles(r);
  EXPECT_EQ(got, (std::vector<std::string>{"status.txt|line one\nline \"two\"\n",
                                           "result.xml|<result>42</result>\n"}))
      << r.dump();
  auto taken = r.records_with({"\"event\":\"trickle_up\""});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_GE(atof(json_field(taken[1], "t").c_str()) - atof(json_field(taken[0], "t").c_str()), 8);
  EXPECT_TRUE(r.logged("sent trickle-up of variety status.txt"));
  EXPECT_TRUE(r.logged("sent trickle-up of variety result.xml"));
  EXPECT_LT(r.log.find("variety status.txt"), r.log.find("variety result.xml"));
  EXPECT_TRUE(r.logged("refusing trickle trigger file planted.txt")) << r.log;
  EXPECT_FALSE(r.logged("variety planted.txt"));
  EXPECT_FALSE(slot.exists("shared/status.txt"));
  EXPECT_FALSE(slot.exists("shared/result.xml"));
  EXPECT_EQ(slot.read("secret.txt"), "the volunteer's own file");
  for (const auto& t : got) EXPECT_EQ(t.find("volunteer's own"), std::string::npos);
}

// The client takes one trickle_up.xml at a time. A trigger file and the
// periodic trickle-up that fall due in the same pass (the tenth, at 9 s of job
// time) both reach it, one after the other, and each trickle-up the log
// reports is one the client took.
TEST(DriverTrickles, ATriggerAndThePeriodicTrickleDueInOnePassBothReachTheClient) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  ASSERT_EQ(mkdir((slot.slot() + "/shared").c_str(), 0755), 0);
  slot.write("shared/result.xml", "<result>42</result>\n");
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>25</job_duration><enable_shared_directory/>"
      "<trickle_trigger_file>result.xml</trickle_trigger_file>");
  setup.args = {"--trickle", "9"};
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  std::vector<std::string> got = trickles(r);
  int periodic = 0, triggered = 0;
  for (const auto& t : got) {
    if (t == "result.xml|<result>42</result>\n") {
      triggered++;
    } else if (t.compare(0, strlen("cpu_time|<cpu_time>"), "cpu_time|<cpu_time>") == 0) {
      periodic++;
    } else {
      ADD_FAILURE() << "unexpected trickle-up " << t;
    }
  }
  EXPECT_EQ(triggered, 1) << r.dump();
  EXPECT_EQ(periodic, 2) << r.dump();  // at 9 and 18 s, or a pass or two later
  EXPECT_EQ(occurrences(r.log, "sent trickle-up of variety result.xml"), 1);
  EXPECT_EQ(occurrences(r.log, "Status Report: Trickle-Up Event."), periodic);
  EXPECT_FALSE(slot.exists("shared/result.xml"));
}

}  // namespace
