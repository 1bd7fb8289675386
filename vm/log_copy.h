// The slot's copy of a live VirtualBox log (VBox.log, VBoxSVC.log), kept up
// to date at every read so that the last known content outlives the VM. A VM
// log can grow by megabytes a second when the guest floods it, so the copy
// is bounded: up to LOG_COPY_LIMIT it equals the live file byte for byte;
// beyond, it holds the live file's first LOG_COPY_HEAD bytes (the process id
// and the start-up lines), one marker line saying how many bytes were left
// out, and the live file's last LOG_COPY_TAIL or more bytes (the end that the
// failure diagnosis reads). A read appends only the new bytes, after checking
// that what was copied before is still the live file's (its first and last
// blocks); a log rewritten in place, replaced, or cut is copied afresh.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

constexpr off_t LOG_COPY_LIMIT = 6 << 20;
constexpr off_t LOG_COPY_HEAD = 2 << 20;
constexpr off_t LOG_COPY_TAIL = 2 << 20;

// The marker line between the head and the tail of a bounded copy.
std::string log_copy_marker(long long left_out);

class LOG_COPY {
 public:
  // Brings the file at copy up to date with the live file at live. A fresh
  // copy is written beside it and renamed into place, so an existing file is
  // never truncated; when copy is the live file itself (same device and
  // inode, as when the VirtualBox home is the slot), nothing is written.
  // False when there is no live file to read (the copy stays as it is).
  bool sync(const std::string& live, const std::string& copy);

 private:
  // copy_stat: the copy as it stands (copy_present false when it is missing).
  bool unchanged_since_last_sync(int live_fd, const struct stat& live, bool copy_present,
                                 const struct stat& copy_stat);
  bool append(int live_fd, off_t live_size, const std::string& copy);
  void copy_afresh(int live_fd, const struct stat& live, const std::string& copy);

  bool valid_ = false;
  dev_t device_ = 0;  // the live file
  ino_t inode_ = 0;
  off_t copied_ = 0;  // the live file's bytes the copy stands for
  dev_t copy_device_ = 0;
  ino_t copy_inode_ = 0;
  off_t copy_size_ = 0;
  std::string first_block_;  // the live file's first bytes as copied
  std::string last_block_;   // its bytes just before copied_
};
