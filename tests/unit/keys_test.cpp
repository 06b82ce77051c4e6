/*
 * Tests `handle_key` and `handle_paste` as state transitions on `App`. Each table case builds an
 * `App` with a setup function and copies every watched field into a `Snap`. It then applies the
 * expected change to that copy, feeds one key and compares the whole snapshot, so any side effect
 * not written in the case fails the test. The tables pin down which state has the last word: a
 * busy turn lets through only scrolling and cancelling, reverse search captures keys, and open
 * popups take Up, Down, Enter and Tab before editing and history do. The last tests use
 * `AppHarness` to check what a submitted line sends on the commands channel.
 */
#include "tui/input/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "tui/commands/slash_commands.h"

namespace qh::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
namespace mods = term::modifiers;

// Everything a key may change, so a case also catches changes it should not make.
struct Snap {
  std::vector<ChatMessage> messages;
  std::uint16_t scroll = 0;
  std::string status;
  bool busy = false, should_quit = false, show_tasks = false;
  std::string input;
  std::size_t cursor = 0;
  std::vector<std::string> history;
  // Empty while not browsing history; otherwise an index into `history`.
  std::optional<std::size_t> history_pos;
  bool searching = false;
  std::string query;
  std::optional<std::string> match;
  std::vector<std::pair<std::string, std::string>> commands;
  // An open popup may have no selected row, and some keys behave differently then.
  std::optional<std::size_t> command_selected;
  std::vector<std::string> files;
  std::optional<std::size_t> file_selected;
  // The defaulted comparison checks every field, so a case catches changes to any of them.
  bool operator==(const Snap&) const = default;
};

// Aggregate initialisation by position: the order of these `App` members must match the order of
// the fields in `Snap`, or values land in the wrong fields.
Snap snap(const App& a) {
  return Snap{a.messages, a.scroll, a.status, a.busy, a.should_quit, a.show_tasks, a.input, a.cursor,
              a.history, a.history_pos, a.searching_history, a.search_query, a.search_match,
              a.command_matches, a.command_selected, a.file_matches, a.file_selected};
}

std::ostream& operator<<(std::ostream& os, const Snap& s) {
  os << "input=\"" << s.input << "\" cursor=" << s.cursor << " scroll=" << s.scroll << " busy=" << s.busy
     << " status=" << s.status << " quit=" << s.should_quit << " tasks=" << s.show_tasks
     << " messages=" << s.messages.size() << " history_pos=" << (s.history_pos ? int(*s.history_pos) : -1)
     << " searching=" << s.searching << " query=\"" << s.query << "\" match=" << (s.match ? *s.match : "<none>")
     << " command_selected=" << (s.command_selected ? int(*s.command_selected) : -1)
     << " file_selected=" << (s.file_selected ? int(*s.file_selected) : -1) << " commands=" << s.commands.size()
     << " files=" << s.files.size();
  return os;
}

KeyEvent key(KeyCode c, std::uint8_t m = mods::NONE) { return KeyEvent::key(c, m); }
KeyEvent ch(char32_t c, std::uint8_t m = mods::NONE) { return KeyEvent::character(c, m); }
KeyEvent ctrl(char32_t c) { return ch(c, mods::CONTROL); }

// One key press with its starting state, its expected effect and its expected return value.
struct Case {
  const char* name;
  std::function<void(App&)> setup;
  KeyEvent key;
  std::function<void(Snap&)> change;  // applied to the state before the key gives the state after
  // The value `handle_key` must return; in these tables only Ctrl+C with no turn running returns
  // true.
  bool ends_loop = false;
};

// The snapshot is taken after setup but before the key, so `change` describes only what the key
// does. Each case gets a fresh `App`, so no state leaks from one case to the next.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    App app;
    c.setup(app);
    Snap want = snap(app);
    c.change(want);
    bool ends = handle_key(app, c.key);
    EXPECT_EQ(ends, c.ends_loop) << c.name;
    EXPECT_EQ(snap(app), want) << c.name;
  }
}

// Expects the key to leave every field untouched.
const auto nothing = [](Snap&) {};

