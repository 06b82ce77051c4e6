/*
 * Turns chat messages into styled terminal lines and keeps a per-message cache so that only the
 * messages actually shown get rendered. message_line_count predicts how many lines message_lines
 * will build without building them, by running the same assistant_lines pass with a counting
 * callback. ChatLines::update stores those counts and returns the total height, and copy_lines
 * builds an entry's lines only when a requested range reaches it. The counts and the built lines
 * must come from the same limit, so update resets every entry when the limit changes, and update
 * has to run with a new limit before copy_lines uses it.
 */
#include "tui/chat_lines.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "core/text.h"

namespace qh::tui {
namespace {

using session::ChatMessage;
using session::ChatMessageKind;
using term::Color;
using term::Line;
using term::Span;
using term::Style;

constexpr Style colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return term::fg(Color::rgb(r, g, b)); }

constexpr Style USER = colour(130, 170, 255);
constexpr Style ASSISTANT = colour(200, 210, 230);
constexpr Style TOOL_CALL = colour(100, 180, 140);
constexpr Style TOOL_RESULT = colour(140, 150, 170);
constexpr Style STATUS = colour(180, 160, 100).set_italic();
constexpr Style ERROR_LINE = colour(255, 120, 120).set_bold();
constexpr Style MODEL_INFO = colour(80, 140, 255);

using Words = std::span<const std::string_view>;

// Calls emit(verbatim, words) for each line of an Assistant text: a line within the limit comes
// verbatim (words empty); a longer one is re-flowed greedily into lines of whole words, a word
// longer than the limit standing alone. A text with no line at all gives one empty line.
template <typename Emit>
void assistant_lines(std::string_view text, std::size_t limit, Emit&& emit) {
  bool any = false;
  for (std::string_view line : core::split_lines(text)) {
    // A line within the limit is kept whole, leading blanks included; once a line is re-flowed
    // only its words survive, so its indentation and runs of blanks are lost.
    if (core::char_count(line) <= limit) {
      emit(line, Words{});
      any = true;
      continue;
    }
    // Worked example with limit 20 and words of 10, 9 and 4 characters: 10, then 10+1+9=20 still
    // fits, then 20+1+4=25 does not, so the first two are emitted and "cccc" starts a new group
    // that the flush after the loop emits.
    const auto words = core::split_whitespace(line);
    const Words all(words);
    std::size_t start = 0, length = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::size_t w = core::char_count(words[i]);
      // The first word of a group is always taken whatever its width, which is how a word longer
      // than the limit ends up alone on its line.
      if (i == start) {
        length = w;
      } else if (length + 1 + w <= limit) {
        length += 1 + w;
      } else {
        emit(std::string_view{}, all.subspan(start, i - start));
        any = true;
        start = i;
        length = w;
      }
    }
    // This is false only when the line had no words, so a line of blanks longer than the limit
    // emits nothing at all.
    if (start < words.size()) {
      emit(std::string_view{}, all.subspan(start));
      any = true;
    }
  }
  if (!any) emit(std::string_view{}, Words{});
}

