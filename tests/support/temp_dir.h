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

// Makes a directory the working directory for one scope (a slot directory,
// for code that works on relative paths) and goes back afterwards.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};
