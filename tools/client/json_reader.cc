/*
 * Turns JSON text into a JsonValue tree by recursive descent. All parsing methods share one read
 * position, each leaving it just past what it consumed, and report failure by returning false,
 * which the callers pass straight up. The lookup methods then read object fields from the finished
 * tree, falling back when a field is absent or has another type.
 */
#include "tools/client/json_reader.h"

#include <cstdlib>

namespace {

// Bounds the recursion, so that deeply nested input ends in an error rather than exhausting the
// stack. The outermost value has depth 0.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, which must outlive the parser. One instance serves one document,
// since neither the position nor the error is ever reset.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  bool document(JsonValue& out) {
    if (!value(out, 0)) return false;
    skip_space();
    if (i_ != s_.size()) return fail("text after the value");
    return true;
  }

  // Meant for use after a failure: the offset is where reading stopped, which may be just past the
  // offending character.
  std::string error() const { return error_ + " at offset " + std::to_string(i_); }

 private:
  bool fail(const char* what) {
    // The first message wins, so a caller further up cannot replace the more exact cause.
    if (error_.empty()) error_ = what;
    return false;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(i_, n, word) != 0) return fail("unknown literal");
    i_ += n;
    return true;
  }

  // Picks the parser from the first character after white space. The value passed in is expected
  // to be freshly constructed, which is why the "false" branch need not set boolean.
  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip_space();
    if (i_ >= s_.size()) return fail("unexpected end");
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type = JsonValue::STRING;
      return string(out.text);
    }
    if (c == 't') {
      out.type = JsonValue::BOOL;
      out.boolean = true;
      return literal("true");
    }
    if (c == 'f') {
      out.type = JsonValue::BOOL;
      return literal("false");
    }
    if (c == 'n') {
      out.type = JsonValue::NUL;
      return literal("null");
    }
    return number(out);
  }

  bool number(JsonValue& out) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    // Only gathers characters that may occur in a number; strtod judges their order. For "1-2" all
    // three are gathered, strtod stops at the '-', and the number is refused.
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' ||
                              s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
      ++i_;
    // The first character after an optional minus must be a digit, which turns away "+1", ".5" and
    // a lone "-".
    if (i_ == digits || s_[digits] < '0' || s_[digits] > '9') return fail("bad number");
    std::string text = s_.substr(start, i_ - start);
    char* end = nullptr;
    out.type = JsonValue::NUMBER;
    out.number = strtod(text.c_str(), &end);
    if (*end != '\0') return fail("bad number");
    return true;
  }

  // The lead byte carries the length mark and top bits, each following byte six more bits. For
  // 0xE9 that gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
  static void put_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool hex4(unsigned long& code) {
    if (i_ + 4 > s_.size()) return fail("short \\u escape");
    code = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= h - '0';
      else if (h >= 'a' && h <= 'f')
        code |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        code |= h - 'A' + 10;
      else
        return fail("bad \\u escape");
    }
    return true;
  }

  // Entered with the position on the opening quote; used for both values and object keys.
  bool string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as an unterminated
      // string.
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned long code;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            unsigned long low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so the replacement
            // character U+FFFD stands in for it.
            code = 0xFFFD;
          }
          put_utf8(out, code);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  bool array(JsonValue& out, int depth) {
    out.type = JsonValue::ARRAY;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // The element is parsed in place. The reference stays valid during the recursion because
      // nested calls grow only the vectors of the element itself, not this one.
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) return false;
      skip_space();
      if (i_ >= s_.size()) return fail("unterminated array");
      char c = s_[i_++];
      if (c == ']') return true;
      if (c != ',') return fail("expected , or ]");
    }
  }

  bool object(JsonValue& out, int depth) {
    out.type = JsonValue::OBJECT;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // After a comma the loop demands another key, so "{"a":1,}" is refused. Repeated keys are all
    // kept, in input order.
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected :");
      ++i_;
      out.fields.emplace_back(key, JsonValue());
      if (!value(out.fields.back().second, depth + 1)) return false;
      skip_space();
      if (i_ >= s_.size()) return fail("unterminated object");
      char c = s_[i_++];
      if (c == '}') return true;
      if (c != ',') return fail("expected , or }");
    }
  }

  const std::string& s_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::get(const std::string& key) const {
  // Calling this on a value that is not an object is allowed and finds nothing, so the shorthands
  // below give their fallback then.
  if (type != OBJECT) return nullptr;
  for (const auto& f : fields)
    if (f.first == key) return &f.second;
  return nullptr;
}

std::string JsonValue::str(const std::string& key, const std::string& fallback) const {
  const JsonValue* v = get(key);
  return v && v->type == STRING ? v->text : fallback;
}

double JsonValue::num(const std::string& key, double fallback) const {
  const JsonValue* v = get(key);
  return v && v->type == NUMBER ? v->number : fallback;
}

bool JsonValue::flag(const std::string& key, bool fallback) const {
  const JsonValue* v = get(key);
  return v && v->type == BOOL ? v->boolean : fallback;
}

bool json_parse(const std::string& text, JsonValue& out, std::string* error) {
  // Clears what an earlier parse left, since the parser appends to items and fields and relies on
  // default values.
  out = JsonValue();
  Parser p(text);
  if (p.document(out)) return true;
  if (error) *error = p.error();
  return false;
}
