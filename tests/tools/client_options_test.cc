// The client stand-in's command line and script steps.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/client/client_options.h"

namespace {

using Args = std::vector<std::string>;

TEST(ClientOptions, ReadsATypicalCommandLine) {
  ClientOptions o;
  std::string error;
  // The steps are given out of time order, 10 before 5, and the heartbeat option comes after both,
  // to show that the resulting script is ordered by time and not by position on the command line.
  ASSERT_TRUE(parse_client_options({"--slot",
                                    "s",
                                    "--init-override",
                                    "wu_cpu_time=5",
                                    "--link",
                                    "vbox_job.xml=../project/vbox_job.xml",
                                    "--at",
                                    "10",
                                    "resume",
                                    "--at",
                                    "5",
                                    "suspend",
                                    "--no-heartbeat-after",
                                    "20",
                                    "--record",
                                    "out.jsonl",
                                    "--limit",
                                    "90",
                                    "--env",
                                    "A=b=c",
                                    "--",
                                    "/path/task",
                                    "--trickle",
                                    "3600"},
                                   o, error))
      << error;
  EXPECT_EQ(o.slot, "s");
  EXPECT_EQ(o.init_overrides, (std::vector<KeyValue>{{"wu_cpu_time", "5"}}));
  EXPECT_EQ(o.links, (std::vector<KeyValue>{{"vbox_job.xml", "../project/vbox_job.xml"}}));
  // Only the first equals sign separates the key from the value, so A=b=c gives the key A and the
  // value b=c.
  EXPECT_EQ(o.env, (std::vector<KeyValue>{{"A", "b=c"}}));
  EXPECT_EQ(o.record, "out.jsonl");
  EXPECT_EQ(o.limit, 90);
  // Options after -- belong to the task.
  EXPECT_EQ(o.task, (Args{"/path/task", "--trickle", "3600"}));
  // Two --at steps and --no-heartbeat-after make three entries: suspend at 5, resume at 10 and
  // heartbeat off at 20. The heartbeat option is thus just another script step.
  ASSERT_EQ(o.script.size(), 3u);
  EXPECT_EQ(o.script[0].text, "<suspend/>");
  EXPECT_EQ(o.script[1].text, "<resume/>");
  EXPECT_EQ(o.script[2].kind, ScriptAction::HEARTBEAT_OFF);
  EXPECT_EQ(o.script[2].at, 20);
}

TEST(ClientOptions, StepsAtTheSameTimeKeepTheirOrder) {
  ClientOptions o;
  std::string error;
  // Times 3, 1, 3 must come out as 1, 3, 3. The quit step moves to the front, while reread stays
  // ahead of set because it was given first; an ordering that isn't stable could swap those two.
  ASSERT_TRUE(parse_client_options({"--slot", "s", "--at", "3", "reread", "--at", "1", "quit",
                                    "--at", "3", "set:ncpus=1", "--", "t"},
                                   o, error));
  ASSERT_EQ(o.script.size(), 3u);
  EXPECT_EQ(o.script[0].label, "quit");
  EXPECT_EQ(o.script[1].label, "reread");
  EXPECT_EQ(o.script[2].label, "set:ncpus=1");
}

TEST(ClientOptions, ScriptSteps) {
  // Key and text stay empty for steps that carry none. Words such as abort turn into the message
  // to send, control: passes its text on verbatim, and steps with KEY=VALUE split at the first
  // equals sign, so /a=b survives as a value. Although reread also has a message as its text, it
  // has a kind of its own.
  const struct {
    const char* step;
    ScriptAction::Kind kind;
    const char* key;
    const char* text;
  } cases[] = {
      {"abort", ScriptAction::CONTROL, "", "<abort/>"},
      {"network_available", ScriptAction::CONTROL, "", "<network_available/>"},
      {"reread", ScriptAction::REREAD, "", "<reread_app_info/>"},
      {"control:<suspend/><resume/>", ScriptAction::CONTROL, "", "<suspend/><resume/>"},
      {"set:project_dir=/a=b", ScriptAction::SET, "project_dir", "/a=b"},
      {"trickle_down:my_trickle_down.xml=<x/>", ScriptAction::TRICKLE_DOWN, "my_trickle_down.xml",
       "<x/>"},
      {"upload_status:result.zip=-161", ScriptAction::UPLOAD_STATUS, "result.zip", "-161"},
      {"heartbeat:on", ScriptAction::HEARTBEAT_ON, "", ""},
      {"suspend_network", ScriptAction::SUSPEND_NETWORK, "", ""},
  };
  for (const auto& c : cases) {
    ScriptAction a;
    std::string error;
    ASSERT_TRUE(parse_script_action(2, c.step, a, error)) << c.step << ": " << error;
    EXPECT_EQ(a.kind, c.kind) << c.step;
    EXPECT_EQ(a.key, c.key) << c.step;
    EXPECT_EQ(a.text, c.text) << c.step;
  }
  ScriptAction a;
  std::string error;
  // A signal can be given by name or by number, and both forms end up as the numeric value in the
  // signal field. The same action object is parsed into twice, so the second call must replace the
  // first result.
  ASSERT_TRUE(parse_script_action(0, "signal:SIGSTOP", a, error));
  EXPECT_EQ(a.signal, SIGSTOP);
  ASSERT_TRUE(parse_script_action(0, "signal:9", a, error));
  EXPECT_EQ(a.signal, SIGKILL);
}

TEST(ClientOptions, UsageErrorsSayWhatIsWrong) {
  // Each message is a fragment that must occur somewhere in the error, so the rest of the wording
  // can change freely. Most cases have a single mistake in an otherwise complete command line. A
  // few are about combinations: --mmap with --shm-key, or an init override together with
  // --no-init-data. The trickle_down case fails on its file name alone, since my_trickle_down.xml
  // is accepted in the test above, and "0x" is a number prefix without digits.
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"--", "t"}, "--slot"},
      {{"--slot", "s"}, "no task"},
      {{"--slot", "s", "--at", "1", "pause", "--", "t"}, "unknown script step"},
      {{"--slot", "s", "--at", "-1", "quit", "--", "t"}, "seconds"},
      {{"--slot", "s", "--at", "1"}, "needs a value"},
      {{"--slot", "s", "--at", "1", "set:a b=1", "--", "t"}, "element name"},
      {{"--slot", "s", "--at", "1", "set:=1", "--", "t"}, "KEY=VALUE"},
      {{"--slot", "s", "--at", "1", "trickle_down:other.xml=x", "--", "t"}, "trickle_down"},
      {{"--slot", "s", "--at", "1", "upload_status:../x=0", "--", "t"}, "plain file name"},
      {{"--slot", "s", "--at", "1", "signal:NOPE", "--", "t"}, "unknown signal"},
      {{"--slot", "s", "--link", "a/b=c", "--", "t"}, "plain logical file name"},
      {{"--slot", "s", "--init-override", "<x>=1", "--", "t"}, "element name"},
      {{"--slot", "s", "--mmap", "--shm-key", "5", "--", "t"}, "exclude"},
      {{"--slot", "s", "--shm-key", "0x", "--", "t"}, "positive integer"},
      {{"--slot", "s", "--no-init-data", "--init-override", "a=1", "--", "t"}, "standalone"},
      {{"--slot", "s", "--bogus", "--", "t"}, "unknown option"},
  };
  for (const auto& c : cases) {
    // Fresh options for each case keep values parsed before one failure from affecting the next.
    ClientOptions o;
    std::string error;
    EXPECT_FALSE(parse_client_options(c.args, o, error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
