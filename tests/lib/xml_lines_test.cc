/*
 * Checks the readers that pull one value out of a line of XML, the in-place entity decoder, and
 * the copying of a whole element from an open file. The line readers run over tables, and their
 * output starts with a known old value so that a failed read can be seen to leave it alone. The
 * element copies use a fixture that writes a real file and owns the open handle. The last test
 * lets a scanner and the copy function take turns on one file, which works only if neither reads
 * further than it has to.
 */
#include "lib/xml_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/xml_scanner.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LineReaders, Int) {
  struct Case {
    const char* line;
    bool ok;
    int value;
  } cases[] = {
      {"<status>-161</status>", true, -161},
      {"<heartbeat/><status> 0x1f</status>", true, 31},
      {"<status>010</status>", true, 8},
      {"<status>7", true, 7},  // the end tag is not looked at
      {"<status>12abc</status>", true, 12},
      {"<status>1</status><status>2</status>", true, 1},  // the first one counts
      {"<status>2147483648</status>", false, 0},
      {"<status>-99999999999999999999</status>", false, 0},
      {"<stat>1</stat>", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a value still at 99 after a failed read proves that nothing was
    // stored.
    int value = 99;
    EXPECT_EQ(c.ok, line_int(c.line, "<status>", value)) << c.line;
    EXPECT_EQ(c.ok ? c.value : 99, value) << c.line;
  }
}

TEST(LineReaders, Double) {
  struct Case {
    const char* line;
    bool ok;
    double value;
  } cases[] = {
      {"<heartbeat/><wss>2.5e8</wss>", true, 2.5e8},
      {"<wss>-1.5</wss>", true, -1.5},
      {"<wss>inf</wss>", false, 0},
      {"<wss>nan</wss>", false, 0},
      {"<wss>1e999</wss>", false, 0},
      {"<heartbeat/>", false, 0},
  };
  for (const Case& c : cases) {
    double value = 99;
    EXPECT_EQ(c.ok, line_double(c.line, "<wss>", value)) << c.line;
    EXPECT_EQ(c.ok ? c.value : 99, value) << c.line;
  }
}

TEST(LineReaders, Bool) {
  struct Case {
    const char* line;
    bool ok;
    bool value;
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"<quit/><suspend_network />", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>0x10</suspend_network>", true, true},
      {"<suspend_network>99999999999999999999</suspend_network>", false, false},
      {"<suspend_network  />", false, false},
      {"<suspend_networks/> suspend_network", false, false},
      {"<heartbeat/>", false, false},
  };
  for (const Case& c : cases) {
    // A bool has no spare value to serve as a marker, so each row runs with both old values. With
    // false alone, a failed read that stored false would go unnoticed.
    for (bool old : {false, true}) {
      bool value = old;
      EXPECT_EQ(c.ok, line_bool(c.line, "suspend_network", value)) << c.line;
      EXPECT_EQ(c.ok ? c.value : old, value) << c.line;
    }
  }
}

TEST(LineReaders, Text) {
  struct Case {
    const char* line;
    const char* tag;
    bool ok;
    const char* value;
  } cases[] = {
      {"<http_server_name> proxy &amp; co </http_server_name>", "<http_server_name>", true,
       "proxy & co"},
      {"<soft_link>../../projects/x/file</soft_link>\n", "<soft_link>", true,
       "../../projects/x/file"},
      {"<a></a>", "<a>", true, ""},
      {"<a>no end", "<a>", false, nullptr},
      {"<b>1</b>", "<a>", false, nullptr},
      // A tag text without '>' takes the value after the next '>'.
      {"<a x=\"1\">v</a>", "<a", true, "v"},
      {"<a", "<a", false, nullptr},
  };
  for (const Case& c : cases) {
    char buf[64] = "old";
    EXPECT_EQ(c.ok, line_text(c.line, c.tag, buf, sizeof buf)) << c.line;
    EXPECT_STREQ(c.ok ? c.value : "old", buf) << c.line;
    std::string s = "old";
    EXPECT_EQ(c.ok, line_string(c.line, c.tag, s)) << c.line;
    EXPECT_EQ(c.ok ? c.value : "old", s) << c.line;
  }
}

