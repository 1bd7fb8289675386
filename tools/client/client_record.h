// What the client stand-in records: one JSON object a line, each with the
// seconds since the task started and the kind of event, and the tags of a
// channel message turned into fields.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

// The fields of a record line, kept in the order they were set.
using RecordFields = nlohmann::ordered_json;

// A number as the record writes it: a whole number as an integer ("5", not
// "5.0"), NaN and the infinities, which JSON lacks, as null.
RecordFields record_number(double value);

// The tags of a channel message as fields: "<name>text</name>" becomes a
// number when text is one, else a string with entities replaced; "<name/>"
// becomes true. A later tag of the same name is left out (receivers find the
// first one). Text between tags is ignored.
RecordFields message_fields(const std::string& text);

// The five predefined XML entities replaced by their characters.
std::string xml_unescape(const std::string& text);

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // "-" is standard output; an empty path records nothing. False if the file
  // cannot be created.
  bool open(const std::string& path);
  // Writes {"t":seconds,"event":event,...fields} on one line and flushes it,
  // so that a reader sees every line as soon as it happens. Bytes that are
  // not valid UTF-8 become U+FFFD, so that the record stays readable by any
  // JSON reader.
  void write(double seconds, const std::string& event,
             const RecordFields& fields = RecordFields::object());

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
};
