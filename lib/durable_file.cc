#include "lib/durable_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/unique_fd.h"

namespace {

// The name whose writes the test seam makes fail ("" for none).
std::string& failing_name() {
  static std::string name;
  return name;
}

// How deep a directory in the way is cleared; one planted deeper stays, and
// the write fails as it would have.
constexpr int kClearDepth = 32;

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void flush_directory_of(const std::string& path) {
  UNIQUE_FD fd(open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

// Removes the entry name of the directory dir, never through a link: a
// directory goes with everything in it, as long as it is on dir's own file
// system. Every step names an entry relative to a directory held open, so a
// link put in a directory's place meanwhile is removed, not followed.
void remove_entry_at(int dir, const char* name, dev_t device, int depth) {
  if (unlinkat(dir, name, 0) == 0 || errno != EISDIR || depth >= kClearDepth) return;
  UNIQUE_FD inner(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (inner.get() < 0 || fstat(inner.get(), &info) != 0 || info.st_dev != device) return;
  int listed = dup(inner.get());
  DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!entries) {
    if (listed >= 0) close(listed);
    return;
  }
  while (struct dirent* entry = readdir(entries)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    remove_entry_at(inner.get(), entry->d_name, device, depth + 1);
  }
  closedir(entries);
  unlinkat(dir, name, AT_REMOVEDIR);
}

// Clears whatever stands where the temporary file goes: a crash's leftover,
// or something another process put there (a FIFO would hold the open, a link
// lead the write out of the directory, a directory make every write of the
// record fail for good). Only that one name of the record's directory goes.
void clear_temporary(const std::string& temporary) {
  if (unlink(temporary.c_str()) == 0 || errno != EISDIR) return;
  UNIQUE_FD dir(open(directory_of(temporary).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (dir.get() < 0 || fstat(dir.get(), &info) != 0) return;
  driver_log("NOTE: a directory stood where %s is written first: it is removed.\n",
             name_of(temporary).c_str());
  remove_entry_at(dir.get(), name_of(temporary).c_str(), info.st_dev, 0);
}

}  // namespace

int write_file_durably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  clear_temporary(temporary);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_FOPEN;
  bool ok = failing_name() != name_of(path) && write_all(fd, text.data(), text.size()) &&
            fsync(fd) == 0;
  if (close(fd) != 0) ok = false;  // a failed close can mean lost data on some filesystems
  if (!ok) {
    unlink(temporary.c_str());
    return ERR_FWRITE;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ERR_RENAME;
  }
  flush_directory_of(path);
  return 0;
}

int delete_file_durably(const std::string& path) {
  // A file that is already missing still gets its directory flushed, since the earlier removal may
  // not have reached the disk.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ERR_UNLINK;
  flush_directory_of(path);
  return 0;
}

int flush_file_to_disk(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if path names a FIFO. Read access is
  // enough for fsync.
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ERR_FOPEN;
  return fsync(fd.get()) == 0 ? 0 : ERR_FSYNC;
}

ScopedFailingDurableWrite::ScopedFailingDurableWrite(const std::string& name)
    : old_(failing_name()) {
  failing_name() = name;
}

ScopedFailingDurableWrite::~ScopedFailingDurableWrite() { failing_name() = old_; }