TEST(LineReaders, TextIsCutBeforeStripping) {
  char buf[12];
  memset(buf, 'Z', sizeof buf);
  // Size 8 keeps "  abcde", and stripping the two leading blanks leaves five characters. Stripping
  // first would have given "abcdefg".
  ASSERT_TRUE(line_text("<a>  abcdefghij</a>", "<a>", buf, 8));
  EXPECT_STREQ("abcde", buf);  // 7 characters kept, then stripped
  EXPECT_EQ('Z', buf[8]);
  // With size 0 there is no room even for the NUL, so the read fails although the tag is there.
  EXPECT_FALSE(line_text("<a>x</a>", "<a>", buf, 0));

  std::string value(2000, 'v');
  std::string s;
  ASSERT_TRUE(line_string(("<a>" + value + "</a>").c_str(), "<a>", s));
  // The string form has a limit too: of 2000 characters the first 1023 are kept, and the read
  // still counts as a success.
  EXPECT_EQ(value.substr(0, 1023), s);
}

TEST(LineReaders, Attr) {
  struct Case {
    const char* attrs;
    const char* value;
  } cases[] = {
      {"name=\"home\"", "home"},
      {" id=\"3\" name=\"at work\"", "at work"},
      {"name=\"\"", ""},
      {"name=home", ""},
      {"name=\"unterminated", ""},
      {"other=\"x\"", ""},
      {"name=\"abcdefghij\"", "abcdefg"},  // cut to the buffer
  };
  for (const Case& c : cases) {
    // The buffer starts as "old" because a missing or malformed attribute must clear it, unlike
    // the other line readers, which leave the old value in place. Eight bytes hold seven
    // characters and the NUL, hence "abcdefg" in the last row.
    char buf[8] = "old";
    line_attr(c.attrs, "name", buf, sizeof buf);
    EXPECT_STREQ(c.value, buf) << c.attrs;
  }
}

TEST(XmlUnescape, Entities) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &lt;b&gt; &#65; &amp;amp; &x", "a <b> A &amp; &x"},
      {"&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
      {"&quo; &quotX &lt &", "&quo; &quotX &lt &"},
      {"&#321;", "A"},               // low 8 bits of 321
      {"&#65", "A"},                 // no ';' anywhere: up to the end of the digits
      {"&#66xyz", "Bxyz"},           // no ';' anywhere: up to the end of the digits
      {"&#67 and; more", "C more"},  // up to the next ';' in the text
      {"&#;x &#x41;", "&#;x &#x41;"},
      {"&#99999999999999999999999999999999;", "\xFF"},  // no overflow, low 8 bits
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Decoding happens in the caller's own memory, so each row is first copied into a writable
    // string. The string keeps its old size afterwards, which is why the comparison goes through
    // c_str() and stops at the new NUL.
    std::string buf = c.in;
    xml_unescape(&buf[0]);
    EXPECT_STREQ(c.out, buf.c_str()) << c.in;
  }
}

// Gives each test a directory and at most one open file, which TearDown closes. A test that closes
// the file itself must set file_ back to null, or it would be closed twice.
class CopyElementLines : public testing::Test {
 protected:
  // Replaces file_ without closing what it held, so a test that opens several files closes each
  // one before the next call.
  FILE* open(const std::string& content) {
    file_ = fopen(dir_.write("init_data.xml", content).c_str(), "r");
    return file_;
  }
  void TearDown() override {
    if (file_) fclose(file_);
  }
  TempDir dir_;
  FILE* file_ = nullptr;
};

TEST_F(CopyElementLines, CopiesUpToTheEndTag) {
  FILE* f = open("<a>1</a>\n</project_preferences>\n<after/>\n");
  char* text = nullptr;
  // The start tag is not in the file: the function puts it in front itself, as the caller is
  // expected to have read it already. The text is handed over to the caller, who releases it with
  // free.
  ASSERT_EQ(0, copy_element_lines(f, "project_preferences", text));
  EXPECT_STREQ("<project_preferences>\n<a>1</a>\n</project_preferences>\n", text);
  free(text);
  char rest[64];
  // The copy must consume the end tag's line and nothing after it, so the next fgets returns the
  // following line whole.
  ASSERT_NE(nullptr, fgets(rest, sizeof rest, f));
  EXPECT_STREQ("<after/>\n", rest);
}

