/*
 * Pulls single values out of XML-like text by plain substring search, without checking its
 * structure. Most line readers find a tag, convert what follows and touch the target only on
 * success; line_attr instead empties its buffer first. line_string goes through line_text, which
 * trims and then decodes entities. copy_element_lines reads on from a file's current position and
 * collects whole lines in a growing malloc() buffer. No state is kept between calls.
 */
#include "lib/xml_lines.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/str_util.h"

bool line_int(const char* line, const char* tag, int& value) {
  const char* found = strstr(line, tag);
  if (!found) return false;
  // strtol reports overflow through errno but never clears it, so a value left by an earlier call
  // would look like a failure.
  errno = 0;
  long converted = strtol(found + strlen(tag), nullptr, 0);
  // Where long is wider than int, a value beyond int is as out of range as
  // one beyond long.
  if (errno || converted < INT_MIN || converted > INT_MAX) return false;
  value = static_cast<int>(converted);
  return true;
}

bool line_double(const char* line, const char* tag, double& value) {
  const char* found = strstr(line, tag);
  if (!found) return false;
  errno = 0;
  double converted = strtod(found + strlen(tag), nullptr);
  // strtod accepts "inf" and "nan" without setting errno, hence the separate test.
  if (errno || !std::isfinite(converted)) return false;
  value = converted;
  return true;
}

bool line_bool(const char* line, const char* name, bool& value) {
  // A cheap first test: a line without the name is turned away before any tag string is built.
  if (!strstr(line, name)) return false;
  std::string self_closing = std::string("<") + name + "/>";
  std::string self_closing_spaced = std::string("<") + name + " />";
  if (strstr(line, self_closing.c_str()) || strstr(line, self_closing_spaced.c_str())) {
    value = true;
    return true;
  }
  std::string open = std::string("<") + name + ">";
  const char* found = strstr(line, open.c_str());
  if (!found) return false;
  errno = 0;
  long converted = strtol(found + open.size(), nullptr, 0);
  if (errno) return false;
  value = converted != 0;
  return true;
}

bool line_text(const char* line, const char* tag, char* buf, int len) {
  if (!buf || len < 1) return false;
  const char* found = strstr(line, tag);
  if (!found) return false;
  // Searching from the start of the match lets tag also be an unclosed "<name", whose attributes
  // are then skipped.
  const char* open_end = strchr(found, '>');
  if (!open_end) return false;
  const char* start = open_end + 1;
  const char* stop = strchr(start, '<');
  if (!stop) return false;
  size_t n = static_cast<size_t>(stop - start);
  // The limit counts raw characters, before entities are decoded.
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  memcpy(buf, start, n);
  buf[n] = '\0';
  // Stripping comes before decoding, so a space written as &#32; at either end survives.
  strip_whitespace(buf);
  xml_unescape(buf);
  return true;
}

bool line_string(const char* line, const char* tag, std::string& value) {
  char buf[1024];
  if (!line_text(line, tag, buf, sizeof buf)) return false;
  value = buf;
  return true;
}

// Unlike line_text, this neither strips the value nor decodes its entities.
void line_attr(const char* attrs, const char* name, char* buf, int len) {
  if (!buf || len < 1) return;
  buf[0] = '\0';
  const char* found = strstr(attrs, name);
  if (!found) return;
  const char* open_quote = strchr(found + strlen(name), '"');
  if (!open_quote) return;
  const char* close_quote = strchr(open_quote + 1, '"');
  if (!close_quote) return;
  size_t n = static_cast<size_t>(close_quote - open_quote - 1);
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  memcpy(buf, open_quote + 1, n);
  buf[n] = '\0';
}

namespace {

// Appends text to the malloc() buffer of length len, growing it to the exact
// new size. On failure the buffer is freed and false returned.
bool append_text(char*& buf, size_t& len, const char* text) {
  size_t n = strlen(text);
  // The first call passes a null buf, which realloc treats as malloc. len leaves out the
  // terminator, so the next append overwrites it.
  char* grown = static_cast<char*>(realloc(buf, len + n + 1));
  if (!grown) {
    // A failed realloc leaves the old block allocated. Setting buf to null afterwards keeps the
    // caller's own free() harmless.
    free(buf);
    buf = nullptr;
    return false;
  }
  memcpy(grown + len, text, n + 1);
  buf = grown;
  len += n;
  return true;
}

}  // namespace

int copy_element_lines(FILE* file, const char* name, char*& text) {
  std::string end_tag = std::string("</") + name + ">";
  std::string start_line = std::string("<") + name + ">\n";
  char* buf = nullptr;
  size_t len = 0;
  if (!append_text(buf, len, start_line.c_str())) return ERR_MALLOC;
  // Whole lines, however long, so that the end tag is found wherever it
  // stands on its line.
  char* line = nullptr;
  size_t line_capacity = 0;
  ssize_t line_len;
  // Stands unless the end tag is found or memory runs out.
  int result = ERR_XML_PARSE;
  while ((line_len = getline(&line, &line_capacity, file)) > 0) {
    // A NUL byte ends the input, as it does for the scanner: the document
    // can then never be complete.
    if (strlen(line) < static_cast<size_t>(line_len)) break;
    if (strstr(line, end_tag.c_str())) {
      result = append_text(buf, len, (end_tag + "\n").c_str()) ? 0 : ERR_MALLOC;
      break;
    }
    if (!append_text(buf, len, line)) {
      result = ERR_MALLOC;
      break;
    }
  }
  // getline reuses and enlarges one buffer for all lines, so a single free after the loop covers
  // every way out.
  free(line);
  if (result == 0) {
    text = buf;
  } else {
    free(buf);
  }
  return result;
}

// Decoding in place works because each replacement is one character and shorter than its source,
// so out never overtakes in. Output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
void xml_unescape(char* buf) {
  struct Entity {
    const char* text;
    size_t len;
    char replacement;
  };
  static const Entity kEntities[] = {
      {"&lt;", 4, '<'},    {"&gt;", 4, '>'},  {"&quot;", 6, '"'},
      {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
  };
  const char* in = buf;
  char* out = buf;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool replaced = false;
    for (const Entity& entity : kEntities) {
      if (strncmp(in, entity.text, entity.len) == 0) {
        *out++ = entity.replacement;
        in += entity.len;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    // A digit must follow the '#', so a hexadecimal reference such as &#x41; is copied unchanged.
    if (in[1] == '#' && isdigit(static_cast<unsigned char>(in[2]))) {
      // Only the low 8 bits of the number count, so keep just those while
      // reading digits and nothing can overflow.
      const char* digits = in + 2;
      unsigned code = 0;
      while (isdigit(static_cast<unsigned char>(*digits))) {
        // For &#321; code goes 3, 32, then 321 & 0xFF = 65, which is 'A'.
        code = (code * 10 + static_cast<unsigned>(*digits - '0')) & 0xFF;
        digits++;
      }
      *out++ = static_cast<char>(code);
      const char* semicolon = strchr(digits, ';');
      in = semicolon ? semicolon + 1 : digits;
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
}
