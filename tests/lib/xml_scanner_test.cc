/*
 * Checks the character stream and the XML scanner built on it, from single characters up to whole
 * documents. The stream reads from memory or a file; the scanner turns it into tags and texts, and
 * the element readers and skip_element work on the tag that next_tag read last. Most cases
 * therefore follow one order: attach a source, read a tag, call a reader, then look at the next
 * item to see how much was consumed. Two helpers supply the documents, one in memory and one in a
 * file. The last tests feed cut and mangled documents and check line numbers.
 */
#include "lib/xml_scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;

// A scanner over an in-memory document.
struct Doc {
  explicit Doc(std::string s) : text(std::move(s)), scanner(&stream) {
    stream.use_read_buffer(text.c_str());
  }
  // The next item as "<tag>" or "text", or "END" when next_tag reports none.
  std::string next() {
    // next_tag returns true at the end of the input and false when it has read an item, so success
    // is the false case in all these tests.
    if (scanner.next_tag()) return "END";
    return scanner.is_tag ? "<" + std::string(scanner.tag_buf) + ">" : scanner.tag_buf;
  }
  // The scanner holds the address of this object's stream, and a copied scanner could go on using
  // the stream of the object it came from.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  std::string rest() {
    std::string items;
    // A space follows each item, so an empty item still shows: an empty CDATA section gives " END"
    // and no item at all gives "END".
    for (std::string item = next(); item != "END"; item = next()) items += item + " ";
    return items + "END";
  }
  std::string text;
  // Declared before scanner, because members are built in this order and the scanner is given the
  // stream's address.
  MIO_STREAM stream;
  XML_SCANNER scanner;
};

// A file with exactly these bytes, opened for reading.
class FileDoc {
 public:
  explicit FileDoc(const std::string& bytes) {
    file_ = fopen(dir_.write("doc.xml", bytes).c_str(), "r");
    stream.use_file(file_);
  }
  // This body runs before dir_ is destroyed, so the file is closed while its directory object
  // still exists.
  ~FileDoc() {
    if (file_) fclose(file_);
  }
  FILE* file() { return file_; }
  MIO_STREAM stream;

 private:
  TempDir dir_;
  FILE* file_ = nullptr;
};

TEST(MioStream, MemoryReadEndsAtNulAndStaysThere) {
  const char text[] = "a\xE9";
  MIO_STREAM s;
  s.use_read_buffer(text);
  EXPECT_EQ('a', s.get_char());
  s.unget_char('a');
  EXPECT_EQ('a', s.get_char());
  EXPECT_EQ(0xE9, s.get_char());  // bytes above 127 are not negative
  EXPECT_EQ(-1, s.get_char());
  s.unget_char(-1);  // putting back the end does not move
  EXPECT_EQ(-1, s.get_char());
}

TEST(MioStream, UngetNeverMovesBeforeTheBuffer) {
  MIO_STREAM s;
  s.use_read_buffer("xy");
  // Nothing has been read yet, so there is no earlier position to go back to, and the next read
  // still returns the first character.
  s.unget_char('x');
  EXPECT_EQ('x', s.get_char());
}

TEST(MioStream, NoSourceReadsNothing) {
  MIO_STREAM s;
  char buf[8];
  EXPECT_EQ(-1, s.get_char());
  EXPECT_EQ(nullptr, s.read_line(buf, sizeof buf));
  EXPECT_EQ(-1, s.print("x"));
}

TEST(MioStream, MemoryReadLineCutsLongLinesAndDropsAnUnterminatedLast) {
  MIO_STREAM s;
  s.use_read_buffer("short\nmuch longer line\nlast");
  char buf[8];
  ASSERT_NE(nullptr, s.read_line(buf, sizeof buf));
  EXPECT_STREQ("short\n", buf);
  ASSERT_NE(nullptr, s.read_line(buf, sizeof buf));
  EXPECT_STREQ("much lo", buf);  // cut, but the whole line is consumed
  // Only "last" is left, and a memory line without a newline counts as no line.
  EXPECT_EQ(nullptr, s.read_line(buf, sizeof buf));
  EXPECT_EQ(nullptr, s.read_line(buf, 0));
}

TEST(MioStream, FileReadLineIsFgets) {
  FileDoc doc("one\ntwo");
  char buf[16];
  ASSERT_NE(nullptr, doc.stream.read_line(buf, sizeof buf));
  EXPECT_STREQ("one\n", buf);
  // A file differs from memory here: its last line is returned even without a newline.
  ASSERT_NE(nullptr, doc.stream.read_line(buf, sizeof buf));
  EXPECT_STREQ("two", buf);
  EXPECT_EQ(nullptr, doc.stream.read_line(buf, sizeof buf));
}

