/*
 * Builds the slot a task starts in, on small file helpers that report failure through their return
 * value. prepare_slot makes its two paths absolute, creates the directories, clears old markers,
 * then writes the init data, the link files and the project files in that order. build_init_data
 * works on text alone, so the same edits can be made without touching the disk. The first step
 * that fails ends the work with a message in error, and what earlier steps wrote stays in place.
 */
#include "tools/client/slot_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/client/init_data_edit.h"

// An empty file counts as read: streaming its buffer sets the fail bit on text, not on in, so the
// result is true with out empty. When the file cannot be opened, out keeps its old content.
bool read_whole_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

bool write_file_atomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, which keeps both on one filesystem; rename cannot
  // cross filesystems.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the text, so done marks where the next call goes on. An
  // interrupted call is repeated, and empty text skips the loop and gives an empty file.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close, so a bad close stops the rename and the
  // old target survives.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  // Each prefix that ends before a slash is created in turn, then the whole path: "/a/b" gives
  // mkdir "/a" at 2 and "/a/b" at 4. Starting at 1 skips a leading slash, which would otherwise
  // give an empty name.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir says when a plain file has the name, so the end result is checked to
  // be a directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// If the current directory cannot be read, the path comes back as it was given.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

namespace {

// <parent of slot>/project, as clients lay out slots/N beside projects.
std::string sibling_project_dir(std::string slot) {
  while (slot.size() > 1 && slot.back() == '/') slot.pop_back();
  // "/work/slots/0/" has lost its last slash by now and gives "/work/slots/project". For "/0" the
  // parent is the root, which is turned into an empty string below so that the result is
  // "/project" and not "//project".
  size_t slash = slot.rfind('/');
  std::string parent = slash == std::string::npos || slash == 0 ? "/" : slot.substr(0, slash);
  return (parent == "/" ? "" : parent) + "/project";
}

}  // namespace

bool build_init_data(const std::string& base, const ClientOptions& options, int shm_key,
                     int client_pid, const std::string& project_dir, std::string& out,
                     std::string& error) {
  // The edits build on each other in out, so the order counts: the caller's overrides and raw
  // elements meet text that already has the three values set here, and removals come last. After a
  // failure out holds a half-edited text and must not be used.
  out = base;
  if (!set_init_element(out, "shm_key", std::to_string(shm_key), error) ||
      !set_init_element(out, "client_pid", std::to_string(client_pid), error) ||
      !set_init_element(out, "project_dir", xml_escape(project_dir), error))
    return false;
  // Override values are plain text and get escaped; the init_xml values further down are markup
  // and go in as they are.
  for (const auto& kv : options.init_overrides)
    if (!set_init_element(out, kv.first, xml_escape(kv.second), error)) return false;
  // Raw content on lines of its own: the task copies some elements line by line.
  for (const auto& kv : options.init_xml)
    if (!set_init_element(out, kv.first, "\n" + kv.second + "\n", error)) return false;
  for (const auto& key : options.init_removes)
    if (!remove_init_element(out, key, error)) return false;
  return true;
}

bool prepare_slot(const ClientOptions& options, const std::string& fixture, int shm_key,
                  int client_pid, std::string& init_text, std::string& error) {
  std::string slot = absolute_path(options.slot);
  std::string project =
      options.project.empty() ? sibling_project_dir(slot) : absolute_path(options.project);
  if (!make_dirs(slot)) {
    error = "cannot create the slot directory " + slot + ": " + strerror(errno);
    return false;
  }
  if (!make_dirs(project)) {
    error = "cannot create the project directory " + project + ": " + strerror(errno);
    return false;
  }
  // A run's markers tell about that run only.
  for (const char* marker : {"zorva_finish_called", "zorva_temporary_exit"})
    unlink((slot + "/" + marker).c_str());

  // Without init data init_text is left untouched, so a caller has no text to rewrite later.
  if (options.no_init_data) {
    unlink((slot + "/init_data.xml").c_str());
  } else {
    std::string base_path = options.init_data.empty() ? fixture : options.init_data;
    std::string base;
    if (!read_whole_file(base_path, base)) {
      error = "cannot read the init data " + base_path;
      return false;
    }
    if (!build_init_data(base, options, shm_key, client_pid, project, init_text, error))
      return false;
    if (!write_file_atomic(slot + "/init_data.xml", init_text)) {
      error = "cannot write " + slot + "/init_data.xml";
      return false;
    }
  }
  for (const auto& link : options.links)
    if (!write_file_atomic(slot + "/" + link.first, link_file_text(link.second))) {
      error = "cannot write the link file " + link.first;
      return false;
    }
  // The content goes into the project directory and the slot gets only a link file of the same
  // name. With project "/w/project", the file "app.dat" is copied to "/w/project/app.dat" and the
  // slot's "app.dat" holds the link text for that path.
  for (const auto& file : options.project_files) {
    std::string content;
    if (!read_whole_file(file.second, content)) {
      error = "cannot read " + file.second;
      return false;
    }
    std::string target = project + "/" + file.first;
    if (!write_file_atomic(target, content) ||
        !write_file_atomic(slot + "/" + file.first, link_file_text(target))) {
      error = "cannot place the project file " + file.first;
      return false;
    }
  }
  return true;
}
