// The client stand-in's reading of channel messages into record fields, and
// its progress line.
#include <gtest/gtest.h>

#include <string>

#include "tools/client/client_record.h"
#include "tools/client/json_reader.h"
#include "tools/client/progress_bar.h"

namespace {

// Every message goes through message_fields() and back through json_parse(), so each use also
// checks that the record text is well-formed JSON. The check is an EXPECT, so a failure is
// reported and the caller still gets v.
JsonValue fields_of(const std::string& message) {
  JsonValue v;
  EXPECT_TRUE(json_parse(message_fields(message).str(), v)) << message;
  return v;
}

TEST(ClientRecord, StatusMessageTagsBecomeNumbers) {
  JsonValue v = fields_of(
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>7.500000e-01</fraction_done>\n<other_pid>815</other_pid>\n"
      "<bytes_sent>1000.000000</bytes_sent>\n");
  // Equality is exact because 12.5 and 0.75 have exact binary forms.
  EXPECT_EQ(v.num("current_cpu_time"), 12.5);
  EXPECT_EQ(v.num("checkpoint_cpu_time"), 10);
  EXPECT_EQ(v.num("fraction_done"), 0.75);
  EXPECT_EQ(v.num("other_pid"), 815);
  EXPECT_EQ(v.num("bytes_sent"), 1000);
}

TEST(ClientRecord, OtherTagsBecomeTextsAndFlags) {
  JsonValue v = fields_of(
      "<have_new_trickle_up/>\n<web_graphics_url>http://h/?a=1&amp;b=2</web_graphics_url>"
      "<web_graphics_url>second</web_graphics_url><n> 5</n><inf>inf</inf><h>0x10</h>");
  EXPECT_TRUE(v.flag("have_new_trickle_up"));
  EXPECT_EQ(v.str("web_graphics_url"), "http://h/?a=1&b=2");  // the first one counts
  // The leading space keeps this a text, though a lenient number parser would take it as 5.
  EXPECT_EQ(v.str("n"), " 5");
  EXPECT_EQ(v.str("inf"), "inf");  // JSON has no infinity
  EXPECT_EQ(v.str("h"), "0x10");
  // Six tags went in and web_graphics_url came twice, which leaves five.
  EXPECT_EQ(v.fields.size(), 5u);
}

TEST(ClientRecord, BrokenMessagesGiveWhatCanBeRead) {
  const char* cases[] = {"", "<", "<a", "<a>1", "</a>", "<>x</>", "<a>1</a><b", "text only"};
  for (const char* c : cases) fields_of(c);  // well-formed JSON, no crash
  EXPECT_EQ(fields_of("<a>1</a><b").num("a"), 1);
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
