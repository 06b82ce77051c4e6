/*
 * Reads newline-ended lines from a descriptor into one growing buffer and hands them out from a
 * read cursor. read_line loops: take_line tries to cut a line from the buffered bytes; when it
 * cannot, the buffer is compacted, poll waits until the deadline, and one read appends up to chunk
 * bytes. scanned_ records how far past the cursor has already been searched, so each pass looks
 * only at new bytes. discarding_ carries an oversized line across calls until its newline. At end
 * of stream the unterminated remainder is returned as a last Line before End is reported.
 */
#include "mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "core/os_error.h"

namespace qh::mcp {

LineReader::LineReader(int fd, std::size_t max_line_bytes, std::size_t chunk_bytes)
    : fd_(fd), max_line_(max_line_bytes), chunk_(chunk_bytes) {
  // A descriptor that stays blocking still reads correctly, one poll at a time.
  if (fd_.valid()) (void)core::set_nonblocking(fd_.get());
}

// The members start from their defaults and then take the other reader's state through assignment.
LineReader::LineReader(LineReader&& other) noexcept { *this = std::move(other); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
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

std::optional<LineReader::Status> LineReader::take_line(std::string& line) {
  if (discarding_) {
    // Nothing of the dropped line is kept, so the search starts at the cursor; without a newline,
    // every buffered byte is consumed.
    std::size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      pos_ = buf_.size();
      return std::nullopt;
    }
    pos_ = nl + 1;
    discarding_ = false;
    scanned_ = 0;
  }
  // Example: with pos_ 0, 5000 bytes and no newline, scanned_ becomes 5000, and after 8192 more
  // bytes arrive the search starts at 5000.
  std::size_t nl = buf_.find('\n', pos_ + scanned_);
  if (nl != std::string::npos) {
    std::size_t start = std::exchange(pos_, nl + 1);
    scanned_ = 0;
    // The length excludes the newline. With a bound of 10, ten bytes plus "\n" is a Line and
    // eleven is Oversized; either way the cursor has already passed it.
    if (nl - start > max_line_) return Status::Oversized;
    line.assign(buf_, start, nl + 1 - start);
    return Status::Line;
  }
  scanned_ = buf_.size() - pos_;
  // The bound is exceeded before the newline arrives. For example, with a bound of 100 and 150
  // bytes buffered, the bytes are dropped and discarding_ is set.
  if (scanned_ > max_line_) {
    // Nothing of this line is kept; the rest of it is dropped as it arrives.
    pos_ = buf_.size();
    scanned_ = 0;
    discarding_ = true;
    return Status::Oversized;
  }
  // The final unterminated bytes have already passed the length check above.
  if (eof_ && pos_ < buf_.size()) {
    line.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    scanned_ = 0;
    return Status::Line;
  }
  return std::nullopt;
}

core::Result<LineReader::Status> LineReader::read_line(std::string& line, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    if (auto taken = take_line(line)) return *taken;
    // End comes only after take_line has had its last chance; a default-built or closed reader
    // also ends here.
    if (eof_ || !fd_.valid()) return Status::End;

    // The consumed prefix is erased only when it is at least 64 KiB and half the buffer, which
    // keeps the copying cost proportional to the bytes read; scanned_ counts from pos_, so it
    // stays valid.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= 65536 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }

    // Bytes already in the pipe are still taken once the deadline has passed.
    pollfd p{fd_.get(), POLLIN, 0};
    auto ready = core::poll_until(std::span(&p, 1), deadline);
    if (!ready) return core::fail(ready.error());
    // No data arrived before the deadline; a partial line stays buffered.
    if (*ready == 0) return Status::TimedOut;

    std::size_t old = buf_.size();
    buf_.resize(old + chunk_);
    ssize_t n = ::read(fd_.get(), buf_.data() + old, chunk_);
    // errno is saved before the resize, because an allocation could change it.
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) {
      eof_ = true;
    } else if (n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
      return core::fail(core::os_error_text(err));
    }
  }
}

}  // namespace qh::mcp
