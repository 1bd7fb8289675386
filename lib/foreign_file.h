// Reading files that another party can write or replace: the guest through
// the shared directory, the client or any other process in the slot
// directory, where even the task's own records (the checkpoint file, the
// finish record, the creation mark) may be found damaged. Such a file is read
// only when it is a regular file, its open never waits (a FIFO or a device
// would stop the reader for good), and a read never takes more than the
// caller allows. A file of the slot is not read through a symbolic link: a
// link can lead out of the slot, to anything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Whether the last component of a name may be a symbolic link. Only a file
// that the client's set-up may rightly give as a link (the job file that a
// link file names) is opened through one.
enum class LINKS { REFUSED, FOLLOWED };

// The most that a read of a whole file takes (64 MiB); a larger file is not
// one of the task's, or its reader asks for a part.
constexpr size_t kMaxWholeFileBytes = size_t{64} << 20;

// Opens name, relative to the directory dir (AT_FDCWD: the working
// directory), for reading, without waiting. The descriptor, close-on-exec;
// -1 when name is a symbolic link (unless followed) or anything but a regular
// file (errno EINVAL), or cannot be opened (errno ENOENT when it is missing).
int open_foreign_file(int dir, const char* name, LINKS links = LINKS::REFUSED);

// Reads from offset until the end of the file, but at most max bytes, into
// out. False on a read error.
bool read_bounded(int fd, off_t offset, size_t max, std::string& out);

// Reads the file at path, opened as above with links refused, into out:
// with max 0 all of it (at most kMaxWholeFileBytes), else at most max bytes,
// the last ones when tail is set. 0; ERR_NOT_FOUND (missing), ERR_FOPEN (a
// link, not a regular file, or no access), ERR_FILE_TOO_BIG (a whole read of
// a larger file) or ERR_FREAD; out is empty after an error.
int read_foreign_file(const char* path, std::string& out, size_t max = 0, bool tail = false);

// Reads a small file of the task's own (a record) whole, as above: a file of
// more than limit bytes is not one it wrote and gives ERR_FILE_TOO_BIG.
int read_record_file(const char* path, std::string& out, size_t limit);