TEST(MioStream, PrintAppendsToMemoryAndCutsAtCapacity) {
  char buf[12];
  memset(buf, 'Z', sizeof buf);
  MIO_STREAM s;
  // The capacity 10 counts the NUL, so nine characters fit. The two spare bytes behind it keep
  // their 'Z' unless something writes too far.
  s.use_write_buffer(buf, 10);
  EXPECT_STREQ("", buf);
  EXPECT_EQ(4, s.print("<%s>", "ab"));
  EXPECT_EQ(9, s.print("%d-%s", 42, "second"));  // the formatter's full length
  // The first print used four of the nine characters, so only five of "42-second" still fit.
  EXPECT_STREQ("<ab>42-se", buf);
  EXPECT_EQ(3, s.print("%s", "end"));  // full: nothing more fits
  EXPECT_STREQ("<ab>42-se", buf);
  EXPECT_EQ('Z', buf[10]);  // never past the capacity
}

TEST(MioStream, PrintToFileWinsOverMemory) {
  TempDir dir;
  std::string path = dir.file("out.xml");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  char buf[16];
  MIO_STREAM s;
  // The memory buffer is set first and the file second, and both stay set when print runs. Setting
  // the buffer made it an empty string, so it is still empty at the end if all the output went to
  // the file.
  s.use_write_buffer(buf, sizeof buf);
  s.use_file(f);
  // The length is 6 for the start tag, 1 for the digit and 7 for the end tag.
  EXPECT_EQ(14, s.print("<port>%d</port>", 5));
  // Closing flushes the output, which must happen before the file is read back.
  fclose(f);
  EXPECT_EQ("<port>5</port>", dir.read("out.xml"));
  EXPECT_STREQ("", buf);
}

// Before the root, whitespace, comments and a single XML declaration are passed over; text or a
// DOCTYPE makes the read fail. The name must match in full and in case, so neither "vbox_jobs" nor
// "Vbox_job" is accepted.
TEST(XmlScanner, ReadStartTag) {
  struct Case {
    const char* doc;
    bool accepted;
  } cases[] = {
      {"<vbox_job>", true},
      {"  \n<vbox_job>\n", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<vbox_job>", true},
      {"<!-- one --><!-- two --><vbox_job>", true},
      {"<vbox_job attr=\"1\">", true},
      {"text<vbox_job>", false},
      {"<!DOCTYPE vbox_job><vbox_job>", false},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},  // only one skipped
      {"<?xml version=\"1.0\"?>text", false},
      {"<vbox_jobs>", false},
      {"<Vbox_job>", false},
      {"<vbox_job", false},  // truncated
      {"", false},
      {"<!-- never closed <vbox_job>", false},
  };
  for (const Case& c : cases) {
    Doc d(c.doc);
    // Whether the root is accepted or not, tag_buf must keep what it held, so callers cannot look
    // there for the root's name.
    strcpy(d.scanner.tag_buf, "untouched");
    EXPECT_EQ(c.accepted, d.scanner.read_start_tag("vbox_job")) << c.doc;
    EXPECT_STREQ("untouched", d.scanner.tag_buf) << c.doc;
  }
}

// Text and CDATA both lose whitespace at their ends, but entities stay as written at this level. A
// comment splits the text around it into two items, x and y. The tag with href="x/y" reads as
// "<a/>", the same as a self-closing one, since the '/' in the value joins the tag text.
TEST(XmlScanner, ItemsOfADocument) {
  struct Case {
    const char* doc;
    const char* items;
  } cases[] = {
      {"<a>\n  <b>12</b>\n</a>", "<a> <b> 12 </b> </a> END"},
      {"<suspend/><a x=\"1\"/><a href=\"x/y\">", "<suspend/> <a/> <a/> END"},
      {"<venue name=\"home\">", "<venue> END"},
      {"< a >", "<> END"},  // whitespace before the name: the name goes with the attributes
      {"<a>  two words \t\n</a>", "<a> two words </a> END"},
      {"<a>x<!-- c1 --><!----><!-- - -- --->y</a>", "<a> x y </a> END"},
      {"<![CDATA[ a <b> &amp; ]] ]]><x>", "a <b> &amp; ]] <x> END"},
      {"<![CDATA[]]>", " END"},
      {"<a>\xC3\xA9\xA0</a>", "<a> \xC3\xA9\xA0 </a> END"},  // high bytes are never whitespace
      // Input that ends inside an item gives no item.
      {"<a>trailing text", "<a> END"},
      {"<a", "END"},
      {"<!-- open", "END"},
      {"<![CDATA[ open ]]", "END"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.items, Doc(c.doc).rest()) << c.doc;
  }
}

