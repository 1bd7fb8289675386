/*
 * Numbers are read into a local first and copied to the caller's variable once they pass the test,
 * finiteness or int range, so defaults survive bad input.
 */
#include "records/field_readers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

bool read_finite_double(XML_SCANNER& xs, const char* name, double& value) {
  double read = 0;
  if (!xs.element_double(name, read)) return false;
  if (std::isfinite(read)) value = read;
  return true;
}

bool scan_int(const char*& p, int& value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  p = end;
  return true;
}
