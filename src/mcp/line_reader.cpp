#include "mcp/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qh::mcp {

LineReader::LineReader(int fd, std::size_t max_line_bytes, std::size_t chunk_bytes)
    : fd_(fd), max_line_(max_line_bytes), chunk_(chunk_bytes) {
  if (fd_ >= 0) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

LineReader::~LineReader() { close(); }

LineReader::LineReader(LineReader&& other) noexcept { *this = std::move(other); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    max_line_ = other.max_line_;
    chunk_ = other.chunk_;
    buf_ = std::move(other.buf_);
    pos_ = std::exchange(other.pos_, 0);
    scanned_ = std::exchange(other.scanned_, 0);
    eof_ = other.eof_;
    discarding_ = other.discarding_;
  }
  return *this;
}

void LineReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineReader::take_line(std::string& line, bool& oversized) {
  oversized = false;
  if (discarding_) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      pos_ = buf_.size();
      return false;
    }
    pos_ = nl + 1;
    discarding_ = false;
    scanned_ = 0;
  }
  std::size_t nl = buf_.find('\n', pos_ + scanned_);
  if (nl != std::string::npos) {
    std::size_t start = std::exchange(pos_, nl + 1);
    scanned_ = 0;
    if (nl - start > max_line_) {
      oversized = true;
      return true;
    }
    line.assign(buf_, start, nl + 1 - start);
    return true;
  }
  scanned_ = buf_.size() - pos_;
  if (scanned_ > max_line_) {
    // Nothing of this line is kept; the rest of it is dropped as it arrives.
    pos_ = buf_.size();
    scanned_ = 0;
    discarding_ = true;
    oversized = true;
    return true;
  }
  if (eof_ && pos_ < buf_.size()) {
    line.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    scanned_ = 0;
    return true;
  }
  return false;
}

LineReader::Status LineReader::read_line(std::string& line, Clock::time_point deadline, int& error) {
  line.clear();
  for (;;) {
    bool oversized = false;
    if (take_line(line, oversized)) return oversized ? Status::Oversized : Status::Line;
    if (eof_ || fd_ < 0) return Status::End;

    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= 65536 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }

    // Bytes already in the pipe are still taken once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Status::Failed;
    }
    if (ready == 0) return Status::TimedOut;

    std::size_t old = buf_.size();
    buf_.resize(old + chunk_);
    ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) {
      eof_ = true;
    } else if (n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
      error = err;
      return Status::Failed;
    }
  }
}

}  // namespace qh::mcp
