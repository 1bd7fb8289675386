// Element readers shared by the record parsers: a text field that keeps its
// old value when the element cannot be read, numbers that must be finite, and
// the small integer scans of version texts.
#pragma once

#include <cstddef>
#include <cstring>

#include "lib/xml_scanner.h"

// Reads the text element `name` into a char array field. The field changes
// only when the whole value fits and the element is well formed; a value too
// long for it leaves the field as it was. Returns what element_text returns.
template <size_t N>
bool read_text_field(XML_SCANNER& xs, const char* name, char (&field)[N]) {
  char value[N];
  value[0] = '\0';
  if (!xs.element_text(name, value, static_cast<int>(N))) return false;
  memcpy(field, value, strlen(value) + 1);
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
