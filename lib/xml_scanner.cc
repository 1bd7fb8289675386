#include "lib/xml_scanner.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/str_util.h"
#include "lib/xml_lines.h"

// ---- MIO_STREAM ----

void MIO_STREAM::use_file(FILE* f) {
  file = f;
  file_ended = false;
}

void MIO_STREAM::use_read_buffer(const char* text) {
  read_pos = text;
  read_start = text;
}

void MIO_STREAM::use_write_buffer(char* buf, int len) {
  write_buf = buf;
  write_len = len;
  if (buf && len > 0) buf[0] = '\0';
}

int MIO_STREAM::get_char() {
  int c;
  if (file) {
    if (file_ended) return -1;
    c = fgetc(file);
    if (c == EOF || c == '\0') {
      file_ended = true;
      return -1;
    }
  } else if (!read_pos || *read_pos == '\0') {
    return -1;
  } else {
    c = static_cast<unsigned char>(*read_pos++);
  }
  if (c == '\n') line++;
  return c;
}

void MIO_STREAM::unget_char(int c) {
  if (c < 0) return;
  if (file) {
    if (ungetc(c, file) != EOF && c == '\n') line--;
    return;
  }
  if (read_pos && read_pos > read_start) {
    read_pos--;
    if (c == '\n') line--;
  }
}

char* MIO_STREAM::read_line(char* buf, int len) {
  if (!buf || len < 1) return nullptr;
  if (file) return file_ended ? nullptr : fgets(buf, len, file);
  if (!read_pos) return nullptr;
  const char* newline = strchr(read_pos, '\n');
  if (!newline) return nullptr;
  size_t line_len = static_cast<size_t>(newline - read_pos) + 1;
  size_t n = line_len < static_cast<size_t>(len - 1) ? line_len : static_cast<size_t>(len - 1);
  memcpy(buf, read_pos, n);
  buf[n] = '\0';
  read_pos = newline + 1;
  return buf;
}

int MIO_STREAM::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = -1;
  if (file) {
    result = vfprintf(file, format, args);
  } else if (write_buf && write_len > 0) {
    // Never look past the buffer for a terminator that is not there.
    size_t used = strnlen(write_buf, static_cast<size_t>(write_len));
    if (used == static_cast<size_t>(write_len)) {
      write_buf[write_len - 1] = '\0';
      used = static_cast<size_t>(write_len) - 1;
    }
    result = vsnprintf(write_buf + used, static_cast<size_t>(write_len) - used, format, args);
  }
  va_end(args);
  return result;
}

// ---- scanner steps ----