// The full command list in `SLASH_COMMANDS` order, which is what the popup shows right after a
// lone "/".
std::vector<std::pair<std::string, std::string>> all_commands() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : SLASH_COMMANDS) rows.emplace_back(c.name, c.description);
  return rows;
}

// Sets the text and cursor directly, not through `handle_key`, so the popups are not refreshed
// during setup.
void typed(App& a, std::string text, std::size_t cursor) {
  a.input = std::move(text);
  a.cursor = cursor;
}

// Scroll starts at 7 so that the page keys show as 10 and 4, a step of 3 each way.
void with_chat(App& a) {
  a.push(ChatMessageKind::User, "hi");
  a.push(ChatMessageKind::Assistant, "hello");
  a.scroll = 7;
}

// A draft with the cursor in the middle shows that cancelling or ignored keys leave the input and
// cursor alone.
void busy(App& a) {
  with_chat(a);
  typed(a, "draft", 2);
  a.busy = true;
  a.status = "Gemini 2.5 Pro";
}

// The query "ma" matches "make test" and "Make Bench" regardless of case; the match is "Make
// Bench", the newest entry.
void searching(App& a) {
  a.history = {"make test", "git status", "Make Bench"};
  typed(a, "kept", 4);
  a.searching_history = true;
  a.search_query = "ma";
  a.search_match = "Make Bench";
}

// Three commands share the prefix "/mcp", so that prefix has no single completion.
const std::vector<std::pair<std::string, std::string>> kThreeCommands = {
    {"/mcp", "List"}, {"/mcp-add", "Add"}, {"/mcp-rm", "Remove"}};

// Opens both popups at once, with the middle command row and the first file row selected.
void with_popups(App& a) {
  a.command_matches = kThreeCommands;
  a.command_selected = 1;
  a.file_matches = {"a.txt", "b.txt"};
  a.file_selected = 0;
}

// The effect of cancelling a running turn: not busy, status "Ready" and a "Cancelled." status
// message; the input and scroll stay as they were.
void cancelled(Snap& s) {
  s.busy = false;
  s.status = "Ready";
  s.messages.push_back({ChatMessageKind::Status, "Cancelled."});
}

// Leaving reverse search clears the query and the match and keeps the input line.
void search_ended(Snap& s) {
  s.searching = false;
  s.query.clear();
  s.match.reset();
}

TEST(Keys, RulesThatWorkInEveryState) {
  run_cases({
      {"Ctrl+L idle clears the display only", with_chat, ctrl(U'l'),
       [](Snap& s) {
         s.messages.clear();
         s.scroll = 0;
       }},
      {"Ctrl+L while busy", busy, ctrl(U'l'),
       [](Snap& s) {
         s.messages.clear();
         s.scroll = 0;
       }},
      {"Ctrl+L in search keeps the search", [](App& a) { searching(a), with_chat(a); }, ctrl(U'l'),
       [](Snap& s) {
         s.messages.clear();
         s.scroll = 0;
       }},
      {"Ctrl+C idle ends the loop", with_chat, ctrl(U'c'), nothing, true},
      {"Ctrl+C in search ends the loop, not only the search", searching, ctrl(U'c'), nothing, true},
      {"Ctrl+C with popups open ends the loop", with_popups, ctrl(U'c'), nothing, true},
      {"Ctrl+C while busy cancels, the input and scroll stay", busy, ctrl(U'c'), cancelled},
  });
}