TEST(XmlScanner, AttributeTextIsCapturedRawAndBounded) {
  Doc d("<venue  name=\"home\" \tkind='x/y'>");
  char attr[64];
  ASSERT_FALSE(d.scanner.next_tag(attr, sizeof attr));
  EXPECT_STREQ("venue/", d.scanner.tag_buf);  // every '/' goes to the tag text
  // The first whitespace after the name is not kept; later whitespace is.
  EXPECT_STREQ(" name=\"home\" \tkind='xy'", attr);

  Doc small("<venue name=\"home\"><next a=\"1\"><last b=\"2\">");
  // Five bytes hold four attribute characters and the NUL. The rest of the attributes is still
  // read and dropped, so the next call starts at the next tag.
  char tiny[5];
  ASSERT_FALSE(small.scanner.next_tag(tiny, sizeof tiny));
  EXPECT_STREQ("venue", small.scanner.tag_buf);
  EXPECT_STREQ("name", tiny);  // cut silently
  ASSERT_FALSE(small.scanner.next_tag(tiny, sizeof tiny));
  EXPECT_STREQ("next", small.scanner.tag_buf);
  EXPECT_STREQ("a=\"1", tiny);
  ASSERT_FALSE(small.scanner.next_tag());  // not asked for: not kept
  // The call that meets the end also clears the attribute buffer, so no text from an earlier tag
  // is left in it.
  EXPECT_TRUE(small.scanner.next_tag(tiny, sizeof tiny));
  EXPECT_STREQ("", tiny);
}

TEST(XmlScanner, LongItemsAreCutOrRefused) {
  // Two limits are at work. An item may have up to 4095 characters, and one character more makes
  // next_tag report the end. Of an accepted item only the first 246 characters reach tag_buf,
  // while the whole item is consumed, so "<next>" follows correctly. The lengths 4095 and 4096
  // test both sides of the first limit.
  std::string name300(300, 't');
  std::string name4095(4095, 'u');
  std::string name4096(4096, 'v');
  std::string text4095(4095, 'w');
  std::string text4096(4096, 'x');

  Doc cut("<" + name300 + "><next>");
  EXPECT_EQ("<" + name300.substr(0, 246) + ">", cut.next());
  EXPECT_EQ("<next>", cut.next());

  Doc longest_tag("<" + name4095 + "><next>");
  EXPECT_EQ("<" + name4095.substr(0, 246) + ">", longest_tag.next());
  EXPECT_EQ("<next>", longest_tag.next());

  EXPECT_EQ("END", Doc("<" + name4096 + "><next>").next());

  Doc longest_text(text4095 + "<next>");
  EXPECT_EQ(text4095.substr(0, 246), longest_text.next());
  EXPECT_EQ("<next>", longest_text.next());

  EXPECT_EQ("END", Doc(text4096 + "<next>").next());

  // CDATA content shares the item buffer less its 8-character opener; a
  // section too long never sees its end and runs to the end of input.
  std::string fits(4084, 'c');  // with "]]>", the 4087 characters stored
  Doc cdata("<![CDATA[" + fits + "]]><next>");
  EXPECT_EQ(fits.substr(0, 246), cdata.next());
  EXPECT_EQ("<next>", cdata.next());
  // One more 'c' makes 4088, so the closing "]]>" no longer fits and the section is not seen to
  // end.
  EXPECT_EQ("END", Doc("<![CDATA[" + fits + "c]]><next>").rest());
}

TEST(XmlScanner, OverflowLeavesIsTagAlone) {
  Doc d("<a>" + std::string(5000, 'x') + "<b>");
  ASSERT_EQ("<a>", d.next());
  // The refused item was a text, yet is_tag still says true from "<a>". Callers must look at the
  // result of next_tag before they use is_tag.
  EXPECT_TRUE(d.scanner.next_tag());
  EXPECT_TRUE(d.scanner.is_tag);
}

// A NUL byte ends a file's input wherever it stands, and every later read
// reports the end too: nothing after the NUL is ever scanned.
TEST(XmlScanner, NulByteInAFileEndsTheDocument) {
  struct Case {
    std::string doc;
    std::vector<std::string> items;  // what next_tag reads before the end
  } cases[] = {
      {"<a><b>1</b>\0<c>2</c></a>"s, {"a", "b", "1", "/b"}},
      {"<a><b>1\0 2</b><c>2</c></a>"s, {"a", "b"}},  // inside a value
      {"<a><b\0>1</b><c>2</c></a>"s, {"a"}},         // inside a tag
      {"<a><!-- \0 --><c>2</c></a>"s, {"a"}},        // inside a comment
      {"<a><![CDATA[x\0]]><c>2</c></a>"s, {"a"}},    // inside CDATA
  };
  for (const Case& c : cases) {
    // These cases need a file, because in memory a NUL is simply the end of the string.
    FileDoc doc(c.doc);
    XML_SCANNER scanner(&doc.stream);
    std::vector<std::string> items;
    // The loop does not stop at the first reported end. Ten calls are more than the longest list
    // needs, so an item found after the NUL would be added and break the comparison.
    for (int i = 0; i < 10; i++) {
      if (!scanner.next_tag()) items.push_back(scanner.tag_buf);
    }
    EXPECT_EQ(c.items, items) << testing::PrintToString(c.doc);
  }
}

