// Reads one JSON text into a tree of values. Tests and scripts that check the
// client stand-in's record read its lines with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  Type type = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;                                       // STRING
  std::vector<JsonValue> items;                           // ARRAY
  std::vector<std::pair<std::string, JsonValue>> fields;  // OBJECT, in order

  // The field of an object with that key (the first one), or null.
  const JsonValue* get(const std::string& key) const;
  // Shorthands for a field: its text, number or truth, or the fallback when
  // the field is missing or of another type.
  std::string str(const std::string& key, const std::string& fallback = "") const;
  double num(const std::string& key, double fallback = 0) const;
  bool flag(const std::string& key, bool fallback = false) const;
};

// Parses the whole text (surrounding white space allowed). False with a
// message in *error on malformed input; out is then unspecified.
bool json_parse(const std::string& text, JsonValue& out, std::string* error = nullptr);
