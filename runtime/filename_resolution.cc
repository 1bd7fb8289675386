#include "runtime/filename_resolution.h"

#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/str_util.h"
#include "lib/xml_lines.h"

static const char SOFT_LINK_TAG[] = "<soft_link>";

// The first line (at most 511 characters) of the file at `path`, when it is
// a regular file and not a symbolic link; false when there is nothing to read.
static bool read_link_line(const char* path, char (&line)[512]) {
  if (is_symlink(path)) return false;
  FILE* f = fopen_retry(path, "r");
  if (!f) return false;
  char* got = fgets(line, sizeof(line), f);
  fclose(f);
  return got != nullptr;
}

int zorva_resolve_filename(const char* logical, char* physical, int len) {
  if (!logical || !physical) return ERR_NULL;
  if (len > 0) safe_copy(physical, logical, static_cast<size_t>(len));
  char line[512];
  if (!read_link_line(logical, line)) return 0;
  if (strstr(line, SOFT_LINK_TAG)) line_text(line, SOFT_LINK_TAG, physical, len);
  return 0;
}

int zorva_resolve_filename_string(const char* logical, std::string& physical) {
  if (!logical) return ERR_NULL;
  physical = logical;
  char line[512];
  if (!read_link_line(logical, line)) return 0;
  if (strstr(line, SOFT_LINK_TAG)) line_string(line, SOFT_LINK_TAG, physical);
  return 0;
}
