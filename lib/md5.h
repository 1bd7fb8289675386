// The MD5 message digest (RFC 1321) as 32 lower-case hexadecimal digits; the
// driver derives the VM's name from the digest of the task's result name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An MD5 computation fed in any number of pieces.
class MD5_STATE {
 public:
  MD5_STATE();
  void add(const void* data, size_t length);
  // The 16 digest bytes; the state is spent afterwards.
  void finish(uint8_t digest[16]);

 private:
  void transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes added so far
  uint8_t buffer_[64];
};

// Fills hex (33 bytes) with the digest of the bytes and a NUL; always 0.
int md5_hex(const void* data, size_t length, char hex[33]);

// The digest of the string's bytes (its length, no terminator).
std::string md5_string(const std::string& text);