TEST(Keys, WhileBusyOnlyScrollingAndCancellingWork) {
  run_cases({
      {"PageUp", busy, key(KeyCode::PageUp), [](Snap& s) { s.scroll = 10; }},
      {"PageUp saturates", [](App& a) { busy(a), a.scroll = 65534; }, key(KeyCode::PageUp),
       [](Snap& s) { s.scroll = 65535; }},
      {"PageDown", busy, key(KeyCode::PageDown), [](Snap& s) { s.scroll = 4; }},
      {"PageDown saturates", [](App& a) { busy(a), a.scroll = 2; }, key(KeyCode::PageDown),
       [](Snap& s) { s.scroll = 0; }},
      {"Esc cancels", busy, key(KeyCode::Esc), cancelled},
      {"typing is lost", busy, ch(U'x'), nothing},
      {"Enter does not submit", busy, key(KeyCode::Enter), nothing},
      {"Backspace does not edit", busy, key(KeyCode::Backspace), nothing},
      {"Up does not browse", [](App& a) { busy(a), a.history = {"old"}; }, key(KeyCode::Up), nothing},
      {"Ctrl+D does not quit", [](App& a) { busy(a), a.input.clear(), a.cursor = 0; }, ctrl(U'd'), nothing},
      {"Ctrl+T does not toggle tasks", busy, ctrl(U't'), nothing},
      {"Ctrl+R does not search", busy, ctrl(U'r'), nothing},
      {"Ctrl+C with Shift is no cancel", busy, ch(U'c', mods::CONTROL | mods::SHIFT), nothing},
  });
}

TEST(Keys, ReverseSearchTable) {
  run_cases({
      {"Backspace drops the last character and searches again", searching, key(KeyCode::Backspace),
       [](Snap& s) {
         // With "m" the newest entry containing it is still "Make Bench".
         s.query = "m";
         s.match = "Make Bench";
       }},
      {"Backspace on an empty query matches the newest entry",
       [](App& a) { searching(a), a.search_query.clear(), a.search_match.reset(); }, key(KeyCode::Backspace),
       [](Snap& s) { s.match = "Make Bench"; }},
      {"Backspace removes a multi-byte character whole",
       [](App& a) { searching(a), a.search_query = "st\xC3\xA9"; }, key(KeyCode::Backspace),
       [](Snap& s) {
         // The two-byte é goes as a whole; "st" then matches "git status", the only entry
         // containing it.
         s.query = "st";
         s.match = "git status";
       }},
      {"Enter takes the match", searching, key(KeyCode::Enter),
       [](Snap& s) {
         search_ended(s);
         s.input = "Make Bench";
         s.cursor = 10;
       }},
      {"Enter without a match keeps the input", [](App& a) { searching(a), a.search_match.reset(); },
       key(KeyCode::Enter), search_ended},
      {"Esc keeps the input", searching, key(KeyCode::Esc), search_ended},
      {"Ctrl+R does nothing", searching, ctrl(U'r'), nothing},
      {"Ctrl+Alt+C leaves the search", searching, ch(U'c', mods::CONTROL | mods::ALT), search_ended},
      {"a character is appended and searched", searching, ch(U'k'),
       [](Snap& s) {
         s.query = "mak";
         s.match = "Make Bench";
       }},
      {"a character with Control is appended too", searching, ch(U'x', mods::CONTROL),
       [](Snap& s) {
         s.query = "max";
         s.match.reset();
       }},
      {"a query that is no longer found drops the match", searching, ch(U'z'),
       [](Snap& s) {
         s.query = "maz";
         s.match.reset();
       }},
      {"other keys do nothing", searching, key(KeyCode::Left), nothing},
      {"the popups do not react", [](App& a) { searching(a), with_popups(a); }, key(KeyCode::Down), nothing},
      {"Tab does nothing", searching, key(KeyCode::Tab), nothing},
  });
}

