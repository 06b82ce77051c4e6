#include "tui/view/chat_lines.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Calls emit(words) for each line of an Assistant text, the line being its words joined by one
// space. A line at most `limit` cells wide comes verbatim (one word); a wider one is re-flowed
// greedily into lines of whole words, and a word wider than the limit is cut between glyphs into
// pieces that fit, the last of which later words may join. A text with no line at all gives one
// empty line. `text` is valid UTF-8.
template <typename Emit>
void assistant_lines(std::string_view text, std::size_t limit, Emit&& emit) {
  bool any = false;
  std::vector<std::string_view> current;
  std::size_t width = 0;  // of the words in `current`, with the spaces between them
  const auto close = [&] {
    emit(Words(current));
    current.clear();
    any = true;
  };
  for (std::string_view line : core::split_lines(text)) {
    // No glyph takes more cells than it has bytes, so a short line needs no measuring.
    if (line.size() <= limit || term::cell_width(line) <= limit) {
      current.push_back(line);
      close();
      continue;
    }
    for (std::string_view word : core::split_whitespace(line)) {
      const std::size_t w = term::cell_width(word);
      if (!current.empty() && width + 1 + w <= limit) {
        current.push_back(word);
        width += 1 + w;
        continue;
      }
      if (!current.empty()) close();
      if (w <= limit) {
        current.push_back(word);
        width = w;
        continue;
      }
      const auto pieces = term::split_cells(word, limit);
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        current.push_back(pieces[i]);
        close();
      }
      current.push_back(pieces.back());
      width = term::cell_width(pieces.back());
    }
    if (!current.empty()) close();
  }
  if (!any) emit(Words{});
}

std::string joined(Words words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Assistant text as assistant_lines needs it.
std::string_view valid_text(const std::string& text, std::string& repaired) {
  if (core::is_valid_utf8(text)) return text;
  repaired = core::lossy_utf8(text);
  return repaired;
}

// The kinds drawn without re-flow: a prefix before the first line of the text; each later line
// (the text split at line breaks) indented by the prefix's width.
struct Prefixed {
  std::string_view prefix;
  Style prefix_style, style;
};

Prefixed prefixed(ChatMessageKind kind) {
  switch (kind) {
    case ChatMessageKind::User: return {"👤 ", Style(USER).set_bold(), USER};
    case ChatMessageKind::ToolCall: return {"  🔩 ", TOOL_CALL, TOOL_CALL};
    case ChatMessageKind::ToolResult: return {"  ✅ ", TOOL_RESULT, TOOL_RESULT};
    case ChatMessageKind::Status: return {"  💬 ", STATUS, STATUS};
    case ChatMessageKind::Error: return {"⚠️  ", ERROR_LINE, ERROR_LINE};
    case ChatMessageKind::ModelInfo:
    case ChatMessageKind::Assistant: break;
  }
  return {"", MODEL_INFO, MODEL_INFO};
}

// Lines of a text split at line breaks; an empty text is one empty line.
std::size_t text_line_count(std::string_view text) { return std::max<std::size_t>(core::split_lines(text).size(), 1); }

}  // namespace

std::size_t wrap_limit(std::uint16_t inner_width) {
  return std::max<std::size_t>(inner_width >= 2 ? inner_width - 2u : 0u, 20);
}

std::vector<Line> message_lines(const ChatMessage& message, std::size_t limit) {
  std::vector<Line> lines;
  if (message.kind == ChatMessageKind::Assistant) {
    std::string repaired;
    assistant_lines(valid_text(message.text, repaired), limit, [&](Words words) {
      if (lines.empty()) {
        lines.emplace_back(std::vector<Span>{{"🫐 ", ASSISTANT}, {joined(words), ASSISTANT}});
      } else {
        lines.emplace_back("  " + joined(words), ASSISTANT);
      }
    });
  } else {
    const Prefixed p = prefixed(message.kind);
    const auto text_lines = core::split_lines(message.text);
    lines.emplace_back(std::vector<Span>{{std::string(p.prefix), p.prefix_style},
                                         {std::string(text_lines.empty() ? "" : text_lines[0]), p.style}});
    const std::string indent(term::cell_width(p.prefix), ' ');
    for (std::size_t i = 1; i < text_lines.size(); ++i) lines.emplace_back(indent + std::string(text_lines[i]), p.style);
  }
  lines.emplace_back();
  return lines;
}

std::size_t message_line_count(const ChatMessage& message, std::size_t limit) {
  if (message.kind != ChatMessageKind::Assistant) return text_line_count(message.text) + 1;
  std::size_t n = 0;
  std::string repaired;
  assistant_lines(valid_text(message.text, repaired), limit, [&](Words) { ++n; });
  return n + 1;
}

std::size_t ChatLines::update(const std::vector<ChatMessage>& messages, std::size_t limit) {
  if (limit != limit_) {
    limit_ = limit;
    for (Entry& e : entries_) {
      e.count = message_line_count(e.message, limit);
      e.built = false;
      e.lines.clear();
    }
  }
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
    const std::size_t n = std::min(count, e.lines.size() - from);
    out.insert(out.end(), e.lines.begin() + static_cast<std::ptrdiff_t>(from),
               e.lines.begin() + static_cast<std::ptrdiff_t>(from + n));
    count -= n;
    start += e.count;
  }
}

std::size_t ChatLines::built_messages() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.built; }));
}

}  // namespace qh::tui
