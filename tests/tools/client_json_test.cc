// The client stand-in's JSON writer and reader: escaping, numbers, and that
// whatever the writer produces reads back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/client/json_reader.h"
#include "tools/client/json_writer.h"

namespace {

TEST(ClientJson, QuoteEscapesWhatJsonRequires) {
  // Inputs are std::string with an explicit length where needed, so that an embedded zero byte is
  // tested and not taken as the end. Invalid UTF-8 gives one U+FFFD per bad byte: the two bytes
  // left of a cut three-byte sequence become two replacements.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\r\ttab", "\"line\\nnext\\r\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays
      {"bad \xff end", "\"bad \\ufffd end\""},                       // invalid byte
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},                    // truncated sequence
      {"over \xc0\xaf", "\"over \\ufffd\\ufffd\""},                  // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(ClientJson, NumbersReadBackExactlyAndNonFiniteBecomesNull) {
  EXPECT_EQ(json_number(0.25), "0.25");
  EXPECT_EQ(json_number(-3), "-3");
  EXPECT_EQ(json_number(NAN), "null");
  EXPECT_EQ(json_number(INFINITY), "null");
  // The comparison is exact, so the writer must print enough digits to recover the same double,
  // even for 1/3 and the largest finite value.
  for (double v : {0.1, 1.0 / 3, 1234.56, 1e-300, 1.7976931348623157e308}) {
    JsonValue parsed;
    ASSERT_TRUE(json_parse(json_number(v), parsed));
    EXPECT_EQ(parsed.number, v);
  }
}

TEST(ClientJson, WrittenObjectsReadBack) {
  // The literal has 11 bytes; a length of 12 also takes its terminating zero, so the round trip
  // covers a zero byte along with a quote, a backslash, a newline and a control character.
  std::string tricky = std::string("<a>&\"\\\n\x02 \xc3\xa9", 12);
  JsonObject inner;
  inner.add("fraction_done", 0.5).add_bool("heartbeat", true);
  JsonObject o;
  o.add("t", 1.25).add("text", tricky).add("n", 42).add_null("none");
  o.add_strings("lines", {"600", "Waiting to acquire lock"}).add_object("fields", inner);
  JsonValue v;
  std::string error;
  ASSERT_TRUE(json_parse(o.str(), v, &error)) << error << ": " << o.str();
  EXPECT_EQ(v.num("t"), 1.25);
  EXPECT_EQ(v.str("text"), tricky);
  EXPECT_EQ(v.num("n"), 42);
  // A null member is present with its own type, which differs from a missing one.
  EXPECT_EQ(v.get("none")->type, JsonValue::NUL);
  ASSERT_EQ(v.get("lines")->items.size(), 2u);
  EXPECT_EQ(v.get("lines")->items[1].text, "Waiting to acquire lock");
  EXPECT_EQ(v.get("fields")->num("fraction_done"), 0.5);
  EXPECT_TRUE(v.get("fields")->flag("heartbeat"));
  EXPECT_EQ(o.str().find('\n'), std::string::npos);  // one record, one line
}

TEST(ClientJson, ReaderDecodesEscapesAndSurrogatePairs) {
  JsonValue v;
  // The raw string passes the escapes to the reader undecoded. The pair d83d, de00 combines into
  // the single code point U+1F600, which takes four UTF-8 bytes, while 00e9 takes two.
  ASSERT_TRUE(json_parse(R"({"s":"\u00e9\ud83d\ude00\/\b"})", v));
  EXPECT_EQ(v.str("s"), "\xc3\xa9\xf0\x9f\x98\x80/\b");
}

TEST(ClientJson, ReaderRejectsMalformedText) {
  // In the "tab" case C++ has already turned the escape into a raw tab, which JSON forbids inside
  // a string; the "\\x" case reaches the reader as a backslash and an unknown escape letter.
  const char* cases[] = {
      "",    "{",     "{\"a\":}", "{\"a\" 1}", "[1,2", "\"open",        "{\"a\":1} x",
      "tru", "{a:1}", "\"\\x\"",  "\"\\u12\"", "-",    "\"tab\there\"", "[1,]",
  };
  for (const char* c : cases) {
    JsonValue v;
    std::string error;
    EXPECT_FALSE(json_parse(c, v, &error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
  // Deep nesting is refused rather than exhausting the stack.
  JsonValue v;
  EXPECT_FALSE(json_parse(std::string(100000, '['), v));
}

}  // namespace