namespace {

enum ScanResult {
  SCAN_COMMENT = 1,   // a comment was consumed; look for the next item
  SCAN_END = 2,       // end of input, or a NUL byte
  SCAN_CDATA = 3,     // a CDATA section's content is the item, as text
  SCAN_TAG = 4,       // a tag was read
  SCAN_TEXT = 5,      // a run of text up to the next '<'
  SCAN_OVERFLOW = 6,  // the item did not fit its buffer
};

bool is_end(int c) { return c == -1 || c == 0; }

bool is_space(int c) { return c >= 0 && c < 128 && isspace(c); }

// The end tag of the element: "/" followed by the name.
bool is_end_tag(const char* text, const char* name) {
  return text[0] == '/' && strcmp(text + 1, name) == 0;
}

// Reads up to the first character that is not whitespace; false at the end.
bool skip_space(MIO_STREAM* stream, int& c) {
  for (;;) {
    c = stream->get_char();
    if (is_end(c)) return false;
    if (!is_space(c)) return true;
  }
}

// Called after "<!--": reads up to and including "-->".
int skip_comment(MIO_STREAM* stream) {
  char window[256];
  int n = 0;
  for (;;) {
    int c = stream->get_char();
    if (is_end(c)) return SCAN_END;
    window[n++] = static_cast<char>(c);
    window[n] = '\0';
    if (strstr(window, "-->")) return SCAN_COMMENT;
    if (n > 32) {
      memmove(window, window + 16, static_cast<size_t>(n - 16) + 1);
      n -= 16;
    }
  }
}

// Called after "<![CDATA[": the section's content goes to buf from its start,
// at most room-1 characters of it; the rest is read but not stored, so a
// section that does not fit never sees its end marker.
int read_cdata(MIO_STREAM* stream, char* buf, int room) {
  int n = 0;
  buf[0] = '\0';
  for (;;) {
    int c = stream->get_char();
    if (is_end(c)) {
      buf[n] = '\0';
      return SCAN_END;
    }
    if (n < room - 1) buf[n++] = static_cast<char>(c);
    if (c == '>') {
      buf[n] = '\0';
      char* marker = strstr(buf, "]]>");
      if (marker) {
        *marker = '\0';
        return SCAN_CDATA;
      }
    }
  }
}

// Called after '<': the tag's name (and every '/') goes to tag, the text after
// the name's first whitespace to attr when one is given. Comments and CDATA
// sections are recognised by their first characters.
int scan_markup(MIO_STREAM* stream, char* tag, int tag_len, char* attr, int attr_len) {
  if (attr && attr_len < 1) attr = nullptr;
  int tag_room = tag_len;
  int attr_room = attr_len;
  int n = 0;  // characters in tag
  int a = 0;  // characters in attr
  bool seen_space = false;
  auto terminate = [&] {
    tag[n] = '\0';
    if (attr) attr[a] = '\0';
  };
  auto add_attr = [&](int c) {
    if (attr && attr_room > 1) {
      attr_room--;
      attr[a++] = static_cast<char>(c);
    }
  };
  for (int i = 0;; i++) {
    int c = stream->get_char();
    if (is_end(c)) {
      terminate();
      return SCAN_END;
    }
    if (c == '>') {
      terminate();
      return SCAN_TAG;
    }
    if (is_space(c)) {
      if (seen_space) add_attr(c);
      seen_space = true;
    } else if (c == '/' || !seen_space) {
      if (--tag_room <= 0) {
        terminate();
        return SCAN_OVERFLOW;
      }
      tag[n++] = static_cast<char>(c);
    } else {
      add_attr(c);
    }
    if (i == 2 && n >= 3 && memcmp(tag, "!--", 3) == 0) {
      terminate();
      return skip_comment(stream);
    }
    if (i == 7 && n >= 8 && memcmp(tag, "![CDATA[", 8) == 0) {
      if (attr) attr[0] = '\0';
      return read_cdata(stream, tag, tag_room);
    }
  }
}

// Called with the item's first character already in buf[-1]: reads text up to
// the next '<', which stays in the stream.
int read_text(MIO_STREAM* stream, char* buf, int len) {
  int room = len;
  int n = 0;
  for (;;) {
    int c = stream->get_char();
    if (is_end(c)) {
      buf[n] = '\0';
      return SCAN_END;
    }
    if (c == '<') {
      stream->unget_char(c);
      buf[n] = '\0';
      return SCAN_TEXT;
    }
    if (--room <= 0) {
      buf[n] = '\0';
      return SCAN_OVERFLOW;
    }
    buf[n++] = static_cast<char>(c);
  }
}

// The next tag, text or CDATA item, comments skipped; buf is always left
// terminated. first_line, when given, receives the line the item begins on.
int next_item(MIO_STREAM* stream, char* buf, int len, char* attr = nullptr, int attr_len = 0,
              int* first_line = nullptr) {
  if (attr && attr_len > 0) attr[0] = '\0';
  if (len < 1) return SCAN_OVERFLOW;
  buf[0] = '\0';
  for (;;) {
    int c;
    if (!skip_space(stream, c)) return SCAN_END;
    if (first_line) *first_line = stream->line;
    if (c == '<') {
      int result = scan_markup(stream, buf, len, attr, attr_len);
      if (result == SCAN_COMMENT) continue;
      if (result == SCAN_TAG || result == SCAN_CDATA) strip_whitespace(buf);
      return result;
    }
    if (len < 2) return SCAN_OVERFLOW;  // not even one character and its terminator fit
    buf[0] = static_cast<char>(c);
    int result = read_text(stream, buf + 1, len - 1);
    if (result == SCAN_TEXT) strip_whitespace(buf);
    return result;
  }
}

bool item_read(int result) { return result != SCAN_END && result != SCAN_OVERFLOW; }

}  // namespace

