// The floppy image as the guest may leave it: any length, any bytes. The
// host side (and the guest side) receive the peer's text from it; the text is
// the peer's area up to its first NUL, and the peer's control byte is lowered.
#include <cstring>
#include <string>

#include "floppy/floppy_io.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string read_back(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool guest_side = data[0] & 1;
  // Inputs grow to the image's size by repetition, so that short inputs
  // still fill the areas the sides read.
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2 && !image.empty()) {
    while (image.size() < 28672) image += image;
    image.resize(28672 + (data[0] >> 2) % 3 - 1);  // a byte short, exact, or a byte long
  }
  static const std::string path = fuzz::temp_path("vm_floppy.img");
  fuzz::write_file(path, image);

  std::string text = "unchanged";
  int rc;
  int input_offset, input_size, sync_offset;
  {
    FloppyIO floppy(path.c_str(), F_NOCREATE | F_NOZERO | (guest_side ? F_GUESTSIDE : 0));
    input_offset = floppy.input_offset;
    input_size = floppy.input_size;
    sync_offset = floppy.input_sync_offset;
    rc = floppy.receive(text);
  }
  if (image.size() < static_cast<size_t>(input_offset + input_size)) {
    FUZZ_CHECK(rc < 0 && text.empty());
    return 0;
  }
  FUZZ_CHECK(rc >= 0);
  FUZZ_CHECK(static_cast<size_t>(rc) == text.size() && rc < input_size + 1);
  std::string area =
      image.substr(static_cast<size_t>(input_offset), static_cast<size_t>(input_size));
  FUZZ_CHECK(text == std::string(area.c_str()));
  std::string after = read_back(path);
  FUZZ_CHECK(after.size() > static_cast<size_t>(sync_offset) && after[sync_offset] == '\0');
  return 0;
}
