#pragma once
// The lines of the chat area: each message drawn as styled lines under a wrap limit, followed by
// one empty line. ChatLines keeps every message's line count and, once shown, its lines, until the
// message or the limit changes, so a frame builds only the lines it shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/chat_message.h"
#include "tui/term/widgets.h"

namespace qh::tui {

// Assistant lines wider than the limit (in cells) are re-flowed: the larger of the chat's inner
// width less 2 and 20. A reply's first line, behind a prefix one cell wider than the indent of
// the others, has one cell less.
std::size_t wrap_limit(std::uint16_t inner_width);

// All lines of one message, its trailing empty line included. Only Assistant text is re-flowed;
// the text of the other kinds is split at line breaks, its later lines indented under the first
// after the kind's prefix, each cut at the right edge when drawn. A ToolCall text stays on one
// row, each of its line breaks shown as "↵". In every kind a tab is drawn as the blanks up to the
// next stop (every 4 cells from the start of the line's text), and re-flow measures it so.
std::vector<term::Line> message_lines(const session::ChatMessage& message, std::size_t limit);
// message_lines(message, limit).size(), without building them.
std::size_t message_line_count(const session::ChatMessage& message, std::size_t limit);

class ChatLines {
 public:
  // Brings the cache in line with `messages` under `limit`; returns the chat's total line count.
  std::size_t update(const std::vector<session::ChatMessage>& messages, std::size_t limit);
  // Appends lines [first, first + count) of the chat as of the last update() to `out`.
  void copy_lines(std::size_t first, std::size_t count, std::vector<term::Line>& out);
  // Messages whose lines were built so far; lets tests see that hidden messages are only counted.
  std::size_t built_messages() const;

 private:
  struct Entry {
    session::ChatMessage message;
    std::size_t count = 0;
    bool built = false;
    std::vector<term::Line> lines;
  };
  std::vector<Entry> entries_;
  std::size_t limit_ = 0;
};

}  // namespace qh::tui
