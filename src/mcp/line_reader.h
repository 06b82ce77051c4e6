#pragma once
// Line reading from a pipe with a deadline and a bound on the length of one line.
#include <chrono>
#include <cstddef>
#include <string>

namespace qh::mcp {

class LineReader {
 public:
  enum class Status {
    Line,       // `line` holds the bytes up to and including "\n", or the last bytes of the stream
    End,        // end of stream, nothing read
    TimedOut,   // the deadline passed; bytes read so far stay buffered for the next call
    Oversized,  // the line is longer than the bound; its bytes are dropped up to its "\n"
    Failed,     // a read failed; `error` holds errno
  };
  using Clock = std::chrono::steady_clock;

  LineReader() = default;
  // Takes ownership of `fd` and makes it non-blocking.
  LineReader(int fd, std::size_t max_line_bytes, std::size_t chunk_bytes = 8192);
  ~LineReader();
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status read_line(std::string& line, Clock::time_point deadline, int& error);
  void close();
  int fd() const { return fd_; }

 private:
  // Moves the next complete line (or, at end of stream, the rest) into `line`.
  bool take_line(std::string& line, bool& oversized);

  int fd_ = -1;
  std::size_t max_line_ = 0;
  std::size_t chunk_ = 8192;
  std::string buf_;
  std::size_t pos_ = 0;      // start of unread bytes in buf_
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no "\n"
  bool eof_ = false;
  bool discarding_ = false;  // dropping the rest of an oversized line
};

}  // namespace qh::mcp
