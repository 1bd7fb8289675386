/*
 * Opens a directory stream once, hands out its names one per call to next(), and closes it on
 * destruction.
 */
#include "lib/dir_lister.h"

DIR_LISTER::DIR_LISTER(const char* path) : dir_(opendir(path)) {}

DIR_LISTER::~DIR_LISTER() {
  if (dir_) closedir(dir_);
}

bool DIR_LISTER::next(std::string& name) {
  if (!dir_) return false;
  while (struct dirent* entry = readdir(dir_)) {
    if (entry->d_name[0] == '.') continue;
    // The entry belongs to the stream and a later readdir may overwrite it, so the name is copied
    // out.
    name = entry->d_name;
    return true;
  }
  return false;
}
