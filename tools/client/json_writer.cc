/*
 * Builds JSON text directly, without a tree. The typed add methods turn their value into JSON text
 * and pass through add_raw, which places the commas, while the outer braces are left to str().
 * Keys are not checked for repeats, so adding one twice writes it twice.
 */
#include "tools/client/json_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if there is none.
size_t utf8_length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned int min;
  // The lead byte fixes the length and the smallest code point that needs it. C0 and C1 are left
  // out because they could only start overlong forms of ASCII.
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Strips the length mark from the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  unsigned int code = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for code 0, as well as surrogates and values past the
  // end of Unicode.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          size_t n = utf8_length(text, i);
          // Only one byte is skipped, so reading resumes at the very next one. A sequence E2 82
          // cut off at the end of the text yields two replacement characters.
          if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
          }
          out.append(text, i, n);
          i += n;
          continue;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[40];
  snprintf(buf, sizeof buf, "%.15g", value);
  // 0.1 reads back equal from 15 digits and stays "0.1". The sum 0.1 + 0.2 would print as 0.3,
  // which reads back as another double, so it is written as 0.30000000000000004.
  if (strtod(buf, nullptr) != value) snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// The json text goes in unchecked, so it must be one complete JSON value or the whole object
// becomes malformed.
JsonObject& JsonObject::add_raw(const std::string& key, const std::string& json) {
  if (!body_.empty()) body_ += ',';
  body_ += json_quote(key);
  body_ += ':';
  body_ += json;
  return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& value) {
  return add_raw(key, json_quote(value));
}

JsonObject& JsonObject::add(const std::string& key, const char* value) {
  // A null pointer must be caught before the std::string is built, which requires a non-null one.
  return value ? add(key, std::string(value)) : add_null(key);
}

JsonObject& JsonObject::add(const std::string& key, double value) {
  return add_raw(key, json_number(value));
}

JsonObject& JsonObject::add(const std::string& key, int value) {
  return add_raw(key, std::to_string(value));
}

JsonObject& JsonObject::add(const std::string& key, long long value) {
  // Written as an integer, not by way of double, which would round values beyond 2^53.
  return add_raw(key, std::to_string(value));
}

JsonObject& JsonObject::add_bool(const std::string& key, bool value) {
  return add_raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::add_null(const std::string& key) { return add_raw(key, "null"); }

JsonObject& JsonObject::add_strings(const std::string& key,
                                    const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) list += ',';
    list += json_quote(values[i]);
  }
  list += ']';
  return add_raw(key, list);
}

JsonObject& JsonObject::add_object(const std::string& key, const JsonObject& value) {
  return add_raw(key, value.str());
}

JsonObject& JsonObject::append(const JsonObject& other) {
  // An empty side adds no comma, so no stray separator appears.
  if (!other.body_.empty()) {
    if (!body_.empty()) body_ += ',';
    body_ += other.body_;
  }
  return *this;
}
