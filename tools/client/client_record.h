// What the client stand-in records: one JSON object a line, each with the
// seconds since the task started and the kind of event, and the tags of a
// channel message turned into fields.
#pragma once

#include <cstdio>
#include <string>

#include "tools/client/json_writer.h"

// The tags of a channel message as fields: "<name>text</name>" becomes a
// number when text is one, else a string with entities replaced; "<name/>"
// becomes true. A later tag of the same name is left out (receivers find the
// first one). Text between tags is ignored.
JsonObject message_fields(const std::string& text);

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
  // Writes {"t":seconds,"event":event,...fields} and flushes it, so that a
  // reader sees every line as soon as it happens.
  void write(double seconds, const std::string& event, const JsonObject& fields = JsonObject());

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
};
