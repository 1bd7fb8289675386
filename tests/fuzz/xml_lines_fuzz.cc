// The line readers over channel messages and one-line files, the entity
// decoder, and the verbatim copy of an element. Input: a tag text on the first
// line, the searched line after it.
#include <cmath>
#include <cstring>
#include <string>

#include "lib/xml_lines.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void check_line_readers(const std::string& tag, const std::string& line) {
  const char* l = line.c_str();
  const char* t = tag.c_str();
  int i = 12345;
  if (!line_int(l, t, i)) FUZZ_CHECK(i == 12345);
  double d = 0.5;
  if (line_double(l, t, d)) {
    FUZZ_CHECK(std::isfinite(d));
  } else {
    FUZZ_CHECK(d == 0.5);
  }
  for (bool start : {false, true}) {
    bool b = start;
    if (!line_bool(l, t, b)) FUZZ_CHECK(b == start);
  }
  char small[8];
  memset(small, 'x', sizeof small);
  if (line_text(l, t, small, sizeof small)) {
    FUZZ_CHECK(memchr(small, '\0', sizeof small) != nullptr);
  } else {
    FUZZ_CHECK(small[0] == 'x');
  }
  std::string s = "unchanged";
  if (line_string(l, t, s)) {
    FUZZ_CHECK(s.size() < 1024);
  } else {
    FUZZ_CHECK(s == "unchanged");
  }
  char attr[8];
  memset(attr, 'x', sizeof attr);
  line_attr(l, t, attr, sizeof attr);
  FUZZ_CHECK(memchr(attr, '\0', sizeof attr) != nullptr);
}

void check_unescape(const std::string& line) {
  std::string text = line.c_str();  // up to the first NUL, as the readers see it
  std::string decoded = text;
  xml_unescape(&decoded[0]);
  decoded.resize(strlen(decoded.c_str()));
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find('&') == std::string::npos) FUZZ_CHECK(decoded == text);
}

// The copy is the start tag, the lines before the end tag's line as they
// stand, and the end tag.
void check_copy(const std::string& name, const std::string& body) {
  std::string bytes = body;
  FILE* file = fmemopen(bytes.empty() ? nullptr : &bytes[0], bytes.size(), "r");
  if (!file) return;
  char* text = nullptr;
  int rc = copy_element_lines(file, name.c_str(), text);
  fclose(file);
  std::string end_tag = "</" + name + ">";
  if (rc != 0) {
    FUZZ_CHECK(text == nullptr);
    return;
  }
  std::string copy = text;
  free(text);
  std::string start_line = "<" + name + ">\n";
  std::string end_line = end_tag + "\n";
  FUZZ_CHECK(copy.compare(0, start_line.size(), start_line) == 0);
  FUZZ_CHECK(copy.size() >= start_line.size() + end_line.size());
  FUZZ_CHECK(copy.compare(copy.size() - end_line.size(), end_line.size(), end_line) == 0);
  std::string middle =
      copy.substr(start_line.size(), copy.size() - start_line.size() - end_line.size());
  FUZZ_CHECK(body.compare(0, middle.size(), middle) == 0);
  FUZZ_CHECK(middle.empty() || middle.back() == '\n');
  // The line after the copied ones holds the end tag.
  size_t line_end = body.find('\n', middle.size());
  std::string end_line_text = body.substr(middle.size(), line_end - middle.size());
  FUZZ_CHECK(strstr(end_line_text.c_str(), end_tag.c_str()) != nullptr);
  FUZZ_CHECK(middle.find(end_tag) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::string tag = input.line();
  std::string line = input.rest();
  check_line_readers(tag.c_str(), line.c_str());
  check_unescape(line);
  std::string name = tag.c_str();
  if (!name.empty()) check_copy(name, line);
  return 0;
}
