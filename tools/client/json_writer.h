// Builds one JSON object as text, a field at a time, with every string
// escaped as JSON requires. The client stand-in writes each record line with
// it.
#pragma once

#include <string>
#include <vector>

// Text as a JSON string literal, quotes included. Bytes below 0x20, the quote
// and the backslash are escaped; bytes that are not valid UTF-8 become U+FFFD
// so that the record stays readable by any JSON reader.
std::string json_quote(const std::string& text);

// A number as JSON has it: the shortest of %.15g / %.17g that reads back the
// same; NaN and infinities, which JSON lacks, become null.
std::string json_number(double value);

class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& value);
  JsonObject& add(const std::string& key, const char* value);
  JsonObject& add(const std::string& key, double value);
  JsonObject& add(const std::string& key, int value);
  JsonObject& add(const std::string& key, long long value);
  JsonObject& add_bool(const std::string& key, bool value);
  JsonObject& add_null(const std::string& key);
  JsonObject& add_strings(const std::string& key, const std::vector<std::string>& values);
  JsonObject& add_object(const std::string& key, const JsonObject& value);
  // A value that is already JSON text.
  JsonObject& add_raw(const std::string& key, const std::string& json);

  // The other object's fields after this one's.
  JsonObject& append(const JsonObject& other);

  bool empty() const { return body_.empty(); }
  // "{...}" on one line.
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};
