// Creating, attaching and removing the shared segment, either System V shared
// memory named by an integer key or a mapped file. The task attaches (runtime
// start-up); the client side (stand-in, tests) creates and destroys.
#pragma once

#include <sys/types.h>

#include <cstddef>

// System V. Errors: ERR_SHMGET (lookup or creation), ERR_SHMAT, ERR_SHMCTL.
int attach_shmem(key_t key, void** pp);
// Creates (mode 0666, else 0600) and attaches; a non-zero gid becomes the
// segment's owner group.
int create_shmem(key_t key, int size, gid_t gid, void** pp);
// Removes the segment; 0 if there is none.
int destroy_shmem(key_t key);
int detach_shmem(void* p);
// Prints key, id, size and attach count to standard error; ERR_SHMGET if not found.
int print_shmem_info(key_t key);

// Mapped file. Every failure returns ERR_SHMGET and leaves *pp null.
// Maps the whole existing, non-empty file shared and read-write.
int attach_shmem_mmap(const char* path, void** pp);
// Creates the file (mode 0666) if needed, extends it to size bytes, maps it.
int create_shmem_mmap(const char* path, size_t size, void** pp);
int detach_shmem_mmap(void* p, size_t size);
