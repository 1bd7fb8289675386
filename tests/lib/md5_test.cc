#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string text;
  const char* digest;
};

// "abcd...zabc..." cut to n bytes.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string all_bytes_four_times() {
  std::string s;
  for (int r = 0; r < 4; r++)
    for (int b = 0; b < 256; b++) s += static_cast<char>(b);
  return s;
}

const Case kCases[] = {
    // The test suite of RFC 1321.
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Around the padding boundaries: the length fits in the last block or
    // needs one more.
    {letters(55), "0d7ae056b2f015cd7dc67494efd658f1"},
    {letters(56), "31fcfb5165169eb55898e7e4cf34d19a"},
    {letters(63), "1b30c0670c15e7da3c2ba7bce77ebe99"},
    {letters(64), "a2eaf6295c32adc403865fd96a2f182b"},
    {letters(65), "eba2cce0ca8df47e62414a736b3105a2"},
    {letters(119), "b05187e08da41fa3ef16bd56afaafd99"},
    {letters(120), "62af9b597a9f55e16ab2b897387fc052"},
    {letters(128), "3e8c1ccbd71838ef3df4b72e57fb9bf6"},
    // Every byte value, NUL and high bytes included.
    {all_bytes_four_times(), "b2ea9f7fcea831a4a63b213f41a8855b"},
};

TEST(Md5, KnownDigests) {
  for (const Case& c : kCases) {
    EXPECT_EQ(c.digest, md5_string(c.text)) << "length " << c.text.size();
    char hex[33];
    EXPECT_EQ(0, md5_hex(c.text.data(), c.text.size(), hex));
    EXPECT_STREQ(c.digest, hex);
  }
}

TEST(Md5, PiecesGiveTheSameDigest) {
  // Split every case at several points, so pieces cross and end on block
  // boundaries.
  for (const Case& c : kCases) {
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      MD5_STATE md5;
      for (size_t at = 0; at < c.text.size(); at += piece) {
        size_t n = c.text.size() - at < piece ? c.text.size() - at : piece;
        md5.add(c.text.data() + at, n);
      }
      md5.add("", 0);
      uint8_t digest[16];
      md5.finish(digest);
      char hex[33];
      for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      EXPECT_STREQ(c.digest, hex) << "length " << c.text.size() << " piece " << piece;
    }
  }
}

}  // namespace
