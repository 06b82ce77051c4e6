#pragma once
// The input line as a value: its text and cursor, the history of submitted lines and the reverse
// search through it, with the named edit operations the keys are bound to. Knows nothing of the
// popups or the chat; the key table (keys.h) decides which operation a key runs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::tui {

struct LineEditor {
  std::string input;                       // may hold line breaks; always valid UTF-8
  std::size_t cursor = 0;                  // byte index, always on a character boundary
  std::vector<std::string> history;        // submitted lines, oldest first
  std::optional<std::size_t> history_pos;  // the entry shown while browsing; none otherwise
  // Reverse search; the query is empty and the match none whenever it is off.
  bool searching_history = false;
  std::string search_query;
  std::optional<std::string> search_match;

  // Editing. Those returning bool say whether the text changed, so the popups can follow it.
  bool insert(std::string_view text);  // at the cursor, which moves past it
  bool delete_back();                  // the character before the cursor
  bool delete_forward();               // the character at the cursor
  void delete_word_back();             // from previous_word_start to the cursor
  void delete_to_start();
  void delete_to_end();
  // A trailing backslash becomes a line break, the cursor at the end; false when there is none.
  bool continue_line();
  // The whole text replaced, the cursor at its end.
  void replace(std::string text);
  void clear();

  void move_left();
  void move_right();
  void move_home() { cursor = 0; }
  void move_end() { cursor = input.size(); }

  // History: `record` appends a submitted line and ends browsing. Up from the newest entry goes
  // back one at a time and stops at the oldest; Down past the newest ends browsing with an empty
  // input.
  void record(std::string line);
  void history_prev();
  void history_next();

  // Reverse search: the newest entry containing the query, compared lower-cased.
  void start_search();
  void search_append(std::string_view text);
  void search_backspace();
  void update_history_search();
  // Enter: the match, if any, becomes the input; the search ends either way.
  void accept_search();
  void exit_history_search();
};

// Where Ctrl+W deletes from: back over White_Space, then back over the word before it.
std::size_t previous_word_start(std::string_view text, std::size_t cursor);

}  // namespace qh::tui