TEST(Keys, EditingTable) {
  // The cursor is a byte offset, so Backspace, Delete, Left and Right must step over whole UTF-8
  // sequences such as this two-byte one.
  const std::string e_acute = "\xC3\xA9";  // two bytes
  run_cases({
      {"Backspace removes the character before the cursor", [](App& a) { typed(a, "abc", 2); },
       key(KeyCode::Backspace),
       [](Snap& s) {
         s.input = "ac";
         s.cursor = 1;
       }},
      {"Backspace removes a two-byte character whole", [&](App& a) { typed(a, "x" + e_acute + "y", 3); },
       key(KeyCode::Backspace),
       [](Snap& s) {
         s.input = "xy";
         s.cursor = 1;
       }},
      {"Backspace at the start changes nothing, popups untouched",
       [](App& a) { typed(a, "abc", 0), with_popups(a); }, key(KeyCode::Backspace), nothing},
      {"Delete removes the character at the cursor", [&](App& a) { typed(a, "x" + e_acute + "y", 1); },
       key(KeyCode::Delete), [](Snap& s) { s.input = "xy"; }},
      {"Delete at the end changes nothing", [](App& a) { typed(a, "abc", 3); }, key(KeyCode::Delete), nothing},
      {"Left steps over a two-byte character", [&](App& a) { typed(a, "x" + e_acute, 3); }, key(KeyCode::Left),
       [](Snap& s) { s.cursor = 1; }},
      {"Left stays at 0", [](App& a) { typed(a, "abc", 0); }, key(KeyCode::Left), nothing},
      {"Right steps over a two-byte character", [&](App& a) { typed(a, e_acute + "x", 0); },
       key(KeyCode::Right), [](Snap& s) { s.cursor = 2; }},
      {"Right stays at the end", [](App& a) { typed(a, "abc", 3); }, key(KeyCode::Right), nothing},
      {"Home", [](App& a) { typed(a, "abc", 2); }, key(KeyCode::Home), [](Snap& s) { s.cursor = 0; }},
      {"End", [](App& a) { typed(a, "abc", 1); }, key(KeyCode::End), [](Snap& s) { s.cursor = 3; }},
      {"Shift+End acts as End", [](App& a) { typed(a, "abc", 1); }, key(KeyCode::End, mods::SHIFT),
       [](Snap& s) { s.cursor = 3; }},
      {"PageUp", with_chat, key(KeyCode::PageUp), [](Snap& s) { s.scroll = 10; }},
      {"PageDown", with_chat, key(KeyCode::PageDown), [](Snap& s) { s.scroll = 4; }},
      {"Up with the command popup and no selection selects the last row",
       [](App& a) { with_popups(a), a.command_selected.reset(); }, key(KeyCode::Up),
       [](Snap& s) { s.command_selected = 2; }},
      {"Up from the first command row wraps to the last", [](App& a) { with_popups(a), a.command_selected = 0; },
       key(KeyCode::Up), [](Snap& s) { s.command_selected = 2; }},
      {"Up moves one command row up", with_popups, key(KeyCode::Up), [](Snap& s) { s.command_selected = 0; }},
      {"Up with only the file popup", [](App& a) { a.file_matches = {"a", "b"}; }, key(KeyCode::Up),
       [](Snap& s) { s.file_selected = 1; }},
      {"Up with no popup browses the history", [](App& a) { a.history = {"one", "two"}; }, key(KeyCode::Up),
       [](Snap& s) {
         s.history_pos = 1;
         s.input = "two";
         s.cursor = 3;
       }},
      {"Down with the command popup and no selection selects the first row",
       [](App& a) { with_popups(a), a.command_selected.reset(); }, key(KeyCode::Down),
       [](Snap& s) { s.command_selected = 0; }},
      {"Down from the last command row wraps to the first", [](App& a) { with_popups(a), a.command_selected = 2; },
       key(KeyCode::Down), [](Snap& s) { s.command_selected = 0; }},
      {"Down moves one command row down", with_popups, key(KeyCode::Down),
       [](Snap& s) { s.command_selected = 2; }},
      {"Down with only the file popup wraps", [](App& a) { a.file_matches = {"a", "b"}, a.file_selected = 1; },
       key(KeyCode::Down), [](Snap& s) { s.file_selected = 0; }},
      {"Down while not browsing does nothing, even with text", [](App& a) { typed(a, "abc", 3); },
       key(KeyCode::Down), nothing},
      {"Enter on a trailing backslash continues on a new line", [](App& a) { typed(a, "one\\", 1); },
       key(KeyCode::Enter),
       [](Snap& s) {
         s.input = "one\n";
         s.cursor = 4;
       }},
      {"Enter on a blank line does nothing", [](App& a) { typed(a, "   ", 3); }, key(KeyCode::Enter), nothing},
      {"Esc closes both popups and keeps the input", [](App& a) { with_popups(a), typed(a, "/m", 2); },
       key(KeyCode::Esc),
       [](Snap& s) {
         s.commands.clear();
         s.files.clear();
         s.command_selected.reset();
         s.file_selected.reset();
       }},
      {"a character is inserted at the cursor", [](App& a) { typed(a, "ac", 1); }, ch(U'b'),
       [](Snap& s) {
         s.input = "abc";
         s.cursor = 2;
       }},
      {"Shift or Alt do not matter for characters", [](App& a) { typed(a, "", 0); }, ch(U'Q', mods::SHIFT | mods::ALT),
       [](Snap& s) {
         s.input = "Q";
         s.cursor = 1;
       }},
      {"a wide character is inserted whole", [](App& a) { typed(a, "ab", 1); }, ch(U'\x1F600'),
       [](Snap& s) {
         s.input = "a\xF0\x9F\x98\x80" "b";
         s.cursor = 5;
       }},
      {"BackTab does nothing", [](App& a) { typed(a, "abc", 1); }, key(KeyCode::BackTab), nothing},
      {"Insert does nothing", [](App& a) { typed(a, "abc", 1); }, key(KeyCode::Insert), nothing},
      {"F5 does nothing", [](App& a) { typed(a, "abc", 1); }, KeyEvent{KeyCode::F, 0, 5, mods::NONE}, nothing},
  });
}