// ---- XML_SCANNER ----

XML_SCANNER::XML_SCANNER(MIO_STREAM* s) : stream(s) { tag_buf[0] = '\0'; }

bool XML_SCANNER::next_tag(char* attr_buf, int attr_len) {
  int result = next_item(stream, tag_buf, TAG_BUF_LEN, attr_buf, attr_len, &item_line);
  if (!item_read(result)) return true;
  is_tag = result == SCAN_TAG;
  if (strlen(tag_buf) > KEPT_TAG_LEN) tag_buf[KEPT_TAG_LEN] = '\0';
  return false;
}

bool XML_SCANNER::tag_is(const char* name) const { return strcmp(tag_buf, name) == 0; }

bool XML_SCANNER::read_start_tag(const char* name) {
  char buf[VALUE_BUF_LEN];
  int result = next_item(stream, buf, sizeof buf);
  if (!item_read(result)) return false;
  is_tag = result == SCAN_TAG;
  if (!is_tag) return false;
  if (strstr(buf, "?xml")) {
    result = next_item(stream, buf, sizeof buf);
    if (!item_read(result)) return false;
    is_tag = result == SCAN_TAG;
    if (!is_tag) return false;
  }
  return strcmp(buf, name) == 0;
}

namespace {

// What the typed readers share once the current tag has matched: the value
// text into buf (empty for <name></name>) and the end tag after it. False for
// any other shape.
enum ValueShape { VALUE_TEXT, VALUE_EMPTY, VALUE_BAD };

ValueShape read_value(MIO_STREAM* stream, bool& is_tag, const char* name, char* buf, int len) {
  int result = next_item(stream, buf, len);
  if (!item_read(result)) return VALUE_BAD;
  is_tag = result == SCAN_TAG;
  if (is_tag) return is_end_tag(buf, name) ? VALUE_EMPTY : VALUE_BAD;
  return VALUE_TEXT;
}

bool read_end_tag(MIO_STREAM* stream, bool& is_tag, const char* name) {
  char buf[XML_SCANNER::VALUE_BUF_LEN];
  int result = next_item(stream, buf, sizeof buf);
  if (!item_read(result)) return false;
  is_tag = result == SCAN_TAG;
  return is_tag && is_end_tag(buf, name);
}

// The numeric readers once the current tag has matched: an empty element
// reads as 0; otherwise convert(text, out) must accept the whole text and the
// end tag must follow. value changes only when the element is read whole.
template <typename T, typename Convert>
bool read_number(MIO_STREAM* stream, bool& is_tag, const char* name, T& value, Convert convert) {
  char buf[XML_SCANNER::VALUE_BUF_LEN];
  ValueShape shape = read_value(stream, is_tag, name, buf, sizeof buf);
  if (shape == VALUE_BAD) return false;
  if (shape == VALUE_EMPTY) {
    value = 0;
    return true;
  }
  T converted;
  if (!convert(buf, converted)) return false;
  if (!read_end_tag(stream, is_tag, name)) return false;
  value = converted;
  return true;
}

}  // namespace

bool XML_SCANNER::element_int(const char* name, int& value) {
  if (!tag_is(name)) return false;
  return read_number(stream, is_tag, name, value, [](const char* text, int& out) {
    errno = 0;
    char* end;
    long converted = strtol(text, &end, 0);
    if (errno || *end != '\0' || converted < INT_MIN || converted > INT_MAX) return false;
    out = static_cast<int>(converted);
    return true;
  });
}

