/*
 * Creates and removes the shared segment in one of two forms, System V under a key or a mapped
 * file. Both create functions first destroy what the object holds, then store the pointer, the
 * form and the key or path, from which destroy later knows what to undo.
 */
#include "tools/client/client_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/shmem.h"

namespace {

// Size 0 and no flags make this a lookup that creates nothing. An error other than ENOENT, such as
// EACCES, counts as in use because a segment may exist there.
bool key_in_use(int key) { return shmget(key, 0, 0) >= 0 || errno != ENOENT; }

}  // namespace

// For pid 1234 (0x4D2) and attempt 1 the key is 0x5A4004D2. The result is a positive int, so it
// cannot clash with 0 (pick a key) or -1 (mapped file).
int client_segment_key(int pid, int attempt) {
  // Process ids fit 22 bits; the top bits mark the stand-in's keys.
  return 0x5A000000 | ((attempt & 3) << 22) | (pid & 0x3FFFFF);
}

bool ClientSegment::create_sysv(int key, std::string& error) {
  destroy();
  if (key == 0) {
    for (int attempt = 0; attempt < 4 && key == 0; ++attempt) {
      int candidate = client_segment_key(getpid(), attempt);
      if (!key_in_use(candidate)) key = candidate;
    }
    if (key == 0) {
      error = "no free shared-memory key for this process";
      return false;
    }
  } else if (key_in_use(key)) {
    error = "a shared segment with key " + std::to_string(key) + " already exists";
    return false;
  }
  void* p = nullptr;
  int rc = create_shmem(key, sizeof(SHM_SEGMENT), 0, &p);
  if (rc != 0) {
    error = "cannot create the shared segment (" + std::to_string(rc) + ")";
    destroy_shmem(key);
    return false;
  }
  // Stored before the permission steps so that destroy can remove the segment if one of them
  // fails.
  segment_ = static_cast<SHM_SEGMENT*>(p);
  key_ = key;
  sysv_ = true;
  // The task runs under the stand-in's own account: nobody else may read
  // its messages or send it control requests.
  int id = shmget(key, 0, 0);
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
    error = "cannot read the shared segment's permissions";
    destroy();
    return false;
  }
  // IPC_SET also writes the owner ids, so IPC_STAT filled ds first to leave them unchanged.
  ds.shm_perm.mode = 0600;
  if (shmctl(id, IPC_SET, &ds) != 0) {
    error = "cannot restrict the shared segment to this user";
    destroy();
    return false;
  }
  segment_clear(*segment_);
  return true;
}

bool ClientSegment::create_mmap(const std::string& path, std::string& error) {
  destroy();
  // A file left by an earlier run may hold stale messages.
  unlink(path.c_str());
  void* p = nullptr;
  if (create_shmem_mmap(path.c_str(), sizeof(SHM_SEGMENT), &p) != 0) {
    error = "cannot create the mapped segment " + path + ": " + strerror(errno);
    return false;
  }
  segment_ = static_cast<SHM_SEGMENT*>(p);
  key_ = -1;
  sysv_ = false;
  path_ = path;
  chmod(path.c_str(), 0600);
  segment_clear(*segment_);
  return true;
}

void ClientSegment::destroy() {
  if (!segment_) return;
  if (sysv_) {
    detach_shmem(segment_);
    destroy_shmem(key_);
  } else {
    detach_shmem_mmap(segment_, sizeof(SHM_SEGMENT));
    unlink(path_.c_str());
  }
  segment_ = nullptr;
}
