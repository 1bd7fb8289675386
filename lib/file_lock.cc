#include "lib/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_utils.h"

namespace {

// Each round needs a holder that deleted the file in between; a few are plenty.
constexpr int kLockRounds = 8;

// True when the descriptor's file is the one the path names now.
bool path_names_file_of(const char* path, int fd) {
  struct stat open_file, named_file;
  return fstat(fd, &open_file) == 0 && stat(path, &named_file) == 0 &&
         open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

}  // namespace

FILE_LOCK::~FILE_LOCK() {
  if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
  // The holder deletes the file when it lets go. A descriptor opened before
  // that (by an earlier try, or just before the deletion) then locks a file
  // that no path names any more, while a newcomer creates and locks a fresh
  // one: the lock counts only once it is on the file the path names.
  for (int round = 0; round < kLockRounds; ++round) {
    if (fd < 0) {
      fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
      if (fd < 0) return ERR_OPEN;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however the file grows
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    if (path_names_file_of(path, fd)) {
      locked = true;
      return 0;
    }
    close(fd);  // and with it the lock on the deleted file
    fd = -1;
  }
  return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* path) {
  // Only the holder deletes the file: a process that never got the lock must
  // not remove the one another process holds. It does so before letting go,
  // so whoever locks the file next finds it gone and opens the path afresh.
  if (locked) delete_file(path);
  if (fd >= 0) close(fd);
  fd = -1;
  locked = false;
  return 0;
}
