// Small files that must survive a crash or a power cut whole or not at all:
// written to "<path>.tmp", flushed with fsync, renamed over the old file, and
// the directory flushed so that the rename itself is on disk. VM control's
// record that the task's VM was completely created uses it.
#pragma once

#include <string>

// Replaces path by a file holding text. Whatever stands at "<path>.tmp" (a
// leftover, a FIFO, a link, a directory) is cleared first. 0, or ERR_FOPEN,
// ERR_FWRITE (the temporary file could not be written or flushed) or
// ERR_RENAME; on failure the old file is left as it was and no temporary
// file remains.
int write_file_durably(const std::string& path, const std::string& text);

// Deletes path (a missing file is fine) and flushes its directory. 0 or ERR_UNLINK.
int delete_file_durably(const std::string& path);

// Flushes an existing file's data to disk (written by another program, for
// example). 0, or ERR_FOPEN / ERR_FSYNC.
int flush_file_to_disk(const std::string& path);

// ---- test seam ----
// While one lives, every durable write of a file of that name (the last part
// of its path) fails as a full disk makes it fail: ERR_FWRITE once the
// temporary file is open, the old file left as it was.
class ScopedFailingDurableWrite {
 public:
  explicit ScopedFailingDurableWrite(const std::string& name);
  ~ScopedFailingDurableWrite();
  ScopedFailingDurableWrite(const ScopedFailingDurableWrite&) = delete;
  ScopedFailingDurableWrite& operator=(const ScopedFailingDurableWrite&) = delete;

 private:
  std::string old_;
};
