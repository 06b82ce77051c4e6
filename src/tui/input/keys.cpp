/*
 * Routes each terminal key and each paste to the App. handle_key first takes Ctrl+L and Ctrl+C.
 * While busy it lets only scrolling and Esc through; otherwise it sends the key to the
 * reverse-search handler or the edit handler. Editing works on app.input and app.cursor directly,
 * as byte indexes moved one UTF-8 character at a time, and edits that change the text call
 * update_completions so the command and file popups follow it. Up, Down, Enter and Tab act on the
 * command popup first, then the file popup, and only then on history, continuation or submission.
 */
#include "tui/input/keys.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/text.h"
#include "tui/input/completion.h"

namespace qh::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
namespace mods = term::modifiers;

// The input is valid UTF-8, so a boundary is one character away on either side.
std::size_t prev_boundary(std::string_view s, std::size_t pos) {
  // The pos == 0 test keeps pos - 1 from wrapping around, so Left or Backspace at the start stays
  // at 0.
  return pos == 0 ? 0 : core::cut_at_boundary(s, pos - 1).size();
}

std::size_t next_boundary(std::string_view s, std::size_t pos) {
  // Positions at or past the end clamp to the size, so Right at the end of the input stays put.
  if (pos >= s.size()) return s.size();
  char32_t c = 0;
  // decode_char gives the byte length of the character at pos; the decoded value is not needed.
  return pos + core::decode_char(s, pos, c);
}

bool control_alone(const KeyEvent& k, char32_t c) {
  // Modifiers must be exactly Control, so Ctrl+Shift+C or Ctrl+Alt+L do not match here, unlike the
  // bit tests in the handlers.
  return k.code == KeyCode::Char && k.mods == mods::CONTROL && k.ch == c;
}

void clear_display(App& app) {
  app.messages.clear();
  // Besides dropping the messages, the view goes back to the newest line.
  app.scroll = 0;
}

// Up: none or the first row wraps to the last; Down: none or the last row wraps to the first.
void select_up(std::optional<std::size_t>& selected, std::size_t rows) {
  // Callers pass the size of a non-empty popup; with rows 3, none or 0 gives 2 and 2 gives 1.
  selected = (!selected || *selected == 0) ? rows - 1 : *selected - 1;
}
void select_down(std::optional<std::size_t>& selected, std::size_t rows) {
  // With rows 3, none or 2 gives 0 and 0 gives 1.
  selected = (!selected || *selected + 1 >= rows) ? 0 : *selected + 1;
}

void handle_search_key(App& app, const KeyEvent& k) {
  switch (k.code) {
    case KeyCode::Backspace:
      // Erasing from the start of the last character removes a whole multi-byte character; an
      // emptied query matches every entry, so the match becomes the newest one.
      if (!app.search_query.empty()) app.search_query.erase(prev_boundary(app.search_query, app.search_query.size()));
      app.update_history_search();
      return;
    case KeyCode::Enter:
      if (app.search_match) {
        // With no match the input is left as it was before the search.
        app.input = *app.search_match;
        app.cursor = app.input.size();
      }
      app.exit_history_search();
      return;
    case KeyCode::Esc:
      app.exit_history_search();
      return;
    case KeyCode::Char:
      // A repeated Ctrl+R is swallowed rather than typed; it does not step to an older match.
      if ((k.mods & mods::CONTROL) && k.ch == U'r') return;
      // A plain Ctrl+C is taken by handle_key before this point, so this catches Ctrl+C combined
      // with other modifiers.
      if ((k.mods & mods::CONTROL) && k.ch == U'c') {
        app.exit_history_search();
        return;
      }
      // Any other character, even with Control held, is added to the query as text.
      core::append_utf8(app.search_query, k.ch);
      app.update_history_search();
      return;
    default:
      return;
  }
}

// Returns whether the input was edited, so the popups follow it.
bool handle_control_key(App& app, char32_t c) {
  // Only the cases that change the text return true; cursor moves, toggles and the search start
  // fall through to false.
  switch (c) {
    case U'a':
      app.cursor = 0;
      break;
    case U'e':
      app.cursor = app.input.size();
      break;
    case U'd':
      // Ctrl+D with text in the input does nothing; it is not a forward delete.
      if (app.input.empty()) app.should_quit = true;
      break;
    case U'k':
      // Removes everything from the cursor to the end; the cursor stays where it was.
      app.input.erase(app.cursor);
      return true;
    case U'u':
      app.input.erase(0, app.cursor);
      app.cursor = 0;
      return true;
    case U'w': {
      // In "git  commit" with the cursor at 11, start is 5 and "commit" goes; a second Ctrl+W
      // skips the two spaces, then "git", and stops at 0.
      std::size_t start = previous_word_start(app.input, app.cursor);
      app.input.erase(start, app.cursor - start);
      app.cursor = start;
      return true;
    }
    case U'p':
      // The whole input is replaced, and the true result makes the caller refresh completions for
      // "/".
      app.input = "/";
      app.cursor = 1;
      return true;
    case U'r':
      // The input is kept, so leaving the search without a match returns to it.
      app.searching_history = true;
      app.search_query.clear();
      app.search_match.reset();
      break;
    case U't':
      app.show_tasks = !app.show_tasks;
      break;
    case U'l':
      clear_display(app);
      break;
    default:
      break;
  }
  return false;
}

