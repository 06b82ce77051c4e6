#pragma once
// Line reading from a pipe with a deadline and a bound on the length of one line.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/fd.h"
#include "core/result.h"

namespace qh::mcp {

class LineReader {
 public:
  enum class Status {
    Line,       // `line` holds the bytes up to and including "\n", or the last bytes of the stream
    End,        // end of stream, nothing read
    TimedOut,   // the deadline passed; bytes read so far stay buffered for the next call
    Oversized,  // the line is longer than the bound; its bytes are dropped up to its "\n"
  };
  using Clock = std::chrono::steady_clock;

  LineReader() = default;
  // Takes ownership of `fd` and makes it non-blocking.
  LineReader(int fd, std::size_t max_line_bytes, std::size_t chunk_bytes = 8192);
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;

  // Failure: the OS error text of a failed wait or read.
  core::Result<Status> read_line(std::string& line, Clock::time_point deadline);
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  // Line with the next complete line (or, at end of stream, the rest) moved into `line`, or
  // Oversized; nothing while more bytes are needed.
  std::optional<Status> take_line(std::string& line);

  core::UniqueFd fd_;
  std::size_t max_line_ = 0;
  std::size_t chunk_ = 8192;
  std::string buf_;
  std::size_t pos_ = 0;      // start of unread bytes in buf_
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no "\n"
  bool eof_ = false;
  bool discarding_ = false;  // dropping the rest of an oversized line
};

}  // namespace qh::mcp
