// System V and file-mapped shared segments.
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/unique_fd.h"

// Gives processes a common block of memory, either a System V segment found by its key or a mapped
// file. Creating a System V segment ends in the ordinary attach, so both sides get their pointer
// the same way. Detaching unmaps the memory from the calling process, while removing a System V
// segment is a separate step. The System V functions write the caller's pointer only on success.
int attach_shmem(key_t key, void** pp) {
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *pp = p;
  return 0;
}

int create_shmem(key_t key, int size, gid_t gid, void** pp) {
  // Without IPC_EXCL an existing segment with this key is reused; the call fails if that one is
  // smaller than size.
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return ERR_SHMGET;
  }
  if (gid) {
    // IPC_SET writes the owner, group and mode together, so the current record is read first and
    // just the group changed.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
      perror("shmget: shmctl STAT");
      return ERR_SHMGET;
    }
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds) < 0) {
      perror("shmget: shmctl IPC_SET");
      return ERR_SHMGET;
    }
  }
  return attach_shmem(key, pp);
}

int destroy_shmem(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) {
    perror("shmctl STAT");
    return ERR_SHMCTL;
  }
  // The memory itself goes away once the last attached process has detached.
  if (shmctl(id, IPC_RMID, &ds) < 0) {
    perror("shmctl RMID");
    return ERR_SHMCTL;
  }
  return 0;
}

// Returns shmdt's own 0 or -1, not an ERR_ code.
int detach_shmem(void* p) { return shmdt(p); }

int print_shmem_info(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) return ERR_SHMGET;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
          id, static_cast<int>(ds.shm_segsz), static_cast<int>(ds.shm_nattch));
  return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
  *pp = nullptr;
  UNIQUE_FD fd(open(path, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return ERR_SHMGET;
  struct stat st;
  // A mapping of length 0 is refused by mmap, hence the test for an empty file.
  if (fstat(fd.get(), &st) < 0 || st.st_size <= 0) return ERR_SHMGET;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                 fd.get(), 0);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
  *pp = nullptr;
  if (size == 0) return ERR_SHMGET;
  UNIQUE_FD fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return ERR_SHMGET;
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return ERR_SHMGET;
  // Writing the last byte extends a short file: for size 4096 it goes to offset 4095, and the gap
  // reads as zeros. Touching mapped pages beyond the file's end would raise SIGBUS. A longer file
  // keeps its length.
  if (static_cast<size_t>(st.st_size) < size) {
    const char zero = 0;
    if (pwrite(fd.get(), &zero, 1, static_cast<off_t>(size - 1)) != 1) return ERR_SHMGET;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

// The size must be the mapped one; attach_shmem_mmap does not report it, so its caller has to know
// it.
int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size); }
