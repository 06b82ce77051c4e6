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

bool control_alone(const KeyEvent& k, char32_t c) {
  return k.code == KeyCode::Char && k.mods == mods::CONTROL && k.ch == c;
}

void clear_display(App& app) {
  app.messages.clear();
  app.scroll = 0;
}

// Up: none or the first row wraps to the last; Down: none or the last row wraps to the first.
void select_up(std::optional<std::size_t>& selected, std::size_t rows) {
  selected = (!selected || *selected == 0) ? rows - 1 : *selected - 1;
}
void select_down(std::optional<std::size_t>& selected, std::size_t rows) {
  selected = (!selected || *selected + 1 >= rows) ? 0 : *selected + 1;
}

void handle_search_key(LineEditor& editor, const KeyEvent& k) {
  switch (k.code) {
    case KeyCode::Backspace:
      editor.search_backspace();
      return;
    case KeyCode::Enter:
      editor.accept_search();
      return;
    case KeyCode::Esc:
      editor.exit_history_search();
      return;
    case KeyCode::Char: {
      if ((k.mods & mods::CONTROL) && k.ch == U'r') return;
      if ((k.mods & mods::CONTROL) && k.ch == U'c') {
        editor.exit_history_search();
        return;
      }
      std::string typed;
      core::append_utf8(typed, k.ch);
      editor.search_append(typed);
      return;
    }
    default:
      return;
  }
}

// Returns whether the input was edited, so the popups follow it.
bool handle_control_key(App& app, char32_t c) {
  switch (c) {
    case U'a':
      app.editor.move_home();
      break;
    case U'e':
      app.editor.move_end();
      break;
    case U'd':
      if (app.editor.input.empty()) app.should_quit = true;
      break;
    case U'k':
      app.editor.delete_to_end();
      return true;
    case U'u':
      app.editor.delete_to_start();
      return true;
    case U'w':
      app.editor.delete_word_back();
      return true;
    case U'p':
      app.editor.replace("/");
      return true;
    case U'r':
      app.editor.start_search();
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
  if (!app.editor.input.starts_with('/')) return;
  const auto names = matching_commands(app.editor.input);
  if (names.size() != 1) return;
  app.editor.replace(names.front());
}

void handle_edit_key(App& app, const KeyEvent& k) {
  LineEditor& editor = app.editor;
  switch (k.code) {
    case KeyCode::Backspace:
      if (editor.delete_back()) app.update_completions();
      return;
    case KeyCode::Delete:
      if (editor.delete_forward()) app.update_completions();
      return;
    case KeyCode::Left:
      editor.move_left();
      return;
    case KeyCode::Right:
      editor.move_right();
      return;
    case KeyCode::Home:
      editor.move_home();
      return;
    case KeyCode::End:
      editor.move_end();
      return;
    case KeyCode::PageUp:
      scroll_up(app);
      return;
    case KeyCode::PageDown:
      scroll_down(app);
      return;
    case KeyCode::Up:
      if (!app.command_matches.empty()) {
        select_up(app.command_selected, app.command_matches.size());
      } else if (!app.file_matches.empty()) {
        select_up(app.file_selected, app.file_matches.size());
      } else {
        editor.history_prev();
      }
      return;
    case KeyCode::Down:
      if (!app.command_matches.empty()) {
        select_down(app.command_selected, app.command_matches.size());
      } else if (!app.file_matches.empty()) {
        select_down(app.file_selected, app.file_matches.size());
      } else {
        editor.history_next();
      }
      return;
    case KeyCode::Enter:
      if (!app.command_matches.empty() && app.command_selected) {
        app.accept_command_completion();
      } else if (!app.file_matches.empty() && app.file_selected) {
        app.accept_file_completion();
      } else if (editor.continue_line()) {
        // A trailing backslash continued the input on a new line instead of sending it.
        app.update_completions();
      } else {
        app.submit_input();
      }
      return;
    case KeyCode::Tab:
      if (!app.command_matches.empty()) {
        app.accept_command_completion();
      } else if (!app.file_matches.empty()) {
        app.accept_file_completion();
      } else {
        complete_command(app);
      }
      return;
    case KeyCode::Esc:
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
        core::append_utf8(encoded, k.ch);
        editor.insert(encoded);
        app.update_completions();
      }
      return;
    default:
      return;
  }
}

}  // namespace

void scroll_up(App& app) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  app.scroll = static_cast<std::uint16_t>(std::min<unsigned>(max, app.scroll + unsigned{SCROLL_STEP}));
}

void scroll_down(App& app) { app.scroll = app.scroll > SCROLL_STEP ? app.scroll - SCROLL_STEP : 0; }

bool handle_key(App& app, const KeyEvent& k) {
  if (control_alone(k, U'l')) {
    clear_display(app);
    return false;
  }
  if (control_alone(k, U'c')) {
    if (!app.busy) return true;
    app.cancel();
    return false;
  }
  if (app.busy) {
    if (k.code == KeyCode::PageUp) scroll_up(app);
    if (k.code == KeyCode::PageDown) scroll_down(app);
    if (k.code == KeyCode::Esc) app.cancel();
    return false;
  }
  if (app.editor.searching_history) {
    handle_search_key(app.editor, k);
  } else {
    handle_edit_key(app, k);
  }
  return false;
}

}  // namespace qh::tui
