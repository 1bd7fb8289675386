/*
 * Moves the process into a temporary directory on construction and undoes this in reverse on
 * destruction, using the descriptors saved in between.
 */
#include "driver/scratch_run.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

const char kLogName[] = "stderr.txt";

// remove() takes files and empty directories alike; a non-zero result ends the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

SCRATCH_RUN::SCRATCH_RUN() {
  char pattern[] = "/tmp/vmtender-XXXXXX";
  if (!mkdtemp(pattern)) return;
  dir_ = pattern;
  home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_ < 0 || chdir(dir_.c_str()) != 0) return;
  int log = open(kLogName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    // Text still buffered belongs to the old standard error, so it is flushed before the switch.
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);
  }
  ok_ = true;
}

SCRATCH_RUN::~SCRATCH_RUN() {
  fflush(stderr);
  if (saved_stderr_ >= 0) {
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
  }
  if (home_ >= 0) {
    if (ok_ && fchdir(home_) != 0) perror("vmtender: back to the working directory");
    close(home_);
  }
  // Contents go before their directory (FTW_DEPTH), and symbolic links are removed, not followed
  // (FTW_PHYS).
  if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string SCRATCH_RUN::logged() const {
  fflush(stderr);
  std::ifstream file(dir_ + "/" + kLogName);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
