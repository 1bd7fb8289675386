#include "lib/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_utils.h"

FILE_LOCK::~FILE_LOCK() {
  if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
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
  locked = true;
  return 0;
}

int FILE_LOCK::unlock(const char* path) {
  if (fd >= 0) close(fd);
  fd = -1;
  // Only the holder deletes the file: a process that never got the lock must
  // not remove the one another process holds.
  if (locked) delete_file(path);
  locked = false;
  return 0;
}