bool XML_SCANNER::element_double(const char* name, double& value) {
  if (!tag_is(name)) return false;
  return read_number(stream, is_tag, name, value, [](const char* text, double& out) {
    errno = 0;
    char* end;
    out = strtod(text, &end);
    return !errno && *end == '\0';
  });
}

bool XML_SCANNER::element_ulonglong(const char* name, unsigned long long& value) {
  if (!tag_is(name)) return false;
  return read_number(stream, is_tag, name, value, [](const char* text, unsigned long long& out) {
    errno = 0;
    char* end;
    out = strtoull(text, &end, 0);
    return !errno && *end == '\0';
  });
}

bool XML_SCANNER::element_bool(const char* name, bool& value) {
  size_t name_len = strlen(name);
  if (strncmp(tag_buf, name, name_len) == 0 && strcmp(tag_buf + name_len, "/") == 0) {
    value = true;
    return true;
  }
  if (!tag_is(name)) return false;
  char buf[VALUE_BUF_LEN];
  if (read_value(stream, is_tag, name, buf, sizeof buf) != VALUE_TEXT) return false;
  char* end;
  long converted = strtol(buf, &end, 0);
  if (*end != '\0') return false;
  if (!read_end_tag(stream, is_tag, name)) return false;
  value = converted != 0;
  return true;
}

bool XML_SCANNER::element_text(const char* name, char* buf, int len) {
  if (!buf || len < 1) return false;
  size_t tag_len = strlen(tag_buf);
  if (tag_len > 0 && tag_buf[tag_len - 1] == '/' && strncmp(tag_buf, name, tag_len - 1) == 0 &&
      name[tag_len - 1] == '\0') {
    buf[0] = '\0';
    return true;
  }
  if (!tag_is(name)) return false;
  int result = next_item(stream, buf, len);
  if (!item_read(result)) return false;
  is_tag = result == SCAN_TAG;
  if (is_tag) {
    if (!is_end_tag(buf, name)) return false;
    buf[0] = '\0';
    return true;
  }
  if (!read_end_tag(stream, is_tag, name)) return false;
  if (result == SCAN_TEXT) xml_unescape(buf);
  return true;
}

bool XML_SCANNER::element_string(const char* name, std::string& value) {
  size_t name_len = strlen(name);
  bool self_closing = strncmp(tag_buf, name, name_len) == 0 && strcmp(tag_buf + name_len, "/") == 0;
  if (!self_closing && !tag_is(name)) return false;
  if (!string_buf_) string_buf_.reset(new (std::nothrow) char[STRING_BUF_LEN]);
  if (!string_buf_) return false;
  if (!element_text(name, string_buf_.get(), STRING_BUF_LEN)) return false;
  value = string_buf_.get();
  return true;
}

void XML_SCANNER::skip_element(const char* start_tag, bool verbose, const char* where) {
  if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", start_tag, where);
  if (strchr(start_tag, '/')) return;
  // The elements still open, innermost last; each waits for its own end tag.
  // Kept on the heap rather than in nested calls so that deep nesting in a
  // bad file cannot exhaust the stack.
  std::vector<std::string> open{start_tag};
  char buf[VALUE_BUF_LEN];
  for (;;) {
    int c;
    do {
      c = stream->get_char();
      if (is_end(c)) return;
    } while (c != '<');
    int result = scan_markup(stream, buf, sizeof buf, nullptr, 0);
    if (result == SCAN_END) return;
    if (result != SCAN_TAG) continue;
    if (is_end_tag(buf, open.back().c_str())) {
      open.pop_back();
      if (open.empty()) return;
    } else if (!strchr(buf, '/')) {
      open.emplace_back(buf);
    }
  }
}
