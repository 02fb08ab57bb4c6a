#include "utils/LineScanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/Errno.hpp"

namespace utils {
namespace {
// Large reads keep the system calls few; the pending part of a line (below MaxLine) is moved to
// the front before each read, so a read always has at least three quarters of the buffer.
constexpr std::size_t BufSize = 4 * LineScanner::MaxLine;
}  // namespace

LineScanner::LineScanner(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    err_ = "open " + path + ": " + platform::text::ErrnoText(errno);
    eof_ = true;
    return;
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  buf_ = std::make_unique_for_overwrite<char[]>(BufSize);
}

LineScanner::~LineScanner() { Close(); }

void LineScanner::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool LineScanner::Fill() {
  char* base = buf_.get();
  if (start_ > 0) {
    std::memmove(base, base + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, base + end_, BufSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err_ = "read " + path_ + ": " + platform::text::ErrnoText(errno);
    eof_ = true;
    Close();
    return false;
  }
}

bool LineScanner::Next(std::string_view& line) {
  for (;;) {
    char* base = buf_.get();
    std::size_t pending = end_ - start_;
    if (scanned_ < pending) {
      const char* from = base + start_ + scanned_;
      if (const void* lf = std::memchr(from, '\n', pending - scanned_)) {
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - (base + start_));
        if (len + 1 > MaxLine) break;  // the line feed lies beyond the longest line allowed
        line = std::string_view(base + start_, len);
        if (len > 0 && line.back() == '\r') line.remove_suffix(1);
        start_ += len + 1;
        scanned_ = 0;
        return true;
      }
      scanned_ = pending;
    }
    // No line feed among the pending bytes: they must stay below MaxLine, whether more bytes
    // follow or not.
    if (pending >= MaxLine) break;
    if (eof_) {
      if (pending == 0) {
        Close();
        return false;
      }
      line = std::string_view(base + start_, pending);
      if (line.back() == '\r') line.remove_suffix(1);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    Fill();
  }
  err_ = "read " + path_ + ": line too long";
  eof_ = true;
  start_ = end_;
  scanned_ = 0;
  Close();
  return false;
}

}  // namespace utils
