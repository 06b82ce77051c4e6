/*
 * Carries out LineEditor's edit, history and search operations on its own fields. Cursor moves and
 * deletions step one UTF-8 character at a time over byte indexes, and the bool-returning edits
 * report whether the text changed, for the caller to refresh popups. History browsing and replace
 * leave the cursor at the end of the shown text. The three search fields are reset together on
 * start and exit, and record ends any browsing.
 */
#include "tui/input/line_editor.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace qh::tui {

namespace {

// The input is valid UTF-8, so a boundary is one character away on either side.
std::size_t prev_boundary(std::string_view s, std::size_t pos) {
  // The pos == 0 test keeps pos - 1 from wrapping around.
  return pos == 0 ? 0 : core::cut_at_boundary(s, pos - 1).size();
}

std::size_t next_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  char32_t c = 0;
  return pos + core::decode_char(s, pos, c);
}

}  // namespace

bool LineEditor::insert(std::string_view text) {
  if (text.empty()) return false;
  // Clamping keeps std::string::insert from throwing when the cursor is past the end.
  cursor = std::min(cursor, input.size());
  input.insert(cursor, text);
  cursor += text.size();
  return true;
}

bool LineEditor::delete_back() {
  // At the start nothing is erased and false tells the caller to skip the refresh.
  if (cursor == 0) return false;
  const std::size_t start = prev_boundary(input, cursor);
  input.erase(start, cursor - start);
  cursor = start;
  return true;
}

bool LineEditor::delete_forward() {
  if (cursor >= input.size()) return false;
  // The cursor stays put; the next character slides under it.
  input.erase(cursor, next_boundary(input, cursor) - cursor);
  return true;
}

void LineEditor::delete_word_back() {
  // In "a  b" with the cursor at 4, start is 0, so the whole line goes.
  const std::size_t start = previous_word_start(input, cursor);
  input.erase(start, cursor - start);
  cursor = start;
}

void LineEditor::delete_to_start() {
  input.erase(0, cursor);
  cursor = 0;
}

// Removes from the cursor to the end; the cursor is left at the new end.
void LineEditor::delete_to_end() { input.erase(cursor); }

bool LineEditor::continue_line() {
  // Only the last byte is checked, whatever the cursor position.
  if (input.empty() || input.back() != '\\') return false;
  input.back() = '\n';
  cursor = input.size();
  return true;
}

void LineEditor::replace(std::string text) {
  input = std::move(text);
  cursor = input.size();
}

void LineEditor::clear() {
  input.clear();
  cursor = 0;
}

void LineEditor::move_left() { cursor = prev_boundary(input, cursor); }

void LineEditor::move_right() { cursor = next_boundary(input, cursor); }

void LineEditor::record(std::string line) {
  history.push_back(std::move(line));
  // Duplicates are appended as they are; the next Up starts from this newest line.
  history_pos.reset();
}

void LineEditor::history_prev() {
  if (history.empty()) return;
  if (!history_pos) {
    history_pos = history.size() - 1;
  } else if (*history_pos > 0) {
    --*history_pos;
  }
  // At the oldest entry, Up reloads it and stays there.
  replace(history[*history_pos]);
}

void LineEditor::history_next() {
  if (!history_pos) return;
  if (*history_pos + 1 < history.size()) {
    ++*history_pos;
    replace(history[*history_pos]);
    return;
  }
  history_pos.reset();
  // Past the newest entry the input empties; earlier typed text is not restored.
  clear();
}

void LineEditor::start_search() {
  searching_history = true;
  search_query.clear();
  search_match.reset();
}

void LineEditor::search_append(std::string_view text) {
  // The text is appended as given, with no filtering.
  search_query += text;
  update_history_search();
}

void LineEditor::search_backspace() {
  // Erases from the start of the last character, so a multi-byte character goes whole.
  if (!search_query.empty()) search_query.erase(prev_boundary(search_query, search_query.size()));
  update_history_search();
}

void LineEditor::update_history_search() {
  // An empty query matches the newest entry, since find of "" returns 0.
  const std::string query = core::to_lower(search_query);
  search_match.reset();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (core::to_lower(*it).find(query) != std::string::npos) {
      search_match = *it;
      return;
    }
  }
}

void LineEditor::accept_search() {
  if (search_match) replace(*search_match);
  exit_history_search();
}

void LineEditor::exit_history_search() {
  searching_history = false;
  search_query.clear();
  search_match.reset();
}

std::size_t previous_word_start(std::string_view text, std::size_t cursor) {
  std::size_t pos = std::min(cursor, text.size());
  auto white_before = [&](std::size_t p) {
    char32_t c = 0;
    core::decode_char(text, prev_boundary(text, p), c);
    return core::is_white_space(c);
  };
  while (pos > 0 && white_before(pos)) pos = prev_boundary(text, pos);
  while (pos > 0 && !white_before(pos)) pos = prev_boundary(text, pos);
  return pos;
}

}  // namespace qh::tui
