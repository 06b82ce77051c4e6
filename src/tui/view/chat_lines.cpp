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

// "🫐 " takes one cell more than the indent of a reply's later lines, so its first line has one
// cell less.
constexpr std::string_view ASSISTANT_PREFIX = "🫐 ";
constexpr std::string_view ASSISTANT_INDENT = "  ";
constexpr std::size_t FIRST_LINE_EXTRA = 1;

// A tab in a chat text reaches the next multiple of this many cells, counted from the start of
// its line's text (after the prefix or indent).
constexpr std::size_t TAB_STOP = 4;

// Calls f(part) for each run of `line` between tabs and f(blanks) for each tab, the blanks
// reaching the next stop; returns the cells of the whole line as drawn.
template <typename F>
std::size_t walk_tabs(std::string_view line, F&& f) {
  std::size_t cells = 0;
  for (;;) {
    const std::size_t tab = line.find('\t');
    const std::string_view part = line.substr(0, tab);
    cells += term::cell_width(part);
    f(part);
    if (tab == std::string_view::npos) return cells;
    const std::size_t blanks = TAB_STOP - cells % TAB_STOP;
    f(std::string_view("    ", TAB_STOP).substr(0, blanks));
    cells += blanks;
    line.remove_prefix(tab + 1);
  }
}

// Whether `line` fits `limit` cells with its tabs at their stops.
bool fits(std::string_view line, std::size_t limit) {
  // No glyph takes more cells than it has bytes, so a short line without tabs needs no measuring.
  if (line.size() <= limit && line.find('\t') == std::string_view::npos) return true;
  return walk_tabs(line, [](std::string_view) {}) <= limit;
}

// `line` with each tab replaced by the blanks that reach its stop: the buffer would draw it as
// one cell.
std::string expand_tabs(std::string line) {
  if (line.find('\t') == std::string::npos) return line;
  std::string out;
  walk_tabs(line, [&](std::string_view part) { out += part; });
  return out;
}

// Calls emit(words) for each line of an Assistant text, the line being its words joined by one
// space. The message's first line has FIRST_LINE_EXTRA cells less than `limit`, every later line
// `limit`. A line that fits its limit (tabs at their stops) comes verbatim (one word); a wider one
// is re-flowed greedily into lines of whole words, and a word wider than its line is cut between
// glyphs into pieces that fit theirs, the last of which later words may join. A text with no line
// at all gives one empty line. `text` is valid UTF-8.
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
  // The cells of the line being built.
  const auto room = [&] { return any ? limit : limit - std::min(limit, FIRST_LINE_EXTRA); };
  for (std::string_view line : core::split_lines(text)) {
    if (fits(line, room())) {
      current.push_back(line);
      close();
      continue;
    }
    for (std::string_view word : core::split_whitespace(line)) {
      const std::size_t w = term::cell_width(word);
      if (!current.empty() && width + 1 + w <= room()) {
        current.push_back(word);
        width += 1 + w;
        continue;
      }
      if (!current.empty()) close();
      if (w <= room()) {
        current.push_back(word);
        width = w;
        continue;
      }
      const auto pieces = term::split_cells(word, room(), limit);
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
// (the text split at line breaks) indented by the prefix's width. A call stays on one row.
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

// A call's text on one row: each line break ("\r\n" as one) shown as "↵".
std::string call_row(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += "↵";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines of a text split at line breaks; an empty text is one empty line. A call is one row.
std::size_t text_line_count(ChatMessageKind kind, std::string_view text) {
  if (kind == ChatMessageKind::ToolCall) return 1;
  return std::max<std::size_t>(core::split_lines(text).size(), 1);
}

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
        lines.emplace_back(
            std::vector<Span>{{std::string(ASSISTANT_PREFIX), ASSISTANT}, {expand_tabs(joined(words)), ASSISTANT}});
      } else {
        lines.emplace_back(std::string(ASSISTANT_INDENT) + expand_tabs(joined(words)), ASSISTANT);
      }
    });
  } else {
    const Prefixed p = prefixed(message.kind);
    const bool call = message.kind == ChatMessageKind::ToolCall;
    const std::string row = call ? call_row(message.text) : std::string();
    const auto text_lines = call ? std::vector<std::string_view>{row} : core::split_lines(message.text);
    lines.emplace_back(std::vector<Span>{
        {std::string(p.prefix), p.prefix_style},
        {expand_tabs(std::string(text_lines.empty() ? "" : text_lines[0])), p.style}});
    const std::string indent(term::cell_width(p.prefix), ' ');
    for (std::size_t i = 1; i < text_lines.size(); ++i) {
      lines.emplace_back(indent + expand_tabs(std::string(text_lines[i])), p.style);
    }
  }
  lines.emplace_back();
  return lines;
}

std::size_t message_line_count(const ChatMessage& message, std::size_t limit) {
  if (message.kind != ChatMessageKind::Assistant) return text_line_count(message.kind, message.text) + 1;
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