// Tab with no popup open completes a slash word that only one command begins with.
void complete_command(App& app) {
  // Nothing happens unless exactly one name matches; that name then replaces the whole input.
  if (!app.input.starts_with('/')) return;
  const auto names = matching_commands(app.input);
  if (names.size() != 1) return;
  app.input = names.front();
  app.cursor = app.input.size();
}

void handle_edit_key(App& app, const KeyEvent& k) {
  switch (k.code) {
    case KeyCode::Backspace:
      // Backspace at the start neither edits nor refreshes completions.
      if (app.cursor > 0) {
        std::size_t start = prev_boundary(app.input, app.cursor);
        app.input.erase(start, app.cursor - start);
        app.cursor = start;
        app.update_completions();
      }
      return;
    case KeyCode::Delete:
      if (app.cursor < app.input.size()) {
        // Removes the whole character at the cursor, however many bytes it has; the cursor does
        // not move.
        app.input.erase(app.cursor, next_boundary(app.input, app.cursor) - app.cursor);
        app.update_completions();
      }
      return;
    case KeyCode::Left:
      app.cursor = prev_boundary(app.input, app.cursor);
      return;
    case KeyCode::Right:
      app.cursor = next_boundary(app.input, app.cursor);
      return;
    case KeyCode::Home:
      app.cursor = 0;
      return;
    case KeyCode::End:
      app.cursor = app.input.size();
      return;
    case KeyCode::PageUp:
      scroll_up(app);
      return;
    case KeyCode::PageDown:
      scroll_down(app);
      return;
    case KeyCode::Up:
      // Up moves within the command popup if it is open, otherwise within the file popup, and only
      // with neither open does it browse history.
      if (!app.command_matches.empty()) {
        select_up(app.command_selected, app.command_matches.size());
      } else if (!app.file_matches.empty()) {
        select_up(app.file_selected, app.file_matches.size());
      } else {
        app.history_prev();
      }
      return;
    case KeyCode::Down:
      if (!app.command_matches.empty()) {
        select_down(app.command_selected, app.command_matches.size());
      } else if (!app.file_matches.empty()) {
        select_down(app.file_selected, app.file_matches.size());
      } else {
        app.history_next();
      }
      return;
    case KeyCode::Enter:
      // Enter accepts only a selected entry; an open popup with nothing selected falls through to
      // continuation or submission.
      if (!app.command_matches.empty() && app.command_selected) {
        app.accept_command_completion();
      } else if (!app.file_matches.empty() && app.file_selected) {
        app.accept_file_completion();
      } else if (!app.input.empty() && app.input.back() == '\\') {
        // A trailing backslash continues the input on a new line instead of sending it.
        app.input.back() = '\n';
        // The backslash was the last byte whatever the cursor position, so the cursor jumps to the
        // end.
        app.cursor = app.input.size();
        app.update_completions();
      } else {
        app.submit_input();
      }
      return;
    case KeyCode::Tab:
      // Unlike Enter, Tab does not check for a selected entry before accepting.
      if (!app.command_matches.empty()) {
        app.accept_command_completion();
      } else if (!app.file_matches.empty()) {
        app.accept_file_completion();
      } else {
        complete_command(app);
      }
      return;
    case KeyCode::Esc:
      // Both popups close; the input is left untouched.
      app.command_matches.clear();
      app.command_selected.reset();
      app.file_matches.clear();
      app.file_selected.reset();
      return;
    case KeyCode::Char:
      if (k.mods & mods::CONTROL) {
        if (handle_control_key(app, k.ch)) app.update_completions();
      } else {
        std::string encoded;
        // The cursor advances by the encoded byte count, so typing é moves it by 2.
        core::append_utf8(encoded, k.ch);
        app.input.insert(app.cursor, encoded);
        app.cursor += encoded.size();
        app.update_completions();
      }
      return;
    default:
      return;
  }
}