// The job description's reader tries its fields one after the other and
// goes on after a value that does not read: a NUL in a value must still end
// the document, so that the file is refused.
TEST(XmlScanner, NulByteInAValueEndsTheDocumentForTheReaders) {
  FileDoc doc("<vbox_job><job_duration>36\0 00</job_duration></vbox_job>"s);
  XML_SCANNER scanner(&doc.stream);
  ASSERT_TRUE(scanner.read_start_tag("vbox_job"));
  ASSERT_FALSE(scanner.next_tag());
  double duration = 1;
  EXPECT_FALSE(scanner.element_double("job_duration", duration));
  // The digits before the NUL do not count as a value: nothing is stored, not even 36.
  EXPECT_EQ(1, duration);
  EXPECT_TRUE(scanner.next_tag());
  char line[64];
  // The end belongs to the stream as well as to the scanner, so reading a line directly does not
  // get past the NUL either.
  EXPECT_EQ(nullptr, doc.stream.read_line(line, sizeof line));
}

TEST(XmlScanner, FileDocumentWithDeclaration) {
  FileDoc doc("<?xml version=\"1.0\"?>\n<!-- job -->\n<vbox_job>\n  <os_name>Linux26</os_name>\n");
  XML_SCANNER scanner(&doc.stream);
  ASSERT_TRUE(scanner.read_start_tag("vbox_job"));
  ASSERT_FALSE(scanner.next_tag());
  char value[32];
  EXPECT_TRUE(scanner.element_text("os_name", value, sizeof value));
  EXPECT_STREQ("Linux26", value);
  // The document has no root end tag. After the value only whitespace is left, and that gives no
  // item.
  EXPECT_TRUE(scanner.next_tag());
}

// ---- typed element readers ----

// Reads the first tag of doc, then the element through read(scanner); the
// text of the next item after it tells what was consumed.
template <typename T, typename Read>
void check_reader(const char* doc, bool ok, T expected, Read read) {
  // The added "<after>" shows whether a successful reader stopped exactly behind the element's end
  // tag.
  Doc d(std::string(doc) + "<after>");
  ASSERT_FALSE(d.scanner.next_tag()) << doc;
  // None of the tables expects 77, so it marks a value that was not stored.
  T value = T(77);
  EXPECT_EQ(ok, read(d.scanner, value)) << doc;
  EXPECT_EQ(ok ? expected : T(77), value) << doc;  // untouched on failure
  // The position is checked only after success. What a failed read has consumed is left open here,
  // so callers should not count on it.
  if (ok) {
    EXPECT_EQ("<after>", d.next()) << doc;
  }
}

// Stricter than line_int: the number must fill the whole element, so "12abc" fails here, while
// blanks around it are allowed. An empty element gives 0. "09" fails because the leading 0 means
// octal, which has no digit 9. A comment inside the value splits it into two items, which also
// fails.
TEST(XmlScannerElement, Int) {
  struct Case {
    const char* doc;
    bool ok;
    int value;
  } cases[] = {
      {"<n>42</n>", true, 42},
      {"<n> -17 </n>", true, -17},
      {"<n>010</n>", true, 8},  // C syntax: octal
      {"<n>0x10</n>", true, 16},
      {"<n>+2147483647</n>", true, 2147483647},
      {"<n>-2147483648</n>", true, -2147483647 - 1},
      {"<n></n>", true, 0},
      {"<n>4294967296</n>", false, 0},
      {"<n>2147483648</n>", false, 0},
      {"<n>99999999999999999999</n>", false, 0},
      {"<n>12abc</n>", false, 0},
      {"<n>1.5</n>", false, 0},
      {"<n>09</n>", false, 0},
      {"<n>1<!-- x -->2</n>", false, 0},
      {"<n><![CDATA[7]]></n>", true, 7},
      {"<n>1</m>", false, 0},
      {"<n>1<n>", false, 0},
      {"<n><x/></n>", false, 0},
      {"<n/>", false, 0},
      {"<m>1</m>", false, 0},
      {"<n>1", false, 0},
  };
  for (const Case& c : cases) {
    check_reader<int>(c.doc, c.ok, c.value,
                      [](XML_SCANNER& x, int& v) { return x.element_int("n", v); });
  }
}

