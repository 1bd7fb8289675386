/*
 * Gives a test a uniquely named directory of its own with whole-file reads and writes, and a scope
 * guard that moves the process-wide working directory. Constructors throw when setup fails, while
 * the destructors do not.
 */
#include "tests/support/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vmtender-test-XXXXXX";
  // mkdtemp fills in the six X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, because remove() fails on one that isn't
  // empty; FTW_PHYS removes a symlink itself instead of walking into its target.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& path) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
  previous_ = buffer;
  if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed for " + path);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  if (chdir(previous_.c_str()) != 0) perror("chdir back");
}
