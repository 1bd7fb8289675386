// Whole writes and copies on raw descriptors, for the code that cannot go
// through stdio: the log copies kept in the slot and the crash handler.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all size bytes, carrying on after short writes and interrupted
// calls. False when a write fails. Uses write(2) only, so a signal handler
// may call it.
bool write_all(int fd, const char* data, size_t size);

// Copies from in, at its current offset, to out until the end of in; adds the
// bytes copied to copied. False on a read or write error.
bool copy_rest(int in, int out, off_t& copied);