// As with integers, an empty element reads as 0 but a self-closing one fails. A unit after the
// number, a value too large for a double and a wrong end tag are refused as well.
TEST(XmlScannerElement, Double) {
  struct Case {
    const char* doc;
    bool ok;
    double value;
  } cases[] = {
      {"<job_duration>3600.5</job_duration>", true, 3600.5},
      {"<job_duration> 1e3 </job_duration>", true, 1000},
      {"<job_duration></job_duration>", true, 0},
      {"<job_duration>3600.5s</job_duration>", false, 0},
      {"<job_duration>1e999</job_duration>", false, 0},
      {"<job_duration/>", false, 0},
      {"<job_duration>5</job_duration2>", false, 0},
  };
  for (const Case& c : cases) {
    check_reader<double>(c.doc, c.ok, c.value, [](XML_SCANNER& x, double& v) {
      return x.element_double("job_duration", v);
    });
  }
}

// The first row is the largest 64-bit value, 2^64 - 1, and the row with one more must fail.
// 4294967296 is 2^32, which would not fit if the value passed through 32 bits.
TEST(XmlScannerElement, UnsignedLongLong) {
  struct Case {
    const char* doc;
    bool ok;
    unsigned long long value;
  } cases[] = {
      {"<m>18446744073709551615</m>", true, 18446744073709551615ULL},
      {"<m>0x1A</m>", true, 26},
      {"<m>4294967296</m>", true, 4294967296ULL},
      {"<m></m>", true, 0},
      {"<m>18446744073709551616</m>", false, 0},
      {"<m>12 MB</m>", false, 0},
      {"<m/>", false, 0},
  };
  for (const Case& c : cases) {
    check_reader<unsigned long long>(
        c.doc, c.ok, c.value,
        [](XML_SCANNER& x, unsigned long long& v) { return x.element_ulonglong("m", v); });
  }
}

// A self-closing tag means true, and so does a number other than zero. Unlike the number readers,
// an empty element fails here, and words such as "true" are not understood.
TEST(XmlScannerElement, Bool) {
  struct Case {
    const char* doc;
    bool ok;
    bool value;
  } cases[] = {
      {"<enable_network/>", true, true},
      {"<enable_network>1</enable_network>", true, true},
      {"<enable_network>0</enable_network>", true, false},
      {"<enable_network>0x0</enable_network>", true, false},
      {"<enable_network>-3</enable_network>", true, true},
      {"<enable_network>99999999999999999999</enable_network>", true, true},  // no range test
      {"<enable_network></enable_network>", false, false},
      {"<enable_network>yes</enable_network>", false, false},
      {"<enable_network>true</enable_network>", false, false},
      {"<enable_network>1</other>", false, false},
      {"<enable_network_x/>", false, false},
  };
  for (const Case& c : cases) {
    for (bool old : {false, true}) {  // untouched on failure, whatever it held
      Doc d(std::string(c.doc) + "<after>");
      ASSERT_FALSE(d.scanner.next_tag());
      bool value = old;
      EXPECT_EQ(c.ok, d.scanner.element_bool("enable_network", value)) << c.doc;
      EXPECT_EQ(c.ok ? c.value : old, value) << c.doc;
    }
  }
}

// Callers try one reader after another on the same tag. That works only because a reader whose
// name does not match leaves the scanner and the output as they were.
TEST(XmlScannerElement, AnotherTagConsumesNothing) {
  Doc d("<memory_size_mb>2048</memory_size_mb><after>");
  ASSERT_FALSE(d.scanner.next_tag());
  int i = 5;
  double x = 5;
  bool b = false;
  unsigned long long u = 5;
  char text[16] = "keep";
  std::string s = "keep";
  EXPECT_FALSE(d.scanner.element_int("os_name", i));
  EXPECT_FALSE(d.scanner.element_double("os_name", x));
  EXPECT_FALSE(d.scanner.element_bool("os_name", b));
  EXPECT_FALSE(d.scanner.element_ulonglong("os_name", u));
  EXPECT_FALSE(d.scanner.element_text("os_name", text, sizeof text));
  EXPECT_FALSE(d.scanner.element_string("os_name", s));
  EXPECT_FALSE(d.scanner.element_text("memory_size", text, sizeof text));  // prefix is no match
  EXPECT_EQ(5, i);
  EXPECT_STREQ("keep", text);
  EXPECT_EQ("keep", s);
  // After seven refused attempts the same tag can still be read, value included.
  EXPECT_TRUE(d.scanner.element_int("memory_size_mb", i));
  EXPECT_EQ(2048, i);
  EXPECT_EQ("<after>", d.next());
}

