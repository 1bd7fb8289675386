/*
 * Each sync compares the live file with what the previous one remembered, then extends the copy or
 * rebuilds it. unchanged_since_last_sync makes the choice, append adds the bytes past copied_, and
 * copy_afresh also takes over when append refuses or fails. copied_ is an offset in the live file
 * and copy_size_ a length of the copy; they differ once a marker stands for a left-out middle.
 * These members count only while valid_ is true, and only copy_afresh makes it true.
 */
#include "vm/log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/fd_io.h"
#include "lib/unique_fd.h"

namespace {

// The size of the blocks compared to tell that the copied part is unchanged.
constexpr size_t kBlock = 4096;

// Reads up to size bytes at offset into out (fewer where the file ends).
bool read_at(int fd, off_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, &out[done], size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

// Copies the bytes [from, to) of in to the end of out, stopping early where
// in ends, and keeps the last block copied in last_block. The number of
// bytes copied, or -1 on an error.
off_t copy_range(int in, off_t from, off_t to, int out, std::string& last_block) {
  std::string buffer;
  off_t at = from;
  while (at < to) {
    size_t want = static_cast<size_t>(std::min<off_t>(to - at, 1 << 16));
    if (!read_at(in, at, want, buffer)) return -1;
    // The live file can shrink after its size was taken; the copy then ends early and the caller
    // gets the smaller count.
    if (buffer.empty()) break;
    if (!write_all(out, buffer.data(), buffer.size())) return -1;
    if (buffer.size() >= kBlock) {
      last_block.assign(buffer, buffer.size() - kBlock, kBlock);
    } else {
      // A short piece joins the bytes already held, so the block stays contiguous across calls:
      // 4096 held plus 100 new makes 4196, and the oldest 100 go.
      last_block += buffer;
      if (last_block.size() > kBlock) last_block.erase(0, last_block.size() - kBlock);
    }
    at += static_cast<off_t>(buffer.size());
  }
  return at - from;
}

}  // namespace

std::string log_copy_marker(long long left_out) {
  return "\n----- vmtender: " + std::to_string(left_out) + " bytes of this log left out -----\n";
}

bool LOG_COPY::sync(const std::string& live, const std::string& copy) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO, which S_ISREG
  // then rejects.
  UNIQUE_FD in(open(live.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat live_stat;
  if (in.get() < 0 || fstat(in.get(), &live_stat) != 0 || !S_ISREG(live_stat.st_mode)) {
    valid_ = false;
    return false;
  }
  struct stat copy_stat;
  const bool copy_present = stat(copy.c_str(), &copy_stat) == 0;
  if (copy_present && copy_stat.st_dev == live_stat.st_dev &&
      copy_stat.st_ino == live_stat.st_ino) {
    valid_ = false;  // the copy is the live file: it is always up to date
    return true;
  }
  if (unchanged_since_last_sync(in.get(), live_stat, copy_present, copy_stat)) {
    if (live_stat.st_size == copied_) return true;
    if (append(in.get(), live_stat.st_size, copy)) return true;
  }
  // True only says that there was a live file: a failed fresh copy leaves valid_ false, so the
  // next sync tries again.
  copy_afresh(in.get(), live_stat, copy);
  return true;
}

bool LOG_COPY::unchanged_since_last_sync(int live_fd, const struct stat& live, bool copy_present,
                                         const struct stat& copy_stat) {
  if (!valid_ || live.st_dev != device_ || live.st_ino != inode_ || live.st_size < copied_) {
    return false;
  }
  if (!copy_present || copy_stat.st_dev != copy_device_ || copy_stat.st_ino != copy_inode_ ||
      copy_stat.st_size != copy_size_) {
    return false;
  }
  std::string bytes;
  if (!read_at(live_fd, 0, first_block_.size(), bytes) || bytes != first_block_) return false;
  // With copied_ at 10000 and a block of 4096 bytes, the comparison starts at 5904. A short read
  // differs in length and so counts as a change.
  const off_t last_start = copied_ - static_cast<off_t>(last_block_.size());
  return read_at(live_fd, last_start, last_block_.size(), bytes) && bytes == last_block_;
}

bool LOG_COPY::append(int live_fd, off_t live_size, const std::string& copy) {
  // The limit is on the copy, not the live file: a bounded copy starts at 4 MiB plus the marker,
  // so it takes nearly 2 MiB of appends before it is rebuilt.
  if (copy_size_ + (live_size - copied_) > LOG_COPY_LIMIT) return false;
  UNIQUE_FD out(open(copy.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  struct stat copy_stat;
  // The path may name another file since sync looked, so the identity and size are checked again
  // on the open descriptor.
  if (out.get() < 0 || fstat(out.get(), &copy_stat) != 0 || copy_stat.st_dev != copy_device_ ||
      copy_stat.st_ino != copy_inode_ || copy_stat.st_size != copy_size_) {
    return false;
  }
  off_t added = copy_range(live_fd, copied_, live_size, out.get(), last_block_);
  if (added < 0) return false;
  copied_ += added;
  copy_size_ += added;
  if (first_block_.size() < kBlock) {
    read_at(live_fd, 0, static_cast<size_t>(std::min<off_t>(copied_, kBlock)), first_block_);
  }
  return true;
}

void LOG_COPY::copy_afresh(int live_fd, const struct stat& live, const std::string& copy) {
  valid_ = false;
  const std::string temporary = copy + ".tmp";
  UNIQUE_FD out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     live.st_mode & 0777));
  if (out.get() < 0) return;
  std::string last;
  off_t copied = 0;
  off_t written = 0;
  bool ok;
  if (live.st_size <= LOG_COPY_LIMIT) {
    copied = copy_range(live_fd, 0, live.st_size, out.get(), last);
    written = copied;
    ok = copied >= 0;
  } else {
    const off_t tail_start = live.st_size - LOG_COPY_TAIL;
    // A live file of 10 MiB has its tail start at 8 MiB, so the marker reports 6 MiB, 6291456
    // bytes. Above the limit, head and tail cannot overlap.
    const std::string marker = log_copy_marker(static_cast<long long>(tail_start - LOG_COPY_HEAD));
    ok = copy_range(live_fd, 0, LOG_COPY_HEAD, out.get(), last) == LOG_COPY_HEAD &&
         write_all(out.get(), marker.data(), marker.size());
    // The head's last bytes do not adjoin the tail in the live file, so they must not be joined to
    // a short tail.
    last.clear();
    off_t tail = ok ? copy_range(live_fd, tail_start, live.st_size, out.get(), last) : -1;
    ok = ok && tail >= 0;
    copied = tail_start + tail;
    written = LOG_COPY_HEAD + static_cast<off_t>(marker.size()) + tail;
  }
  struct stat copy_stat;
  // fchmod undoes what the umask took from the mode. The rename comes last, so a failure before it
  // leaves the old copy in place; it keeps the inode that fstat recorded.
  ok = ok && fchmod(out.get(), live.st_mode & 0777) == 0 && fstat(out.get(), &copy_stat) == 0 &&
       rename(temporary.c_str(), copy.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return;
  }
  device_ = live.st_dev;
  inode_ = live.st_ino;
  copied_ = copied;
  copy_device_ = copy_stat.st_dev;
  copy_inode_ = copy_stat.st_ino;
  copy_size_ = written;
  last_block_ = last;
  valid_ = read_at(live_fd, 0, static_cast<size_t>(std::min<off_t>(copied, kBlock)), first_block_);
}
