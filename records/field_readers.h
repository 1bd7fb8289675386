// Element readers shared by the record parsers: a text field cut to fit that
// keeps its old value when the element cannot be read, numbers that must be
// finite, and the small integer scans of version texts.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "lib/xml_scanner.h"

// Reads the text element `name` into a char array field. A value too long
// for the field is cut to its first N-1 characters. The field changes only
// when the element is well formed. Returns whether the element was read.
template <size_t N>
bool read_text_field(XML_SCANNER& xs, const char* name, char (&field)[N]) {
  std::string value;
  if (!xs.element_string(name, value)) return false;
  size_t n = value.size() < N - 1 ? value.size() : N - 1;
  memcpy(field, value.data(), n);
  field[n] = '\0';
  return true;
}

// Reads the double element `name`. An infinite or NaN value is consumed but
// not stored: a damaged file must not put them into limits and caps. Returns
// true when the element was consumed whole.
bool read_finite_double(XML_SCANNER& xs, const char* name, double& value);

// Reads a decimal integer (optional white space and sign first) at p into
// value and moves p past it. False, with p unchanged, when there are no digits
// or the number does not fit an int.
bool scan_int(const char*& p, int& value);