TEST(Keys, PopupRows) {
  run_cases({
      {"Enter accepts the selected command row", [](App& a) { with_popups(a), typed(a, "/mcp", 4); },
       key(KeyCode::Enter),
       [](Snap& s) {
         s.input = "/mcp-add";
         s.cursor = 8;
         s.commands.clear();
         s.command_selected.reset();
       }},
      {"Enter accepts the selected file row", [](App& a) {
         a.file_matches = {"a.txt", "b.txt"}, a.file_selected = 1;
         typed(a, "see @x", 6);
       },
       key(KeyCode::Enter),
       [](Snap& s) {
         s.input = "see @b.txt ";
         s.cursor = 11;
         s.files.clear();
         s.file_selected.reset();
       }},
      {"Enter without a selected row goes on to the line itself, then refreshes",
       [](App& a) { with_popups(a), a.command_selected.reset(), a.file_selected.reset(), typed(a, "one\\", 4); },
       key(KeyCode::Enter),
       [](Snap& s) {
         s.input = "one\n";
         s.cursor = 4;
         s.commands.clear();
         s.files.clear();
       }},
      {"Tab accepts the selected command row", [](App& a) { with_popups(a), a.command_selected = 2; },
       key(KeyCode::Tab),
       [](Snap& s) {
         s.input = "/mcp-rm";
         s.cursor = 7;
         s.commands.clear();
         s.command_selected.reset();
       }},
      {"Tab accepts the first file row without a selection", [](App& a) {
         a.file_matches = {"a.txt", "b.txt"};
         typed(a, "@", 1);
       },
       key(KeyCode::Tab),
       [](Snap& s) {
         s.input = "@a.txt ";
         s.cursor = 7;
         s.files.clear();
       }},
      {"Tab without a popup completes the one command", [](App& a) { typed(a, "/mcp-a", 6); }, key(KeyCode::Tab),
       [](Snap& s) {
         s.input = "/mcp-add";
         s.cursor = 8;
       }},
      {"Tab on /mcp does nothing: three commands begin with it", [](App& a) { typed(a, "/mcp", 4); },
       key(KeyCode::Tab), nothing},
      {"Tab on /HELP does nothing: exact comparison", [](App& a) { typed(a, "/HELP", 5); }, key(KeyCode::Tab),
       nothing},
      {"Tab on /c does nothing", [](App& a) { typed(a, "/c", 2); }, key(KeyCode::Tab), nothing},
      {"Tab on a word without a slash does nothing", [](App& a) { typed(a, "hel", 3); }, key(KeyCode::Tab), nothing},
      {"typing / opens the command popup", [](App&) {}, ch(U'/'),
       [](Snap& s) {
         s.input = "/";
         s.cursor = 1;
         s.commands = all_commands();
       }},
      {"typing a space closes it", [](App& a) {
         typed(a, "/help", 5);
         a.command_matches = {{"/help", "Show available commands"}}, a.command_selected = 0;
       },
       ch(U' '),
       [](Snap& s) {
         s.input = "/help ";
         s.cursor = 6;
         s.commands.clear();
         s.command_selected.reset();
       }},
      {"Backspace refreshes", [](App& a) { typed(a, "/hx", 3); }, key(KeyCode::Backspace),
       [](Snap& s) {
         s.input = "/h";
         s.cursor = 2;
         s.commands = {{"/help", "Show available commands"}};
       }},
      {"Delete refreshes", [](App& a) { typed(a, "/hx", 2); }, key(KeyCode::Delete),
       [](Snap& s) {
         s.input = "/h";
         s.commands = {{"/help", "Show available commands"}};
       }},
      {"moving the cursor leaves the popups", [](App& a) { typed(a, "/hx", 3); }, key(KeyCode::Left),
       [](Snap& s) { s.cursor = 2; }},
  });
}

