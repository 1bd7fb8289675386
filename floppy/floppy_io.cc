// The floppy mailbox between host and guest.
#include "floppy/floppy_io.h"

#include <math.h>

#include <vector>

#include "lib/process_utils.h"

namespace {

const char kNotReady[] = "Stream is not ready!";
const char kBadSend[] = "I/O Stream reported no-good state while sending!";
const char kBadReceive[] = "I/O Stream reported no-good state while receiving!";
const char kBadSync[] = "I/O Stream reported no-good state while waiting for sync!";
const char kTimedOut[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kNoCreateFailed[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";

}  // namespace

// Built from the parameters, what() reads for example "Stream is not ready!. Error code = -4".
FloppyIOException::FloppyIOException(int code_value, const std::string& message_text)
    : code(code_value),
      message(message_text),
      description_(message_text + ". Error code = " + std::to_string(code_value)) {}

FloppyIO::FloppyIO(const char* path, int options) {
  error_code = 0;
  error_log.clear();

  std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
  if (!(options & F_NOCREATE)) mode |= std::ios_base::trunc;
  // The mask is set before the open, so a failed open throws as well; open_image turns that into
  // false, which lets the fallback below run in both modes.
  if (options & F_THROW) {
    throw_errors = true;
    stream.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  }

  bool created = false;
  if (options & F_NOCREATE) {
    if (!open_image(path, mode)) {
      stream.clear();
      // Opening for in and out alone fails on a missing file; adding trunc creates it. The new
      // file is empty, so created forces the zero-fill at the end even with F_NOZERO.
      if (!open_image(path, mode | std::ios_base::trunc)) {
        set_error(-3, kNoCreateFailed);
        return;
      }
      created = true;
    }
  } else if (!open_image(path, mode)) {
    set_error(-3, kCreateFailed);
    return;
  }

  image_size = 28672;
  // Two data areas, then two control bytes: area is 28672 / 2 - 1 = 14335, so the areas start at 0
  // and 14335 and the control bytes sit at 28670 and 28671. The guest's offsets mirror the host's:
  // one side's output is the other's input.
  int area = image_size / 2 - 1;
  if (options & F_GUESTSIDE) {
    input_offset = 0;
    output_offset = area;
    input_sync_offset = 2 * area;
    output_sync_offset = 2 * area + 1;
  } else {
    input_offset = area;
    output_offset = 0;
    input_sync_offset = 2 * area + 1;
    output_sync_offset = 2 * area;
  }
  input_size = area;
  output_size = area;
  synchronized = (options & F_SYNCWAIT) != 0;
  sync_timeout = 5;

  if (!(options & F_NOZERO) || created) reset();
}

FloppyIO::~FloppyIO() {
  // A failing close must not throw out of the destructor.
  stream.exceptions(std::ios_base::goodbit);
  if (stream.is_open()) stream.close();
}

// Opens the image; with the stream's exception mask set, a failed open is
// still reported as false so that the F_NOCREATE fallback and the error
// codes work the same in both modes.
bool FloppyIO::open_image(const char* path, std::ios_base::openmode mode) {
  try {
    stream.open(path, mode);
  } catch (const std::ios_base::failure&) {
    clear();
    return false;
  }
  return stream.is_open() && stream.good();
}

void FloppyIO::reset() {
  if (!ready()) {
    set_error(-4, kNotReady);
    return;
  }
  // The control bytes are zeroed too, so a message still waiting in either direction is dropped.
  std::vector<char> zeros(static_cast<size_t>(image_size), 0);
  stream.seekp(0);
  stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  stream.flush();
}

// A recorded error sticks: after a timeout (-2) the next send or receive fails with -4 until
// clear() is called.
bool FloppyIO::ready() const { return error_code == 0 && stream.good(); }

void FloppyIO::clear() {
  error_code = 0;
  error_log.clear();
  std::ios_base::iostate mask = stream.exceptions();
  stream.exceptions(std::ios_base::goodbit);
  stream.clear();
  // Setting the mask checks the stream's state at once and would throw on a leftover failbit, so
  // it comes after the clear.
  stream.exceptions(mask);
}

int FloppyIO::set_error(int code, const std::string& message) {
  error_code = code;
  if (error_log.empty()) {
    error_log = message;
  } else {
    error_log = message + " (" + error_log + ")";
  }
  // Thrown only after code and log are recorded, so a catcher can still read both from the object.
  if (throw_errors) throw FloppyIOException(code, message);
  return code;
}

int FloppyIO::send(const std::string& text) {
  if (!ready()) return set_error(-4, kNotReady);

  std::vector<char> buffer(static_cast<size_t>(output_size), 0);
  size_t length = text.size();
  // One byte stays zero to end the text for the reader: of 20000 bytes, 14334 are sent.
  if (length > buffer.size() - 1) length = buffer.size() - 1;
  text.copy(buffer.data(), length);

  if (!stream.good()) return set_error(-1, kBadSend);
  // The whole area is written, so no tail of a longer earlier message survives, and it goes before
  // the control byte that announces it.
  stream.seekp(output_offset);
  stream.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (!stream.good()) return set_error(-1, kBadSend);

  stream.seekp(output_sync_offset);
  stream.put(1);
  stream.flush();
  // Without the control byte on disk the peer never looks at the message.
  if (!stream.good()) return set_error(-1, kBadSend);

  if (synchronized) {
    int r = wait_sync(output_sync_offset, 0, sync_timeout);
    if (r < 0) return r;
  }
  return static_cast<int>(length);
}

int FloppyIO::receive(std::string& text) {
  text.clear();
  if (!ready()) return set_error(-4, kNotReady);

  if (synchronized) {
    int r = wait_sync(input_sync_offset, 1, sync_timeout);
    if (r < 0) return r;
  }
  if (!stream.good()) return set_error(-1, kBadReceive);

  // The guest may have shortened the image: a short read is an error, and
  // only the bytes actually read are looked at.
  std::vector<char> buffer(static_cast<size_t>(input_size), 0);
  stream.seekg(input_offset);
  stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (!stream.good() || stream.gcount() != static_cast<std::streamsize>(buffer.size())) {
    return set_error(-1, kBadReceive);
  }

  // Lowered only after the full read, since a synchronised sender takes the 0 as leave to
  // overwrite the area.
  stream.seekp(input_sync_offset);
  stream.put(0);
  stream.flush();
  if (!stream.good()) return set_error(-1, kBadReceive);

  size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0) length++;
  text.assign(buffer.data(), length);
  return static_cast<int>(length);
}

// An empty result can be an empty message or an error; error_code tells them apart.
std::string FloppyIO::receive() {
  std::string text;
  if (receive(text) < 0) text.clear();
  return text;
}

int FloppyIO::wait_sync(int offset, char expected, int timeout) {
  // On the monotonic clock, so that a host clock set meanwhile neither hangs
  // the wait nor cuts it short.
  double deadline = floor(monotonic_time()) + timeout;
  for (;;) {
    // Whole seconds are compared, so a timeout of 5 begun at 100.9 has the deadline 105 and fails
    // from 106.0 on: the wait lasts at least 5 seconds, never less.
    if (timeout != 0 && floor(monotonic_time()) > deadline) return set_error(-2, kTimedOut);
    if (!stream.good()) return set_error(-1, kBadSync);
    char value = 0;
    // Reading moves the position on, so each poll seeks back to the byte.
    stream.seekg(offset);
    stream.get(value);
    if (!stream.good()) return set_error(-1, kBadSync);
    if (value == expected) return 0;
    sleep_seconds(0.25);
  }
}