TEST_F(CopyElementLines, LongLinesArriveWholeAndTheEndTagLineIsReplaced) {
  // The line is 6 + 600 + 8 = 614 characters long. In the last line both the "<b/>" before the end
  // tag and the text after it are dropped.
  std::string long_line = "<text>" + std::string(600, 'L') + "</text>\n";
  FILE* f = open(long_line + "  <b/> </project_preferences> trailing\n");
  char* text = nullptr;
  ASSERT_EQ(0, copy_element_lines(f, "project_preferences", text));
  EXPECT_EQ("<project_preferences>\n" + long_line + "</project_preferences>\n", std::string(text));
  free(text);
}

// However long the line and wherever the end tag stands on it, it is found.
TEST_F(CopyElementLines, FindsTheEndTagWhereverItFalls) {
  // The end tag is 22 characters long. Moving it one column at a time over 601 positions means
  // that a reader taking lines in fixed pieces would have the tag split across two pieces at some
  // of them.
  for (size_t indent = 200; indent <= 800; indent++) {
    FILE* f = open("<a>1</a>\n" + std::string(indent, ' ') + "</project_preferences>\n<after/>\n");
    char* text = nullptr;
    ASSERT_EQ(0, copy_element_lines(f, "project_preferences", text)) << indent;
    EXPECT_STREQ("<project_preferences>\n<a>1</a>\n</project_preferences>\n", text) << indent;
    free(text);
    char rest[64];
    ASSERT_NE(nullptr, fgets(rest, sizeof rest, f));
    EXPECT_STREQ("<after/>\n", rest);
    fclose(f);
    file_ = nullptr;
  }
}

// A NUL byte ends the input, as it does for the scanner, so the document it
// stands in can never be complete.
TEST_F(CopyElementLines, NulByteEndsTheInput) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL, which a plain literal turned into a string would
  // lose. In the second document the end tag is complete, but the NUL comes before its line ends,
  // and that is refused as well.
  for (const std::string& content : {"<a>1\0</a>\n</project_preferences>\n"s,
                                     "<a>1</a>\n</project_preferences>\0\n</app_init_data>\n"s}) {
    FILE* f = open(content);
    char* text = nullptr;
    EXPECT_EQ(ERR_XML_PARSE, copy_element_lines(f, "project_preferences", text));
    EXPECT_EQ(nullptr, text);
    fclose(f);
    file_ = nullptr;
  }
}

TEST_F(CopyElementLines, MissingEndTagIsASyntaxError) {
  FILE* f = open("<a>1</a>\n<project_preferences>\n");
  char sentinel = 0;
  // Pointing at a local variable shows that a failed call does not even store null. Such a pointer
  // must not be passed to free.
  char* text = &sentinel;
  EXPECT_EQ(ERR_XML_PARSE, copy_element_lines(f, "project_preferences", text));
  EXPECT_EQ(&sentinel, text);
}

// The init-data reader finds the element with the scanner and copies it from
// the same file: the copy starts right after the start tag.
TEST_F(CopyElementLines, ContinuesWhereTheScannerStopped) {
  FILE* f = open(
      "<app_init_data>\n<project_preferences>\n<max_jobs>2</max_jobs>\n"
      "</project_preferences>\n<slot>3</slot>\n</app_init_data>\n");
  MIO_STREAM stream;
  // The scanner's stream and the copy function share the file position of f, so the scanner may
  // not read past the '>' of the tag it returns.
  stream.use_file(f);
  XML_SCANNER scanner(&stream);
  ASSERT_TRUE(scanner.read_start_tag("app_init_data"));
  // False means that an item was read; true would mean the end of the input.
  ASSERT_FALSE(scanner.next_tag());
  ASSERT_TRUE(scanner.tag_is("project_preferences"));
  char* text = nullptr;
  ASSERT_EQ(0, copy_element_lines(f, "project_preferences", text));
  // The empty second line is the newline that followed the start tag in the file, since copying
  // begins directly after the '>'.
  EXPECT_STREQ("<project_preferences>\n\n<max_jobs>2</max_jobs>\n</project_preferences>\n", text);
  free(text);
  // Scanning resumes after the end tag's line without any reset, and finds the slot element.
  ASSERT_FALSE(scanner.next_tag());
  int slot = 0;
  EXPECT_TRUE(scanner.element_int("slot", slot));
  EXPECT_EQ(3, slot);
}

}  // namespace
