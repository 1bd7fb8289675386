// The character stream and the small pull XML scanner that read every XML file
// of the system (vbox_job.xml, init_data.xml and the records inside it); the
// stream's print also writes the small XML files the driver produces.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// A stream over an open FILE* or a memory buffer. It owns nothing: the caller
// opens and closes the file and keeps the buffers alive. When `file` is set it
// wins over the memory buffers, for reading and for printing.
struct MIO_STREAM {
  char* write_buf = nullptr;         // print appends here (always terminated)
  int write_len = 0;                 // capacity of write_buf in bytes
  const char* read_pos = nullptr;    // next byte of a NUL-terminated text
  const char* read_start = nullptr;  // first byte of that text (unget stops here)
  FILE* file = nullptr;
  // The line of get_char's next character: 1 and the newlines it returned,
  // less those put back (read_line does not count).
  int line = 1;
  // The file's input has ended (its end or a NUL byte was read): every later
  // read gets the end, so nothing after a NUL is ever scanned.
  bool file_ended = false;

  void use_file(FILE* f);
  // Reading starts at the first byte of the NUL-terminated text.
  void use_read_buffer(const char* text);
  // Print appends to buf, which holds at most len bytes with the terminator;
  // its first byte is set to NUL.
  void use_write_buffer(char* buf, int len);

  // The next character as 0..255, or -1 at the end. The input ends at the
  // first NUL byte, of a file as of a memory buffer, and stays ended.
  int get_char();
  // Puts back the character just read; -1 is ignored.
  void unget_char(int c);
  // One line, as fgets(): the buffer, or null at the end. On a memory buffer
  // a last line without a newline is never delivered, and a line longer than
  // the buffer is cut but consumed whole.
  char* read_line(char* buf, int len);
  // printf to the file, or appended to the memory buffer and cut at its
  // capacity. Returns what the formatter returns (-1 with neither).
  int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Pull scanner: hands out one item at a time (a tag without its angle
// brackets, or a run of text) and reads element values for callers that know
// their fields. Comments are skipped, a CDATA section comes back as text. No
// operation reports an error code: each returns whether it did its job.
class XML_SCANNER {
 public:
  static constexpr int TAG_BUF_LEN = 4096;       // an item of next_tag: at most 4095 characters
  static constexpr int KEPT_TAG_LEN = 246;       // what next_tag keeps of a longer item
  static constexpr int VALUE_BUF_LEN = 256;      // values and tags of the element readers
  static constexpr int STRING_BUF_LEN = 262144;  // element text read by element_string

  // The text of the last item read by next_tag: "vbox_job", "/vbox_job",
  // "suspend/", or a run of text (whitespace-stripped).
  char tag_buf[TAG_BUF_LEN];
  // True when that item was a tag, false for text or CDATA.
  bool is_tag = false;
  // The line on which that item began, for messages that point into the file.
  int item_line = 0;
  MIO_STREAM* stream;  // not owned; must outlive the scanner

  explicit XML_SCANNER(MIO_STREAM* s);

  // Reads the next item into tag_buf, the raw attribute text of a tag into
  // attr_buf when one is given. Returns TRUE WHEN NO ITEM COULD BE READ (end
  // of input, a NUL byte, or an item of 4096 characters or more); false when
  // an item was read and is_tag set.
  bool next_tag(char* attr_buf = nullptr, int attr_len = 0);
  // tag_buf equals the name.
  bool tag_is(const char* name) const;
  // The document's first item, after one <?xml ...?> declaration and any
  // comments, is the tag with that name. Leaves tag_buf alone.
  bool read_start_tag(const char* name);

  // The element readers: when tag_buf is the opening tag of the element with
  // that name, consume its value and end tag, store the value and return
  // true. A different tag returns false and consumes nothing; a malformed
  // value or end tag returns false after consuming what was read, leaving the
  // target unchanged (element_text may leave partial text in its buffer).
  // Integers are read in C syntax (0x1A hexadecimal, leading 0 octal) and must
  // be converted whole and in range; <name></name> gives 0.
  bool element_int(const char* name, int& value);
  bool element_double(const char* name, double& value);
  bool element_ulonglong(const char* name, unsigned long long& value);
  // <name/> gives true; otherwise the integer value, true when not 0.
  bool element_bool(const char* name, bool& value);
  // Whitespace-stripped text with entities decoded (CDATA is kept as it is);
  // <name/> and <name></name> give the empty text. element_text keeps at most
  // len-1 characters and always terminates the buffer; element_string takes
  // up to 262143 characters and assigns only on success.
  bool element_text(const char* name, char* buf, int len);
  bool element_string(const char* name, std::string& value);

  // Consumes the rest of the element whose start tag was just read (nested
  // elements included); nothing for an end tag or a self-closing tag. When
  // verbose, reports "Unrecognized XML tag '<tag>' in <where>; skipping" on
  // standard error. Leaves tag_buf alone.
  void skip_element(const char* start_tag, bool verbose, const char* where);

 private:
  // element_string's buffer, taken at its first use and kept for the rest of
  // the document: a record has dozens of text fields.
  std::unique_ptr<char[]> string_buf_;
};