// The text of a paste as it is inserted: valid UTF-8, line breaks as "\n", and of the control
// characters (C0, DEL, C1) only the kept ones.
std::string pasted_text(std::string_view raw, bool keep_breaks_and_tabs) {
  // After lossy_utf8 the text is valid UTF-8, so 0xC2 is always a lead byte and the C1 test below
  // is sound.
  const std::string text = core::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r' || b == '\n') {
      // "\r\n" is one break: the '\n' is skipped. So "a\r\nb\rc" becomes "a\nb\nc", or "abc" when
      // breaks are not kept.
      if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (keep_breaks_and_tabs) out += '\n';
    } else if (b == '\t') {
      if (keep_breaks_and_tabs) out += '\t';
    } else if (b < 0x20 || b == 0x7F) {
      // dropped
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080..U+009F
    } else {
      // Other bytes, including every byte of a multi-byte character that is not C1, are copied
      // through unchanged.
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

void handle_paste(App& app, std::string_view text) {
  // While busy the whole paste is dropped, as typed keys are.
  if (app.busy) return;
  if (app.searching_history) {
    // The query gets the paste without line breaks or tabs and is searched again once.
    app.search_query += pasted_text(text, false);
    app.update_history_search();
    return;
  }
  const std::string inserted = pasted_text(text, true);
  // A paste that filters down to nothing leaves the input and the popups untouched.
  if (inserted.empty()) return;
  // Clamping the cursor keeps std::string::insert from throwing out_of_range.
  app.cursor = std::min(app.cursor, app.input.size());
  app.input.insert(app.cursor, inserted);
  app.cursor += inserted.size();
  app.update_completions();
}

void scroll_up(App& app) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  // The sum is taken as unsigned and capped at 65535, so scrolling saturates instead of wrapping
  // to a small value.
  app.scroll = static_cast<std::uint16_t>(std::min<unsigned>(max, app.scroll + unsigned{SCROLL_STEP}));
}

// Scrolling down stops at 0, the newest message.
void scroll_down(App& app) { app.scroll = app.scroll > SCROLL_STEP ? app.scroll - SCROLL_STEP : 0; }

bool handle_key(App& app, const KeyEvent& k) {
  // Ctrl+L clears the chat even while busy or in reverse search.
  if (control_alone(k, U'l')) {
    clear_display(app);
    return false;
  }
  if (control_alone(k, U'c')) {
    // Ctrl+C ends the main loop only when idle; while busy it cancels the running work instead.
    if (!app.busy) return true;
    app.cancel();
    return false;
  }
  // While busy, typing and editing keys are dropped.
  if (app.busy) {
    if (k.code == KeyCode::PageUp) scroll_up(app);
    if (k.code == KeyCode::PageDown) scroll_down(app);
    if (k.code == KeyCode::Esc) app.cancel();
    return false;
  }
  if (app.searching_history) {
    handle_search_key(app, k);
  } else {
    handle_edit_key(app, k);
  }
  return false;
}

std::size_t previous_word_start(std::string_view text, std::size_t cursor) {
  // A cursor past the end is treated as the end.
  std::size_t pos = std::min(cursor, text.size());
  auto white_before = [&](std::size_t p) {
    char32_t c = 0;
    // Decodes the character that ends at p.
    core::decode_char(text, prev_boundary(text, p), c);
    return core::is_white_space(c);
  };
  while (pos > 0 && white_before(pos)) pos = prev_boundary(text, pos);
  while (pos > 0 && !white_before(pos)) pos = prev_boundary(text, pos);
  return pos;
}

void App::history_prev() {
  if (history.empty()) return;
  if (!history_pos) {
    // The first Up starts at the newest entry; at the oldest, Up reloads that same entry.
    history_pos = history.size() - 1;
  } else if (*history_pos > 0) {
    --*history_pos;
  }
  input = history[*history_pos];
  cursor = input.size();
}

void App::history_next() {
  // Down does nothing unless history is being browsed.
  if (!history_pos) return;
  if (*history_pos + 1 < history.size()) {
    ++*history_pos;
    input = history[*history_pos];
    cursor = input.size();
    return;
  }
  // Going past the newest entry leaves an empty input; text typed before browsing is not restored.
  history_pos.reset();
  input.clear();
  cursor = 0;
}

void App::update_history_search() {
  // Both sides are lower-cased, and the scan runs newest first, so the first hit is the newest
  // entry that matches.
  const std::string query = core::to_lower(search_query);
  search_match.reset();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (core::to_lower(*it).find(query) != std::string::npos) {
      search_match = *it;
      return;
    }
  }
}

void App::exit_history_search() {
  // The input is not changed here; only accept steps copy the match.
  searching_history = false;
  search_query.clear();
  search_match.reset();
}

}  // namespace qh::tui
