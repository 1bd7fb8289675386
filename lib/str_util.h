// Small text routines used everywhere: whitespace stripping and bounded copy
// and append that always terminate their result.
#pragma once

#include <cstddef>
#include <string>

// A null source counts as the empty text; a null destination is left alone.

// Removes leading and trailing whitespace in place. Only bytes below 128 that
// isspace() accepts count; a byte of 128 or more ends the stripping on its side.
void strip_whitespace(char* buffer);
void strip_whitespace(std::string& text);

// Copies at most size-1 bytes of src into dst and terminates it (nothing when
// size is 0). Returns strlen(src): a result >= size means the text was cut.
unsigned safe_copy(char* dst, const char* src, size_t size);

// Appends as much of src to the text in dst as fits in size bytes with its
// terminator (nothing when size is 0 or dst is already full). Returns the
// length dst had before plus strlen(src); dst is never read past size bytes,
// so with size 0 that is strlen(src) alone.
int safe_append(char* dst, const char* src, size_t size);

// Copies the text at src, up to and including its NUL, to dst byte by byte
// from the front; correct when dst lies before src in the same buffer.
void copy_overlapping(char* dst, const char* src);
