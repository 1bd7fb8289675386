/*
 * Trims, copies and appends NUL-terminated text within given limits. The char version of
 * strip_whitespace closes the gap at the front with copy_overlapping, then cuts the end.
 */
#include "lib/str_util.h"

#include <cctype>
#include <cstring>

namespace {

bool is_ascii_space(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // The bound keeps bytes of a UTF-8 sequence from counting as spaces, whatever the locale.
  return u < 128 && std::isspace(u);
}

}  // namespace

void strip_whitespace(char* buffer) {
  if (!buffer) return;
  char* start = buffer;
  while (is_ascii_space(*start)) start++;
  if (start != buffer) copy_overlapping(buffer, start);
  size_t n = strlen(buffer);
  while (n > 0 && is_ascii_space(buffer[n - 1])) buffer[--n] = '\0';
}

void strip_whitespace(std::string& text) {
  size_t start = 0;
  while (start < text.size() && is_ascii_space(text[start])) start++;
  text.erase(0, start);
  size_t n = text.size();
  while (n > 0 && is_ascii_space(text[n - 1])) n--;
  text.erase(n);
}

unsigned safe_copy(char* dst, const char* src, size_t size) {
  if (!src) src = "";
  size_t len = strlen(src);
  if (size == 0 || !dst) return static_cast<unsigned>(len);
  // One byte is kept for the terminator: size 4 and "abcdef" give n = 3, "abc" in dst and 6 as the
  // result.
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<unsigned>(len);
}

int safe_append(char* dst, const char* src, size_t size) {
  if (!src) src = "";
  size_t src_len = strlen(src);
  if (size == 0 || !dst) return static_cast<int>(src_len);
  // Never look past the buffer for a terminator that is not there.
  size_t dst_len = strnlen(dst, size);
  if (dst_len < size - 1) {
    // With size 8, "abcde" in dst and "wxyz" to add, room is 2: dst becomes "abcdewx" and the
    // result is 9.
    size_t room = size - 1 - dst_len;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
  }
  return static_cast<int>(dst_len + src_len);
}

void copy_overlapping(char* dst, const char* src) {
  if (!dst || !src) return;
  while ((*dst++ = *src++) != '\0') {
  }
}
