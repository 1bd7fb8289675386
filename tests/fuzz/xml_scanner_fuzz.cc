// The XML scanner as its callers drive it: the root tag, then item after item,
// each tag offered to one of the element readers or skipped. The same input
// is read from a memory buffer and from a file; both must read alike.
#include <cstring>
#include <string>

#include "lib/xml_scanner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// What the scanner read, item by item, as one text.
std::string scan(MIO_STREAM& stream, uint8_t mode, size_t input_size) {
  XML_SCANNER xs(&stream);
  std::string trace = xs.read_start_tag("root") ? "S" : "s";
  // Every item consumes at least one character, so the input ends in time.
  for (size_t i = 0; i <= input_size + 1; i++) {
    char attr[40];
    bool with_attr = ((mode + i) & 1) != 0;
    if (xs.next_tag(with_attr ? attr : nullptr, with_attr ? sizeof attr : 0)) return trace + "E";
    FUZZ_CHECK(strlen(xs.tag_buf) <= XML_SCANNER::KEPT_TAG_LEN);
    if (with_attr) FUZZ_CHECK(strlen(attr) < sizeof attr);
    trace += (xs.is_tag ? "<" : "'") + std::string(xs.tag_buf) + (with_attr ? attr : "") + "|";
    if (!xs.is_tag) continue;
    // The readers are offered the tag just read, so that they engage.
    std::string name = xs.tag_buf;
    if (!name.empty() && name.back() == '/') name.pop_back();
    std::string before = xs.tag_buf;
    switch ((mode / 2 + i) % 8) {
      case 0: {
        int value = 7;
        trace += xs.element_int(name.c_str(), value) ? "i" + std::to_string(value) : "i-";
        break;
      }
      case 1: {
        double value = 7;
        bool ok = xs.element_double(name.c_str(), value);
        trace += ok ? "d" : "d-";
        char text[64];
        snprintf(text, sizeof text, "%a", value);
        if (ok) trace += text;
        break;
      }
      case 2: {
        unsigned long long value = 7;
        trace += xs.element_ulonglong(name.c_str(), value) ? "u" + std::to_string(value) : "u-";
        break;
      }
      case 3: {
        bool value = false;
        trace += xs.element_bool(name.c_str(), value) ? (value ? "b1" : "b0") : "b-";
        break;
      }
      case 4: {
        // A small buffer, so that values are cut.
        char value[24];
        memset(value, 'x', sizeof value);
        int len = 1 + static_cast<int>((mode + i) % sizeof value);
        bool ok = xs.element_text(name.c_str(), value, len);
        FUZZ_CHECK(memchr(value, '\0', static_cast<size_t>(len)) != nullptr);
        trace += ok ? "t" + std::string(value) : "t-";
        break;
      }
      case 5: {
        std::string value = "unchanged";
        bool ok = xs.element_string(name.c_str(), value);
        FUZZ_CHECK(ok || value == "unchanged");
        FUZZ_CHECK(value.size() < XML_SCANNER::STRING_BUF_LEN);
        trace += ok ? "T" + value : "T-";
        break;
      }
      case 6:
        xs.skip_element(xs.tag_buf, false, "fuzz");
        trace += "k";
        break;
      default:
        break;
    }
    // The readers read through buffers of their own.
    FUZZ_CHECK(before == xs.tag_buf);
  }
  FUZZ_CHECK(!"the input never ended");
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  MIO_STREAM memory;
  memory.use_read_buffer(text.c_str());
  std::string from_memory = scan(memory, mode, text.size());

  // The file holds the terminator too: past it, both sources have ended.
  FILE* file = fmemopen(&text[0], text.size() + 1, "r");
  FUZZ_CHECK(file != nullptr);
  MIO_STREAM stream;
  stream.use_file(file);
  std::string from_file = scan(stream, mode, text.size());
  fclose(file);

  FUZZ_CHECK(from_memory == from_file);
  return 0;
}