// Entities are decoded in plain text but not in CDATA, while blanks at the ends are removed from
// both. A self-closing or empty element gives an empty text, and a child element makes the read
// fail.
TEST(XmlScannerElement, Text) {
  struct Case {
    const char* doc;
    bool ok;
    const char* value;
  } cases[] = {
      {"<os_name>  2048 </os_name>", true, "2048"},
      {"<os_name/>", true, ""},
      {"<os_name></os_name>", true, ""},
      {"<os_name>a &amp; b &lt;c&gt;</os_name>", true, "a & b <c>"},
      {"<os_name><![CDATA[a &amp; b]]></os_name>", true, "a &amp; b"},
      {"<os_name><![CDATA[  padded  ]]></os_name>", true, "padded"},
      {"<os_name>a<b/>c</os_name>", false, nullptr},
      {"<os_name><b>x</b></os_name>", false, nullptr},
      {"<os_name>x</os_nam>", false, nullptr},
      {"<os_name>x", false, nullptr},
      {"<os_names/>", false, nullptr},
  };
  for (const Case& c : cases) {
    Doc d(std::string(c.doc) + "<after>");
    ASSERT_FALSE(d.scanner.next_tag());
    char buf[32] = "old";
    EXPECT_EQ(c.ok, d.scanner.element_text("os_name", buf, sizeof buf)) << c.doc;
    // After a failure the contents of the char buffer are not checked, as they may have changed.
    // The string form below promises more: its old value must survive.
    if (c.ok) {
      EXPECT_STREQ(c.value, buf) << c.doc;
      EXPECT_EQ("<after>", d.next()) << c.doc;
    }

    Doc ds(std::string(c.doc) + "<after>");
    ASSERT_FALSE(ds.scanner.next_tag());
    std::string s = "old";
    EXPECT_EQ(c.ok, ds.scanner.element_string("os_name", s)) << c.doc;
    EXPECT_EQ(c.ok ? c.value : "old", s) << c.doc;
  }
}

TEST(XmlScannerElement, TextLongerThanTheBufferFailsButStaysTerminated) {
  Doc d("<os_name>abcdefghij</os_name><after>");
  ASSERT_FALSE(d.scanner.next_tag());
  char buf[12];
  memset(buf, 'Z', sizeof buf);
  EXPECT_FALSE(d.scanner.element_text("os_name", buf, 6));
  // Finding a NUL among the first six bytes is all that is asked of the buffer after a failure.
  // The byte behind them must still be 'Z'.
  EXPECT_LT(strnlen(buf, 6), 6u);
  EXPECT_EQ('Z', buf[6]);

  // Exactly len-1 characters fit.
  Doc fits("<os_name>abcde</os_name>");
  ASSERT_FALSE(fits.scanner.next_tag());
  EXPECT_TRUE(fits.scanner.element_text("os_name", buf, 6));
  EXPECT_STREQ("abcde", buf);

  Doc one("<os_name>a</os_name>");
  ASSERT_FALSE(one.scanner.next_tag());
  // A buffer of one byte has room only for the NUL, so even a single character is too long.
  EXPECT_FALSE(one.scanner.element_text("os_name", buf, 1));
}

TEST(XmlScannerElement, StringTakesValuesBeyondTheTagBuffer) {
  std::string big(100000, 'q');
  Doc d("<command_line>" + big + "</command_line><after>");
  ASSERT_FALSE(d.scanner.next_tag());
  std::string s;
  EXPECT_TRUE(d.scanner.element_string("command_line", s));
  EXPECT_EQ(big, s);
  EXPECT_EQ("<after>", d.next());

  // The string form has an upper limit as well: 100000 characters pass and 262144 are refused,
  // with the old string kept.
  Doc too_big("<command_line>" + std::string(262144, 'q') + "</command_line>");
  ASSERT_FALSE(too_big.scanner.next_tag());
  s = "old";
  EXPECT_FALSE(too_big.scanner.element_string("command_line", s));
  EXPECT_EQ("old", s);
}

// ---- skip_element ----

