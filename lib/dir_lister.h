// Lists the names in a directory, leaving out those that begin with "." (so
// never "." or ".."); used to walk the slot and shared directories.
#pragma once

#include <dirent.h>

#include <string>

class DIR_LISTER {
 public:
  // A lister on no directory when it cannot be opened.
  explicit DIR_LISTER(const char* path);
  ~DIR_LISTER();
  DIR_LISTER(const DIR_LISTER&) = delete;
  DIR_LISTER& operator=(const DIR_LISTER&) = delete;

  // The directory could be opened.
  bool is_open() const { return dir_ != nullptr; }

  // The next name, in the directory's own order; false when there are no more
  // or the directory could not be opened.
  bool next(std::string& name);

 private:
  DIR* dir_ = nullptr;
};
