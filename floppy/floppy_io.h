// The floppy channel: a 28672-byte image attached to the VM as a floppy disk,
// used as a two-way mailbox between host and guest. VM creation builds the
// host-side object; the guest side (F_GUESTSIDE) opens the same image inside
// the VM. Each side writes its own data area and raises its control byte; the
// peer reads the area and lowers the byte.
#pragma once

#include <exception>
#include <fstream>
#include <string>

// Construction options, a bit set.
enum {
  F_NOZERO = 1,     // do not zero-fill the image after opening it
  F_NOCREATE = 2,   // open the existing image; create it only if that fails
  F_SYNCWAIT = 4,   // wait for the peer on send and receive
  F_THROW = 8,      // raise FloppyIOException (and stream exceptions) on errors
  F_GUESTSIDE = 16  // use the guest's areas and control bytes
};

// The one exception of the system: raised by FloppyIO built with F_THROW.
class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code_value, const std::string& message_text);
  const char* what() const noexcept override { return description_.c_str(); }

  int code;
  std::string message;

 private:
  std::string description_;  // message + ". Error code = " + code
};

class FloppyIO {
 public:
  FloppyIO(const char* path, int options = 0);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Writes the text (cut to output_size - 1 bytes) into this side's area,
  // zero-padded, and raises this side's control byte. In synchronised mode
  // waits until the peer lowered it. Returns the number of text bytes
  // written, or a negative error code.
  int send(const std::string& text);

  // Reads the peer's area (after waiting for its control byte in synchronised
  // mode) and lowers the peer's control byte. Returns the text's length, or a
  // negative error code with text emptied.
  int receive(std::string& text);
  // The text received, or "" after an error.
  std::string receive();

  // Zero-fills the whole image.
  void reset();
  // No error recorded and the stream is in good state.
  bool ready() const;
  // Forgets the recorded errors and clears the stream's error state.
  void clear();
  // Polls the byte at offset until it equals expected, every 0.25 s; fails
  // with -2 after timeout seconds (0 = wait for ever).
  int wait_sync(int offset, char expected, int timeout);
  // Records an error (newest message first in error_log) and returns code, or
  // throws it with throw_errors.
  int set_error(int code, const std::string& message);

  int input_offset = 0;
  int input_size = 0;
  int output_offset = 0;
  int output_size = 0;
  int input_sync_offset = 0;
  int output_sync_offset = 0;
  bool synchronized = false;
  int sync_timeout = 5;
  int error_code = 0;
  std::string error_log;
  bool throw_errors = false;
  std::fstream stream;
  int image_size = 28672;

 private:
  bool open_image(const char* path, std::ios_base::openmode mode);
};
