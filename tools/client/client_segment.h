// The shared segment as the client stand-in owns it: created before the task
// starts, System V (under a key no live process uses) or the mapped file
// zorva_mmap_file, and always removed again when the stand-in ends.
#pragma once

#include <string>

#include "runtime/channel.h"

class ClientSegment {
 public:
  ClientSegment() = default;
  ~ClientSegment() { destroy(); }
  ClientSegment(const ClientSegment&) = delete;
  ClientSegment& operator=(const ClientSegment&) = delete;

  // key 0 picks a free key derived from the process id; a given key must not
  // be in use yet (another task's segment is never taken over).
  bool create_sysv(int key, std::string& error);
  // Creates (or recreates) the file at path and maps it.
  bool create_mmap(const std::string& path, std::string& error);
  // Detaches and removes the segment (or the file); safe to call twice.
  void destroy();

  SHM_SEGMENT* get() const { return segment_; }
  int key() const { return key_; }  // -1 for a mapped file

 private:
  SHM_SEGMENT* segment_ = nullptr;
  int key_ = 0;
  bool sysv_ = false;
  std::string path_;
};

// The key the stand-in tries for its process: unique among live processes.
int client_segment_key(int pid, int attempt);
