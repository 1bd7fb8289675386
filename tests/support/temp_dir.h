// A temporary directory for one test, removed with everything in it when the
// test ends. Tests that touch files work inside one of these.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes the bytes to path()/name and returns that path.
  std::string write(const std::string& name, const std::string& content) const;
  // The bytes of path()/name, or "" when it cannot be read.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};
