// The client stand-in's record: its line format, its reading of channel
// messages into record fields, and its progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/client/client_record.h"
#include "tools/client/progress_bar.h"

namespace {

RecordFields fields_of(const std::string& message) {
  // What a reader of the record gets back.
  return RecordFields::parse(RecordFields(message_fields(message)).dump());
}

// End-to-end tests and scripts match record lines as text ("\"event\":\"exit\"",
// "\"fraction_done\":0.25"), so the line's exact form is pinned here.
TEST(ClientRecord, LineFormat) {
  TempDir dir;
  std::string path = dir.file("record.jsonl");
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.open(path));
    RecordFields f;
    f["status"] = 0;
    f["fraction_done"] = record_number(0.25);
    f["whole"] = record_number(3.0);
    f["none"] = record_number(NAN);
    f["lines"] = std::vector<std::string>{"600", "lock"};
    f["text"] = std::string("a\"b\\\n\x01 caf\xc3\xa9 bad\xff");
    recorder.write(1.23456, "exit", f);
    recorder.write(2, "start");
  }
  EXPECT_EQ(dir.read("record.jsonl"),
            "{\"t\":1.235,\"event\":\"exit\",\"status\":0,\"fraction_done\":0.25,\"whole\":3,"
            "\"none\":null,\"lines\":[\"600\",\"lock\"],"
            "\"text\":\"a\\\"b\\\\\\n\\u0001 caf\xc3\xa9 bad\xef\xbf\xbd\"}\n"
            "{\"t\":2,\"event\":\"start\"}\n");
}

TEST(ClientRecord, StatusMessageTagsBecomeNumbers) {
  RecordFields v = fields_of(
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>7.500000e-01</fraction_done>\n<other_pid>815</other_pid>\n"
      "<bytes_sent>1000.000000</bytes_sent>\n");
  EXPECT_EQ(v.value("current_cpu_time", 0.0), 12.5);
  EXPECT_EQ(v.value("checkpoint_cpu_time", 0.0), 10);
  EXPECT_EQ(v.value("fraction_done", 0.0), 0.75);
  EXPECT_EQ(v.value("other_pid", 0.0), 815);
  EXPECT_EQ(v.value("bytes_sent", 0.0), 1000);
}

TEST(ClientRecord, OtherTagsBecomeTextsAndFlags) {
  RecordFields v = fields_of(
      "<have_new_trickle_up/>\n<web_graphics_url>http://h/?a=1&amp;b=2</web_graphics_url>"
      "<web_graphics_url>second</web_graphics_url><n> 5</n><inf>inf</inf><h>0x10</h>");
  EXPECT_TRUE(v.value("have_new_trickle_up", false));
  EXPECT_EQ(v.value("web_graphics_url", ""), "http://h/?a=1&b=2");  // the first one counts
  EXPECT_EQ(v.value("n", ""), " 5");
  EXPECT_EQ(v.value("inf", ""), "inf");  // JSON has no infinity
  EXPECT_EQ(v.value("h", ""), "0x10");
  EXPECT_EQ(v.size(), 5u);
}

TEST(ClientRecord, BrokenMessagesGiveWhatCanBeRead) {
  const char* cases[] = {"", "<", "<a", "<a>1", "</a>", "<>x</>", "<a>1</a><b", "text only"};
  for (const char* c : cases) fields_of(c);  // well-formed JSON, no crash
  EXPECT_EQ(fields_of("<a>1</a><b").value("a", 0.0), 1);
}

TEST(ClientRecord, ProgressLine) {
  // Half of a width of 10 gives five marks, and 12.46 is rounded to 12.5.
  EXPECT_EQ(progress_line(0.5, 12.46, 42, "suspended", 10),
            "[#####     ]  50.0%  cpu 12.5 s  42 s  suspended");
  // A negative fraction shows as unknown, and an empty state adds no trailing spaces.
  EXPECT_EQ(progress_line(-1, 0, 0, "", 4), "[    ] --.-%  cpu 0.0 s  0 s");
  // A fraction above 1 is cut to a full bar.
  EXPECT_EQ(progress_line(1.7, 0, 0, "", 4), "[####] 100.0%  cpu 0.0 s  0 s");
}

}  // namespace
