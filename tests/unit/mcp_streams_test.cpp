// The two readers of a server's output streams, driven through real pipes.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mcp/client.h"
#include "mcp/line_reader.h"

namespace qh::mcp {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int take_read() { return std::exchange(r, -1); }
};

LineReader::Status next(LineReader& reader, std::string& line) {
  auto status = reader.read_line(line, Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(status) << status.error();
  return status ? *status : LineReader::Status::End;
}

TEST(McpLineReader, SplitsLinesKeepsPartialLinesAcrossTimeOutsAndEndsAtEof) {
  Pipe p;
  LineReader reader(p.take_read(), 64, 4);  // tiny chunks exercise lines spread over reads
  p.put("first line\n\nsecond");
  std::string line;
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "first line\n");
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "\n");
  auto timed_out = reader.read_line(line, Clock::now());
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_EQ(*timed_out, LineReader::Status::TimedOut);
  p.put(" half\nlast");
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "second half\n");
  p.close_write();
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(next(reader, line), LineReader::Status::End);
  EXPECT_EQ(next(reader, line), LineReader::Status::End);
}

TEST(McpLineReader, OversizedLinesAreDroppedUpToTheirLineFeed) {
  Pipe p;
  LineReader reader(p.take_read(), 16, 8);
  std::string line;
  // Exactly at the bound is still a line.
  p.put(std::string(16, 'a') + "\n");
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, std::string(16, 'a') + "\n");
  // Over the bound with the line feed in the same read.
  p.put(std::string(17, 'b') + "\nok\n");
  EXPECT_EQ(next(reader, line), LineReader::Status::Oversized);
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "ok\n");
  // Over the bound before its end has arrived: the tail that follows later is dropped too.
  p.put(std::string(40, 'c'));
  EXPECT_EQ(next(reader, line), LineReader::Status::Oversized);
  p.put(std::string(100, 'c') + "\nafter\n");
  ASSERT_EQ(next(reader, line), LineReader::Status::Line);
  EXPECT_EQ(line, "after\n");
}

class McpStderrCollector : public ::testing::Test {
 protected:
  // Runs the collector over `bytes` written to a pipe and closed; returns the buffer.
  std::string collect(const std::string& bytes) {
    Pipe p;
    auto buffer = std::make_shared<StderrBuffer>();
    std::thread t(collect_server_stderr, buffer, p.take_read(), -1);
    p.put(bytes);
    p.close_write();
    t.join();
    EXPECT_TRUE(buffer->closed);
    return buffer->text;
  }
};

TEST_F(McpStderrCollector, StoresLinesStrippingLineEnds) {
  EXPECT_EQ(collect("one\r\ntwo\n\nlast\r"), "one\ntwo\n\nlast\r\n");
  EXPECT_EQ(collect(""), "");
  // A line that is not UTF-8 ends the reading; what came before stays.
  EXPECT_EQ(collect("kept\nbad \xff\nnever\n"), "kept\n");
  EXPECT_EQ(collect("kept\ncut \xe2\x82\nnever\n"), "kept\n");
}

TEST_F(McpStderrCollector, BoundsTheBufferWithTheMarker) {
  const std::string marker(STDERR_TRUNCATED_MARKER);
  // A 40000-byte line gives the marker; short lines still fit after it.
  EXPECT_EQ(collect(std::string(40000, 'e') + "\nshort\nlines\n"), marker + "short\nlines\n");

  // Fill to just below the bound, then a line that does not fit gives the marker; once the
  // buffer is longer than the bound, nothing more is added.
  std::string first(MAX_STDERR_BYTES - 2, 'a');  // with its "\n": MAX - 1 bytes
  std::string text = collect(first + "\n" + "xy\n" + "z\n" + std::string(30, 'b') + "\nw\n");
  EXPECT_EQ(text, first + "\n" + marker);
  EXPECT_EQ(text.size(), MAX_STDERR_BYTES - 1 + marker.size());

  // A line that would reach the bound exactly is refused: n plus its length must stay below it.
  // A buffer of exactly the bound still takes a marker.
  std::string base(MAX_STDERR_BYTES - 4, 'c');  // MAX - 3 bytes stored with its "\n"
  EXPECT_EQ(collect(base + "\nabc\n"), base + "\n" + marker);
  EXPECT_EQ(collect(base + "\nab\na\n"), base + "\nab\n" + marker);
}

TEST_F(McpStderrCollector, StopsWhenTold) {
  Pipe p;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  auto buffer = std::make_shared<StderrBuffer>();
  std::thread t(collect_server_stderr, buffer, p.take_read(), stop);
  p.put("before\n");
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), 8);
  t.join();  // returns although the pipe's writer is still open
  EXPECT_TRUE(buffer->closed);
  ::close(stop);
}

}  // namespace
}  // namespace qh::mcp