TEST(XmlScannerSkip, ConsumesTheWholeElement) {
  // Skipping follows the nesting by name. In "<x><y></x></y></x>" the first "</x>" stands inside y
  // and is ignored, "</y>" closes y, and only the last "</x>" ends the skip. Tags inside comments
  // or CDATA do not count.
  struct Case {
    const char* doc;  // the start tag is read first, then skipped
    const char* rest;
  } cases[] = {
      {"<extra><a>1</a><b/><c><d>2</d></c></extra><next>3</next>", "<next> 3 </next> END"},
      {"<x><x><x/></x>text</x><next>", "<next> END"},  // same name nested
      {"<x><y></x></y></x><next>", "<next> END"},      // other end tags inside are ignored
      {"<extra><!-- </extra> --><![CDATA[</extra>]]></extra><next>", "<next> END"},
      {"<extra attr=\"v\"><a k=\"1\"></a></extra ><next>", "<next> END"},
      {"<done/><next>", "<next> END"},  // self-closing: nothing to skip
      {"</done><next>", "<next> END"},  // an end tag: nothing to skip
      {"<extra><a>1</a>", "END"},       // input ends first
      {"<extra>\0</extra><next>", "END"},
  };
  for (const Case& c : cases) {
    Doc d(c.doc);
    ASSERT_FALSE(d.scanner.next_tag()) << c.doc;
    std::string start = d.scanner.tag_buf;
    // The name passed in is the scanner's own buffer, which reading the nested items could
    // overwrite. The skip must still find the right end tag, and the buffer must hold the start
    // tag again afterwards.
    d.scanner.skip_element(d.scanner.tag_buf, false, "test");
    EXPECT_EQ(start, d.scanner.tag_buf) << c.doc;
    EXPECT_EQ(c.rest, d.rest()) << c.doc;
  }
}

TEST(XmlScannerSkip, AnOverlongNestedTagIsAbandoned) {
  // The name of 300 characters does not fit in tag_buf. If the skip waited for its end tag,
  // "</extra>" would be ignored as foreign and the rest of the document lost.
  Doc d("<extra><" + std::string(300, 'l') + "></extra><next>");
  ASSERT_FALSE(d.scanner.next_tag());
  d.scanner.skip_element("extra", false, "test");
  EXPECT_EQ("<next> END", d.rest());
}

TEST(XmlScannerSkip, DeepNestingDoesNotExhaustTheStack) {
  // Skipping with one nested call for each level would need about 200000 stack frames, so depth in
  // the input must not turn into depth on the call stack.
  const int depth = 200000;
  std::string doc;
  for (int i = 0; i < depth; i++) doc += "<a>";
  for (int i = 0; i < depth; i++) doc += "</a>";
  Doc d(doc + "<next>");
  ASSERT_FALSE(d.scanner.next_tag());
  d.scanner.skip_element("a", false, "test");
  EXPECT_EQ("<next> END", d.rest());
}

