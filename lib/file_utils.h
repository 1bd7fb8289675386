// Wrappers over the POSIX file calls used for the files of the slot directory:
// open with retries, existence and type tests, size, copy, directory creation,
// deletion with retries and absolute paths. Paths are used as given (relative
// ones are relative to the working directory, the task's slot directory).
// Also brings in FILE_LOCK (lib/file_lock.h) and DIR_LISTER (lib/dir_lister.h).
#pragma once

#include <cstdio>
#include <string>

#include "lib/dir_lister.h"
#include "lib/file_lock.h"

// The path of the last file that delete_file() finally failed to delete, for
// the caller's diagnostics. Each thread has its own copy.
extern thread_local char zorva_failed_file[4096];

// fopen() with close-on-exec set. A file opened only for reading must be a
// regular file (a link to one is followed), and its open never waits. A
// missing file opened for reading gives null at once; any other failure waits
// a random fraction of a second, and retries (up to 5 times) only while the
// failure was an interrupted call.
FILE* fopen_retry(const char* path, const char* mode);

// stat() succeeds (symbolic links are followed).
bool file_exists(const char* path);

// The size in bytes; 0, or ERR_NOT_FOUND when stat() fails.
int file_size(const char* path, double& size);

// Copies the bytes of src to dst, then gives dst the owner, group and mode of
// src. 0, ERR_FOPEN, ERR_FREAD (reading src failed) or ERR_FWRITE.
int copy_file(const char* src, const char* dst);

// lstat() succeeds and the entry is a directory (a link to one is not).
bool is_dir(const char* path);

// lstat() succeeds and the entry is a symbolic link.
bool is_symlink(const char* path);

// Creates the directory with mode 0771 whatever the umask; an existing
// directory is fine. 0 or ERR_MKDIR.
int make_dir(const char* path);

// Deletes the file, retrying for about 5 seconds; a missing file is fine.
// 0, or ERR_UNLINK with the path left in zorva_failed_file.
int delete_file(const char* path);

// getcwd() into a buffer of 4096 bytes; the buffer, or null.
char* get_current_dir(char* buffer);

// The current directory, "/" and relative (when relative is not empty), in a
// buffer of 4096 bytes. If the result would not fit, or the current directory
// cannot be read, the buffer holds the empty text rather than a wrong path.
void absolute_path(const char* relative, char* buffer);

// The full path of the first regular, executable file of that name in a
// folder of PATH (/usr/local/bin:/usr/bin:/bin when PATH is unset), as
// posix_spawnp would run it; false, path untouched, when none has it.
bool find_on_path(const std::string& program, std::string& path);
