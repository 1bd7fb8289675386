// Reading files that another party writes: the guest through the shared
// directory, the client or any other process in the slot directory. Such a
// file is read only when it is a regular file reached without following a
// symbolic link, its open never waits (a FIFO or a device would stop the
// reader for good), and a read never takes more than the caller allows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Opens name, relative to the directory dir (AT_FDCWD: the working
// directory), for reading. The descriptor, close-on-exec; -1 when name is a
// symbolic link or anything but a regular file, or cannot be opened.
int open_foreign_file(int dir, const char* name);

// Reads from offset until the end of the file, but at most max bytes, into
// out. False on a read error.
bool read_bounded(int fd, off_t offset, size_t max, std::string& out);