TEST(XmlScannerSkip, VerboseNamesTheTagAndTheCaller) {
  Doc d("<mystery><x/></mystery><next>");
  ASSERT_FALSE(d.scanner.next_tag());
  // Capturing has to start before the skip. The comparison is exact, so the nested "<x/>" must not
  // cause a message of its own.
  testing::internal::CaptureStderr();
  d.scanner.skip_element(d.scanner.tag_buf, true, "GLOBAL_PREFS::parse_day");
  EXPECT_EQ("Unrecognized XML tag '<mystery>' in GLOBAL_PREFS::parse_day; skipping\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("<next> END", d.rest());
}

// ---- bad input ----

// Reads a document the way the job-description and init-data readers do;
// true when the root's end tag was reached.
bool read_like_a_caller(MIO_STREAM* stream) {
  XML_SCANNER x(stream);
  if (!x.read_start_tag("vbox_job")) return false;
  // The buffers are small on purpose of testing: longer attributes are cut and longer texts
  // refused, so mangled input reaches those paths too.
  char attr[16];
  char text[8];
  int i;
  double d;
  bool b;
  unsigned long long u;
  std::string s;
  while (!x.next_tag(attr, sizeof attr)) {
    // Text between elements is passed over, since the readers below work on tags.
    if (!x.is_tag) continue;
    if (x.tag_is("/vbox_job")) return true;
    // The first reader that succeeds ends the chain. The others can be tried in turn because a
    // wrong name consumes nothing, and a tag that none of them accepts goes to skip_element.
    if (x.element_int("n", i) || x.element_double("d", d) || x.element_bool("b", b) ||
        x.element_ulonglong("u", u) || x.element_text("t", text, sizeof text) ||
        x.element_string("s", s)) {
      continue;
    }
    x.skip_element(x.tag_buf, false, "test");
  }
  return false;
}

// The venue element has no end tag. The '/' in its attribute turns the tag text into "venue/",
// which skip_element takes for self-closing, so reading goes on instead of running to the end in
// search of "</venue>".
const char kRichDoc[] =
    "<?xml version=\"1.0\"?>\n<!-- c -->\n<vbox_job>\n <n>0x1f</n><d>2.5</d><b/><b>1</b>"
    "<u>7</u><t> a &amp;lt; </t><t/><s><![CDATA[x]]></s><venue name=\"a/b\">"
    "<extra><x><y/></x><!-- </extra> --></extra>text<n>1<!-- -->2</n></vbox_job>\n";

TEST(XmlScannerBadInput, EveryTruncationIsIncompleteUntilTheRootEnds) {
  std::string doc = kRichDoc;
  // The offset just behind the root's end tag. The newline after it is not needed for the document
  // to count as complete.
  size_t root_end = doc.find("</vbox_job>") + strlen("</vbox_job>");
  // Runs from the empty document to the whole one, both included, so the cut falls once at each
  // position inside tags, entities, comments and CDATA.
  for (size_t n = 0; n <= doc.size(); n++) {
    std::string prefix = doc.substr(0, n);
    MIO_STREAM stream;
    stream.use_read_buffer(prefix.c_str());
    EXPECT_EQ(n >= root_end, read_like_a_caller(&stream)) << prefix;
  }
}

TEST(XmlScannerBadInput, MangledDocumentsNeverReadOutOfBounds) {
  // Fixed seed: the same mangled documents every run. Run under the address
  // sanitizer, this catches any read or write past a buffer.
  unsigned seed = 12345;
  auto next_random = [&seed] {
    // Unsigned arithmetic wraps around on overflow by definition, so the sequence is the same
    // wherever unsigned has 32 bits. The result lies between 0 and 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  // Characters with a meaning in XML are used for about three changes in four, as they upset the
  // structure more often than random bytes do.
  const char specials[] = "<>/!-[]&;#\" \t";
  for (int round = 0; round < 3000; round++) {
    std::string doc = kRichDoc;
    int changes = 1 + static_cast<int>(next_random() % 8);
    for (int k = 0; k < changes; k++) {
      // Taken from the current size, which grows with each insertion, so the position is valid for
      // both inserting and replacing.
      size_t at = next_random() % doc.size();
      char c = next_random() % 4 == 0 ? static_cast<char>(next_random() % 256)
                                      : specials[next_random() % (sizeof specials - 1)];
      if (next_random() % 3 == 0) {
        doc.insert(at, 1, c);
      } else {
        doc[at] = c;
      }
    }
    // Wraps the string's own memory as a file of exactly doc.size() bytes, so the string must not
    // change or go away before fclose. Changes never shorten the document, so the size is not
    // zero.
    FILE* f = fmemopen(&doc[0], doc.size(), "r");
    ASSERT_NE(nullptr, f);
    MIO_STREAM stream;
    stream.use_file(f);
    // The result is ignored, because a mangled document may or may not still reach its root's end
    // tag. What counts is that the call returns.
    read_like_a_caller(&stream);
    fclose(f);
  }
}

// Messages about a job file name the line an item begins on, however the
// lines before it were spent: in comments, text, CDATA or a tag's attributes.
TEST(XmlScannerLines, ItemLineIsWhereTheItemBegins) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"  // 1
      "<!-- a comment\n"           // 2
      "  over two lines -->\n"     // 3
      "<a>\n"                      // 4
      "  some text\n"              // 5
      "  and more\n"               // 6
      "</a><b/>\n"                 // 7
      "\n"                         // 8
      "<![CDATA[x\n"               // 9
      "y]]>\n"                     // 10
      "<c\n"                       // 11
      "  x=\"1\">";                // 12
  const std::pair<std::string, int> expected[] = {
      {"<?xml>", 1}, {"<a>", 4},  {"some text\n  and more", 5}, {"</a>", 7}, {"<b/>", 7},
      {"x\ny", 9},   {"<c>", 11},
  };
  // One check serves both kinds of source, so memory and file must count lines alike. It returns
  // nothing, as ASSERT_FALSE requires of the function it leaves early.
  auto check = [&](MIO_STREAM& stream, const char* source) {
    XML_SCANNER scanner(&stream);
    for (const auto& item : expected) {
      ASSERT_FALSE(scanner.next_tag()) << source << ": " << item.first;
      std::string got = scanner.is_tag ? "<" + std::string(scanner.tag_buf) + ">" : scanner.tag_buf;
      EXPECT_EQ(item.first, got) << source;
      EXPECT_EQ(item.second, scanner.item_line) << source << ": " << item.first;
    }
    EXPECT_TRUE(scanner.next_tag()) << source;
    // Eleven newlines have been read, and counting starts at 1. The last tag ends without a
    // newline, so the count stays at 12.
    EXPECT_EQ(12, stream.line) << source;
  };
  Doc memory(doc);
  check(memory.stream, "memory");
  FileDoc file(doc);
  check(file.stream, "file");
}

}  // namespace
