// The JSON reader that tests and scripts read the client stand-in's record
// with. What it reads, written with the stand-in's JSON writer, reads back;
// from then on reading and writing change nothing. (The first writing may:
// bytes that are not UTF-8 become U+FFFD, numbers beyond a double null.)
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/client/json_reader.h"
#include "tools/client/json_writer.h"

namespace {

std::string write(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::NUL:
      return "null";
    case JsonValue::BOOL:
      return v.boolean ? "true" : "false";
    case JsonValue::NUMBER:
      return json_number(v.number);
    case JsonValue::STRING:
      return json_quote(v.text);
    case JsonValue::ARRAY: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); i++) out += (i ? "," : "") + write(v.items[i]);
      return out + "]";
    }
    case JsonValue::OBJECT: {
      std::string out = "{";
      for (size_t i = 0; i < v.fields.size(); i++) {
        out += (i ? "," : "") + json_quote(v.fields[i].first) + ":" + write(v.fields[i].second);
      }
      return out + "}";
    }
  }
  return "";
}

bool same(const JsonValue& a, const JsonValue& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.type == JsonValue::NUMBER && a.number != b.number) return false;
  if (a.items.size() != b.items.size() || a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.items.size(); i++) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.fields.size(); i++) {
    if (a.fields[i].first != b.fields[i].first || !same(a.fields[i].second, b.fields[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  std::string error;
  if (!json_parse(text, value, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  JsonValue normal;
  FUZZ_CHECK(json_parse(write(value), normal, &error));
  JsonValue again;
  FUZZ_CHECK(json_parse(write(normal), again, &error));
  FUZZ_CHECK(same(normal, again));
  return 0;
}