// Re-flowed rows are rebuilt with single blanks between words; verbatim rows pass through
// unchanged.
std::string joined(std::string_view verbatim, Words words) {
  if (words.empty()) return std::string(verbatim);
  std::string out(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Example: a width of 80 gives 78, and a width of 10 gives 8, which is raised to the floor of 20.
// The width test keeps widths below 2 from going negative before the floor applies.
std::size_t wrap_limit(std::uint16_t inner_width) {
  return std::max<std::size_t>(inner_width >= 2 ? inner_width - 2u : 0u, 20);
}

// Every kind except Assistant gives exactly one text line, even when its text holds newlines.
// message_line_count relies on this one-line rule.
std::vector<Line> message_lines(const ChatMessage& message, std::size_t limit) {
  std::vector<Line> lines;
  const std::string& text = message.text;
  switch (message.kind) {
    case ChatMessageKind::User:
      lines.emplace_back(std::vector<Span>{{"👤 ", Style(USER).set_bold()}, {text, USER}});
      break;
    case ChatMessageKind::Assistant:
      // The first Assistant row carries the icon and later rows a two-blank indent; neither prefix
      // counts toward the limit.
      assistant_lines(text, limit, [&](std::string_view verbatim, Words words) {
        if (lines.empty()) {
          lines.emplace_back(std::vector<Span>{{"🫐 ", ASSISTANT}, {joined(verbatim, words), ASSISTANT}});
        } else {
          lines.emplace_back("  " + joined(verbatim, words), ASSISTANT);
        }
      });
      break;
    case ChatMessageKind::ToolCall:
      lines.emplace_back(std::vector<Span>{{"  🔩 ", TOOL_CALL}, {text, TOOL_CALL}});
      break;
    case ChatMessageKind::ToolResult:
      lines.emplace_back(std::vector<Span>{{"  ✅ ", TOOL_RESULT}, {text, TOOL_RESULT}});
      break;
    case ChatMessageKind::Status:
      lines.emplace_back("  💬 " + text, STATUS);
      break;
    case ChatMessageKind::Error:
      lines.emplace_back("⚠️  " + text, ERROR_LINE);
      break;
    case ChatMessageKind::ModelInfo:
      lines.emplace_back(text, MODEL_INFO);
      break;
  }
  // A blank spacer ends every message, and both counts in message_line_count include it.
  lines.emplace_back();
  return lines;
}

std::size_t message_line_count(const ChatMessage& message, std::size_t limit) {
  // Two means the single text line plus the spacer. This must stay in step with message_lines, or
  // copy_lines would index past an entry's built lines.
  if (message.kind != ChatMessageKind::Assistant) return 2;
  std::size_t n = 0;
  assistant_lines(message.text, limit, [&](std::string_view, Words) { ++n; });
  return n + 1;
}

// A changed limit invalidates every count and every built entry. Messages whose text is unchanged
// are then recounted without being rebuilt.
std::size_t ChatLines::update(const std::vector<ChatMessage>& messages, std::size_t limit) {
  if (limit != limit_) {
    limit_ = limit;
    for (Entry& e : entries_) {
      e.count = message_line_count(e.message, limit);
      e.built = false;
      e.lines.clear();
    }
  }
  // When the message list got shorter, the entries for the dropped messages are removed here.
  entries_.resize(std::min(entries_.size(), messages.size()));
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == entries_.size()) {
      entries_.push_back(Entry{messages[i], message_line_count(messages[i], limit), false, {}});
    } else if (entries_[i].message != messages[i]) {
      entries_[i] = Entry{messages[i], message_line_count(messages[i], limit), false, {}};
    }
    total += entries_[i].count;
  }
  return total;
}

// `first` is an index into all lines of all messages. Example with counts 3, 2 and 4 and first=4,
// count=3: the first entry is skipped; the second gives from=1 and n=1; the third gives from=0 and
// n=2. A range past the end copies only what exists.
void ChatLines::copy_lines(std::size_t first, std::size_t count, std::vector<Line>& out) {
  std::size_t start = 0;  // first line of the current entry
  for (Entry& e : entries_) {
    if (count == 0) return;
    if (start + e.count <= first) {
      start += e.count;
      continue;
    }
    if (!e.built) {
      e.lines = message_lines(e.message, limit_);
      e.built = true;
    }
    const std::size_t from = first > start ? first - start : 0;
    // Once built with limit_, e.lines.size() equals e.count, so `from` stays below the size.
    const std::size_t n = std::min(count, e.lines.size() - from);
    out.insert(out.end(), e.lines.begin() + static_cast<std::ptrdiff_t>(from),
               e.lines.begin() + static_cast<std::ptrdiff_t>(from + n));
    count -= n;
    start += e.count;
  }
}

// Counts the entries whose lines copy_lines has built since they were last reset.
std::size_t ChatLines::built_messages() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.built; }));
}

}  // namespace qh::tui
