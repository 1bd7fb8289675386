// Trickle messages and upload requests travel as files of the slot directory;
// the timer thread announces new ones on trickle_up and reads the client's
// answers on trickle_down.
#include "runtime/trickle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/foreign_file.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "runtime/messages.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {

constexpr char kTrickleUpFile[] = "trickle_up.xml";
constexpr char kTrickleUpTemporary[] = "trickle_up.xml.tmp";
constexpr const char* kUploadRequestPrefix = "zorva_ufr_";
constexpr const char* kUploadStatusPrefix = "zorva_ufs_";
constexpr size_t kUploadStatusPrefixLen = 10;
constexpr size_t kUploadStatusLineMax = 255;

// open(2), carried on after an interrupted call. Files that others may have
// planted in the slot are never followed through a link and never waited on.
int open_in_slot(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The first line of a file as fgets() reads it into a buffer of
// kUploadStatusLineMax + 1 bytes: up to and with the line feed, at most that
// many bytes. False when nothing could be read.
bool read_first_line(int fd, std::string& line) {
  if (!read_bounded(fd, 0, kUploadStatusLineMax, line) || line.empty()) return false;
  size_t end = line.find('\n');
  if (end != std::string::npos) line.resize(end + 1);
  line.resize(strlen(line.c_str()));  // a text read from a file ends at a NUL
  return true;
}

}  // namespace

int zorva_send_trickle_up(const char* variety, const char* body) {
  std::string text = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
  if (body) text += body;
  // The client may read trickle_up.xml at any moment, so it appears whole or
  // not at all: written under another name, flushed, then renamed.
  unlink(kTrickleUpTemporary);  // left by a send that ended midway, or planted
  int fd = open_in_slot(kTrickleUpTemporary, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return ERR_FOPEN;
  bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  // A message that never reached the disk must not be announced.
  if (!ok) {
    unlink(kTrickleUpTemporary);
    return ERR_WRITE;
  }
  if (rename(kTrickleUpTemporary, kTrickleUpFile) != 0) {
    unlink(kTrickleUpTemporary);
    return ERR_RENAME;
  }
  runtime_state.trickle_up_written = true;
  runtime_state.have_new_trickle_up = true;
  return 0;
}

bool zorva_trickle_up_pending() {
  RUNTIME_STATE& rt = runtime_state;
  // Without a client nobody takes the file; each trickle-up replaces the last.
  if (rt.standalone || !rt.segment) return false;
  if (rt.have_new_trickle_up) return true;
  struct stat st;
  if (lstat(kTrickleUpFile, &st) != 0) return false;
  // An earlier run's file that the client never took: announce it again.
  if (!rt.trickle_up_written.exchange(true)) rt.have_new_trickle_up = true;
  return true;
}

bool zorva_receive_trickle_down(char* buf, int len) {
  RUNTIME_STATE& rt = runtime_state;
  rt.watch_trickle_down = true;
  if (!rt.trickle_down_pending) return false;
  char dir[4096];
  absolute_path("", dir);
  DIR_LISTER lister(dir);
  std::string name;
  while (lister.next(name)) {
    if (name.find("trickle_down") == std::string::npos) continue;
    if (len > 0) safe_copy(buf, name.c_str(), static_cast<size_t>(len));
    return true;
  }
  rt.trickle_down_pending = false;
  return false;
}

int zorva_upload_file(const char* logical_name) {
  // The request names the logical file; resolving it can fail only for a
  // missing name.
  if (!logical_name) return ERR_NULL;
  std::string path = std::string(kUploadRequestPrefix) + logical_name;
  UNIQUE_FD fd(open_in_slot(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FOPEN;
  runtime_state.have_new_upload_file = true;
  runtime_state.watch_trickle_down = true;
  return 0;
}

int zorva_upload_status(const char* logical_name) {
  if (!logical_name) return ERR_NOT_FOUND;
  RUNTIME_STATE& rt = runtime_state;
  std::lock_guard<std::mutex> guard(rt.upload_mutex);
  for (const UPLOAD_FILE_STATUS& s : rt.upload_file_statuses) {
    if (s.name == logical_name) return s.status;
  }
  return ERR_NOT_FOUND;
}

void handle_upload_file_status() {
  char dir[4096];
  absolute_path("", dir);
  DIR_LISTER lister(dir);
  std::string entry;
  while (lister.next(entry)) {
    if (entry.compare(0, kUploadStatusPrefixLen, kUploadStatusPrefix) != 0) continue;
    std::string logical = entry.substr(kUploadStatusPrefixLen, 255);
    // The client writes these files, but so may anyone: a FIFO or a link of
    // that name must not stop the timer thread or lead it out of the slot.
    UNIQUE_FD fd(open_foreign_file(AT_FDCWD, entry.c_str()));
    if (fd.get() < 0) {
      runtime_log("handle_file_upload_status: can't open %s\n", entry.c_str());
      continue;
    }
    std::string line;
    bool have_line = read_first_line(fd.get(), line);
    int status;
    if (have_line && parse_upload_status_line(line.c_str(), status)) {
      std::lock_guard<std::mutex> guard(runtime_state.upload_mutex);
      runtime_state.upload_file_statuses.push_back({logical, status});
      continue;
    }
    if (have_line) line.resize(strcspn(line.c_str(), "\r\n"));
    runtime_log("handle_upload_file_status: can't parse %s\n",
                have_line ? line.c_str() : entry.c_str());
  }
}
