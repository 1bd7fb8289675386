// A scanner over a text, for the record parser tests: the text stands for
// what follows the record's start tag in init_data.xml.
#pragma once

#include <string>

#include "lib/xml_scanner.h"

struct ScanText {
  explicit ScanText(std::string t) : text(std::move(t)), scanner(&stream) {
    stream.use_read_buffer(text.c_str());
  }
  // The next item, to see where a parser stopped.
  std::string next() { return scanner.next_tag() ? "<end>" : scanner.tag_buf; }

  std::string text;
  MIO_STREAM stream;
  XML_SCANNER scanner;
};