TEST(Keys, ControlTable) {
  run_cases({
      {"Ctrl+A", [](App& a) { typed(a, "abc", 2); }, ctrl(U'a'), [](Snap& s) { s.cursor = 0; }},
      {"Ctrl+E", [](App& a) { typed(a, "abc", 0); }, ctrl(U'e'), [](Snap& s) { s.cursor = 3; }},
      {"Ctrl+D on an empty line quits at the end of the pass", [](App&) {}, ctrl(U'd'),
       [](Snap& s) { s.should_quit = true; }},
      {"Ctrl+D with text does nothing", [](App& a) { typed(a, "x", 1); }, ctrl(U'd'), nothing},
      {"Ctrl+K deletes to the end", [](App& a) { typed(a, "abcd", 1); }, ctrl(U'k'), [](Snap& s) { s.input = "a"; }},
      {"Ctrl+U deletes to the start", [](App& a) { typed(a, "abcd", 3); }, ctrl(U'u'),
       [](Snap& s) {
         s.input = "d";
         s.cursor = 0;
       }},
      {"Ctrl+W deletes the word and its blanks before the cursor", [](App& a) { typed(a, "one  two  ", 10); },
       ctrl(U'w'),
       [](Snap& s) {
         s.input = "one  ";
         s.cursor = 5;
       }},
      {"Ctrl+P opens the command popup", [](App& a) { typed(a, "draft", 5); }, ctrl(U'p'),
       [](Snap& s) {
         s.input = "/";
         s.cursor = 1;
         s.commands = all_commands();
       }},
      {"Ctrl+U refreshes the popups", [](App& a) { typed(a, "x /he", 2); }, ctrl(U'u'),
       [](Snap& s) {
         s.input = "/he";
         s.cursor = 0;
         s.commands = {{"/help", "Show available commands"}};
       }},
      {"Ctrl+R starts reverse search", [](App& a) { typed(a, "draft", 5); }, ctrl(U'r'),
       [](Snap& s) { s.searching = true; }},
      {"Ctrl+T shows the tasks", [](App&) {}, ctrl(U't'), [](Snap& s) { s.show_tasks = true; }},
      {"Ctrl+T hides them again", [](App& a) { a.show_tasks = true; }, ctrl(U't'),
       [](Snap& s) { s.show_tasks = false; }},
      {"Ctrl+Alt+L clears the display", with_chat, ch(U'l', mods::CONTROL | mods::ALT),
       [](Snap& s) {
         s.messages.clear();
         s.scroll = 0;
       }},
      {"Ctrl+Shift+A acts as Ctrl+A", [](App& a) { typed(a, "abc", 2); }, ch(U'a', mods::CONTROL | mods::SHIFT),
       [](Snap& s) { s.cursor = 0; }},
      {"Ctrl+Alt+C idle is no quit", [](App& a) { typed(a, "abc", 2); }, ch(U'c', mods::CONTROL | mods::ALT), nothing},
      {"other Control characters do nothing", [](App& a) { typed(a, "abc", 2); }, ctrl(U'x'), nothing},
  });
}

