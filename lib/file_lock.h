// An exclusive advisory lock on a lock file, held by this process until it is
// unlocked or the process ends; the runtime keeps one on its slot lock file.
#pragma once

struct FILE_LOCK {
  int fd = -1;          // descriptor of the open lock file, -1 when none
  bool locked = false;  // the lock is held

  FILE_LOCK() = default;
  // Closes the descriptor (releasing the lock); the file is not deleted.
  ~FILE_LOCK();
  FILE_LOCK(const FILE_LOCK&) = delete;
  FILE_LOCK& operator=(const FILE_LOCK&) = delete;

  // Opens (creating it if need be) and locks the file without waiting, and
  // makes sure the locked file is still the one the path names (else opens
  // the path again and retries). 0, ERR_OPEN if it cannot be opened,
  // ERR_FCNTL if another process holds the lock; the file stays open, so a
  // later call retries on it.
  int lock(const char* path);

  // Deletes the file (while still holding the lock), then releases the
  // lock; always 0.
  int unlock(const char* path);
};
