#include "lib/file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/error_codes.h"
#include "lib/foreign_file.h"
#include "lib/process_utils.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"

thread_local char zorva_failed_file[4096];

namespace {

// A random wait of 0 to `scale` seconds, from the process's rand() sequence.
void random_wait(double scale) { sleep_seconds(scale * rand() / 2147483647.0); }

void set_close_on_exec(FILE* f) { fcntl(fileno(f), F_SETFD, FD_CLOEXEC); }

bool reads_only(const char* mode) { return mode[0] == 'r' && !strchr(mode, '+'); }

// A file to read is opened as every file of the slot is (lib/foreign_file.h),
// so that a FIFO or a device where it should be cannot stop the reader.
FILE* open_for_reading(const char* path, const char* mode) {
  int fd = open_foreign_file(AT_FDCWD, path, LINKS::FOLLOWED);
  if (fd < 0) return nullptr;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

// The stream is opened with close-on-exec already set ("e"), so that a child
// started by another thread between open and fcntl cannot inherit it.
FILE* open_close_on_exec(const char* path, const char* mode) {
  if (reads_only(mode)) return open_for_reading(path, mode);
  char with_cloexec[32];
  if (strlen(mode) + 2 > sizeof with_cloexec) {
    FILE* f = fopen(path, mode);
    if (f) set_close_on_exec(f);
    return f;
  }
  snprintf(with_cloexec, sizeof with_cloexec, "%se", mode);
  return fopen(path, with_cloexec);
}

}  // namespace

FILE* fopen_retry(const char* path, const char* mode) {
  // A missing input file is not worth waiting for.
  if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
  FILE* f = open_close_on_exec(path, mode);
  if (f) return f;
  for (int attempt = 0; attempt < 5; attempt++) {
    int err = errno;
    random_wait(1.0);
    if (err != EINTR) {
      errno = err;
      return nullptr;
    }
    f = open_close_on_exec(path, mode);
    if (f) return f;
  }
  return nullptr;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int file_size(const char* path, double& size) {
  struct stat st;
  if (stat(path, &st) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(st.st_size);
  return 0;
}

int copy_file(const char* src, const char* dst) {
  FILE* in = fopen_retry(src, "r");
  if (!in) return ERR_FOPEN;
  struct stat src_stat;
  bool have_src_stat = fstat(fileno(in), &src_stat) == 0;
  // Opening the destination for writing would empty a source that is the
  // same file; there is nothing to copy then.
  struct stat dst_stat;
  if (have_src_stat && stat(dst, &dst_stat) == 0 && dst_stat.st_dev == src_stat.st_dev &&
      dst_stat.st_ino == src_stat.st_ino) {
    fclose(in);
    return 0;
  }
  FILE* out = fopen_retry(dst, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  int retval = 0;
  std::vector<char> block(65536);
  for (;;) {
    size_t n = fread(block.data(), 1, block.size(), in);
    if (n == 0) break;
    if (fwrite(block.data(), 1, n, out) < n) {
      retval = ERR_FWRITE;
      break;
    }
  }
  if (!retval && ferror(in)) retval = ERR_FREAD;
  // Data still buffered can fail to reach the disk (a full disk shows here).
  if (fflush(out) != 0 && !retval) retval = ERR_FWRITE;
  // The owner, group and mode of what was actually read (a link's target),
  // applied to what was actually written; failures here do not count.
  if (have_src_stat) {
    if (fchown(fileno(out), src_stat.st_uid, src_stat.st_gid) != 0) {
    }
    if (fchmod(fileno(out), src_stat.st_mode & 07777) != 0) {
    }
  }
  fclose(in);
  if (fclose(out) != 0 && !retval) retval = ERR_FWRITE;
  return retval;
}

bool is_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int make_dir(const char* path) {
  if (is_dir(path)) return 0;
  if (mkdir(path, 0771) != 0) return ERR_MKDIR;
  // The mode is set on the new directory itself rather than by clearing the
  // process umask, which would also loosen files other threads create
  // meanwhile.
  // A mode that cannot be set leaves the directory as mkdir made it.
  UNIQUE_FD dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) {
    struct stat st;
    mode_t keep = fstat(dir.get(), &st) == 0 ? (st.st_mode & S_ISGID) : 0;
    fchmod(dir.get(), 0771 | keep);
  }
  return 0;
}

int delete_file(const char* path) {
  // lstat, so that a link whose target is gone is still deleted.
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  // Five seconds of retries, on the monotonic clock: a host clock set
  // meanwhile neither holds the task for the step nor cuts the retries short.
  const double start = monotonic_time();
  do {
    random_wait(2.0);
    if (unlink(path) == 0 || errno == ENOENT) return 0;
  } while (monotonic_time() - start < 5);
  safe_copy(zorva_failed_file, path, sizeof zorva_failed_file);
  return ERR_UNLINK;
}

char* get_current_dir(char* buffer) { return getcwd(buffer, 4096); }

void absolute_path(const char* relative, char* buffer) {
  const size_t kSize = 4096;
  char cwd[kSize];
  if (!getcwd(cwd, sizeof cwd)) {
    buffer[0] = '\0';
    return;
  }
  if (!relative || !*relative) {
    safe_copy(buffer, cwd, kSize);
    return;
  }
  if (strlen(cwd) + 1 + strlen(relative) >= kSize) {
    buffer[0] = '\0';
    return;
  }
  safe_copy(buffer, cwd, kSize);
  safe_append(buffer, "/", kSize);
  safe_append(buffer, relative, kSize);
}

bool find_on_path(const std::string& program, std::string& path) {
  const char* search = getenv("PATH");
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}