TEST(Keys, PreviousWordStart) {
  // Each case gives a text, a cursor byte offset and the byte offset where the word before the
  // cursor starts.
  struct C {
    std::string text;
    std::size_t cursor, want;
  };
  // The function steps back over whitespace, including Unicode White_Space, then over the word: in
  // "x\tab\n" from 5 it skips the line feed and "ab" to reach 2.
  const std::vector<C> cases = {
      {"one  two  ", 10, 5},
      {"one  two", 8, 5},
      {"   ", 3, 0},
      {"word", 4, 0},
      {"one two", 5, 4},                               // inside a word: back to its start
      {"a\xE2\x80\x83" "b", 5, 4},                     // U+2003 EM SPACE is White_Space
      {"\xC3\xA9t\xC3\xA9 \xC3\xA9", 8, 6},             // multi-byte words
      {"x\tab\n", 5, 2},
      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(previous_word_start(c.text, c.cursor), c.want) << c.text;
}

TEST(Keys, HistoryBrowsing) {
  App app;
  app.input = "typed";
  app.cursor = 5;
  // Called directly on an empty history, it leaves both the input and `history_pos` unchanged.
  app.history_prev();  // empty history: nothing
  EXPECT_EQ(app.input, "typed");
  EXPECT_FALSE(app.history_pos);

  app.history = {"first", "second"};
  handle_key(app, key(KeyCode::Up));
  EXPECT_EQ(app.input, "second");  // what was being typed is discarded
  handle_key(app, key(KeyCode::Up));
  handle_key(app, key(KeyCode::Up));  // stays at the oldest
  // Up at the oldest entry stays at index 0 instead of wrapping.
  EXPECT_EQ(app.history_pos, 0u);
  EXPECT_EQ(app.input, "first");
  EXPECT_EQ(app.cursor, 5u);

  handle_key(app, ch(U'!'));  // editing does not end browsing
  EXPECT_EQ(app.history_pos, 0u);
  // Down reloads the entry text, which also drops the "!" typed while browsing.
  handle_key(app, key(KeyCode::Down));
  EXPECT_EQ(app.input, "second");
  EXPECT_EQ(app.cursor, 6u);
  handle_key(app, key(KeyCode::Down));  // past the newest: browsing ends with an empty line
  EXPECT_FALSE(app.history_pos);
  EXPECT_EQ(app.input, "");
  EXPECT_EQ(app.cursor, 0u);
  handle_key(app, key(KeyCode::Down));
  EXPECT_EQ(app.input, "");
}

// Matching ignores case, non-ASCII letters included, but the match is returned as it is stored.
TEST(Keys, ReverseSearchIgnoresCaseAndReturnsTheEntryAsTyped) {
  App app;
  app.history = {"Fix the PARSER", "list files", "fix the parser again", "Ünïcode ÄBC"};
  handle_key(app, ctrl(U'r'));
  EXPECT_TRUE(app.searching_history);
  // With Shift, a letter is added to the query as typed.
  for (char32_t c : std::u32string(U"PARSER")) handle_key(app, ch(c, mods::SHIFT));
  EXPECT_EQ(app.search_query, "PARSER");
  EXPECT_EQ(app.search_match, "fix the parser again");  // newest first

  app.search_query = "äbc";
  app.update_history_search();
  EXPECT_EQ(app.search_match, "Ünïcode ÄBC");

  app.search_query.clear();
  app.update_history_search();
  EXPECT_EQ(app.search_match, "Ünïcode ÄBC");  // an empty query finds the newest entry

  app.history.clear();
  app.update_history_search();
  EXPECT_FALSE(app.search_match);
}

// A paste goes through the same rules as typing but as one edit: line endings become line feeds,
// tabs stay, other control characters are dropped, including DEL, ESC and the two-byte C1
// controls, and invalid UTF-8 becomes U+FFFD.
TEST(Keys, PasteIsInsertedAsTypedTextAllAtOnce) {
  struct PasteCase {
    const char* name;
    std::function<void(App&)> setup;
    std::string text;
    std::function<void(Snap&)> change;
  };
  const std::vector<PasteCase> cases = {
      {"at the cursor", [](App& a) { typed(a, "ab", 1); }, "XY",
       [](Snap& s) {
         s.input = "aXYb";
         s.cursor = 3;
       }},
      {"CR LF, CR and LF each become one line feed", [](App& a) { typed(a, "", 0); }, "one\r\ntwo\rthree\nfour\r\n",
       [](Snap& s) {
         s.input = "one\ntwo\nthree\nfour\n";
         s.cursor = s.input.size();
       }},
      {"tabs kept, other controls dropped", [](App& a) { typed(a, "", 0); },
       "a\tb\x03" "c\x1b[31md\x7f\xC2\x85\xC2\x9F" "e\xC2\xA0",
       [](Snap& s) {
         s.input = "a\tbc[31mde\xC2\xA0";
         s.cursor = s.input.size();
       }},
      {"invalid UTF-8 becomes U+FFFD", [](App& a) { typed(a, "", 0); }, "x\xFFy\xE6\x97",
       [](Snap& s) {
         s.input = "x\xEF\xBF\xBDy\xEF\xBF\xBD";
         s.cursor = s.input.size();
       }},
      {"a shell line is only text", [](App& a) { typed(a, "", 0); }, "!touch x\r",
       [](Snap& s) {
         s.input = "!touch x\n";
         s.cursor = s.input.size();
       }},
      {"completions follow once", [](App& a) { typed(a, "", 0); }, "/he",
       [](Snap& s) {
         s.input = "/he";
         s.cursor = 3;
         s.commands = {{"/help", "Show available commands"}};
       }},
      {"nothing left after dropping: no change at all", [](App& a) { typed(a, "/mcp", 4); with_popups(a); },
       "\x01\x1b", nothing},
      {"busy: ignored whole", busy, "text\n", nothing},
      {"reverse search: the query gets the characters only", searching, "ke\r\n\t t",
       [](Snap& s) {
         s.query = "make t";
         s.match = "make test";
       }},
  };
  for (const auto& c : cases) {
    App app;
    c.setup(app);
    Snap want = snap(app);
    c.change(want);
    // `handle_paste` returns nothing that is checked here, so only the snapshot is compared.
    handle_paste(app, c.text);
    EXPECT_EQ(snap(app), want) << c.name;
  }
}

TEST(Keys, PastedLinesGoOutAsOnePromptOnEnter) {
  test::AppHarness w;
  App& app = w.app;
  // Pasted line breaks do not submit anything, and the "!" line is not run on its own.
  handle_paste(app, "first line\r\n!echo second\r\nthird");
  EXPECT_FALSE(w.commands->try_recv());
  EXPECT_TRUE(app.messages.empty());
  handle_key(app, key(KeyCode::Enter));
  // One Enter sends every pasted line as a single prompt joined by line feeds.
  EXPECT_EQ(w.commands->try_recv(), "first line\n!echo second\nthird");
  EXPECT_FALSE(w.commands->try_recv());
}

TEST(Keys, TypingThenEnterSubmitsAndTwoLineInputIsSentWhole) {
  test::AppHarness w;
  App& app = w.app;
  for (char32_t c : std::u32string(U"one\\")) handle_key(app, ch(c));
  handle_key(app, key(KeyCode::Enter));
  // The backslash line only turns into "one\n"; the prompt goes out after the second Enter.
  EXPECT_FALSE(w.commands->try_recv());  // nothing sent on the backslash
  for (char32_t c : std::u32string(U"two")) handle_key(app, ch(c));
  handle_key(app, key(KeyCode::Enter));
  EXPECT_EQ(w.commands->try_recv(), "one\ntwo");
  // Submitting starts a turn, so the app is busy until it is cancelled.
  EXPECT_TRUE(app.busy);
  handle_key(app, ch(U'x'));  // a turn runs: typing changes nothing
  EXPECT_EQ(app.input, "");
  handle_key(app, ctrl(U'c'));  // cancels
  EXPECT_FALSE(app.busy);
  // Once the first Ctrl+C has cancelled the turn, the app is idle, so the next Ctrl+C returns true
  // and ends the loop.
  EXPECT_TRUE(handle_key(app, ctrl(U'c')));  // a second Ctrl+C quits
}

}  // namespace
}  // namespace qh::tui
