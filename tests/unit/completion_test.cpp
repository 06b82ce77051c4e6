/*
 * Checks the input popups. A slash at the start of the line lists matching commands from
 * SLASH_COMMANDS, and an '@' word at the cursor lists matching files from a cached project list;
 * opening either popup empties the other. update_completions recomputes both after each edit, and
 * the accept methods write the chosen row into the input and close its popup. Most tests fill the
 * cache by hand and stamp it with a manual clock, while CompletionGitTest runs git in a fresh
 * repository to check how the cache is fetched and refreshed.
 */
#include "tui/input/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/git.h"
#include "support/temp_dir.h"
#include "tui/app/app.h"
#include "tui/commands/slash_commands.h"

namespace qh::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Command rows are name and description pairs; only the names are compared.
std::vector<std::string> command_names(const App& app) {
  std::vector<std::string> names;
  for (const auto& [name, description] : app.command_matches) names.push_back(name);
  return names;
}

// An App whose file cache is fresh and fixed, so no git runs.
App app_with_files(const test::ManualClock& clock, std::vector<std::string> files) {
  App app(clock.fn());
  app.file_cache = std::move(files);
  // The cache counts as fresh while the clock is at most ten seconds past this stamp.
  app.file_cache_time = clock.now();
  return app;
}

// Sets the input and cursor the way an edit would, with the cursor at the end by default, then
// recomputes the popups.
void type(App& app, const std::string& input, std::optional<std::size_t> cursor = std::nullopt) {
  app.input = input;
  app.cursor = cursor.value_or(input.size());
  app.update_completions();
}

// Twelve paths, more than the popup shows, so a bare '@' lists only the first ten, in this order.
const std::vector<std::string> kFiles = {
    "Cargo.toml", "README.md", "src/main.rs", "src/lib.rs", "src/app.rs", "src/ui/mod.rs",
    "src/ui/draw.rs", "docs/MANUAL.md", "tests/a.rs", "tests/b.rs", "tests/c.rs", "build.rs",
};

// Each case plants a stale file row and selection, which every line in the command case must
// clear.
TEST(Completion, CommandPopupRules) {
  std::vector<std::string> all;
  for (const auto& c : SLASH_COMMANDS) all.emplace_back(c.name);
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/", all},
      {"/he", {"/help"}},
      {"/HE", {"/help"}},                           // lower-cased before matching
      {"/mcp", {"/mcp", "/mcp-add", "/mcp-rm"}},    // table order
      {"/help me", {}},                             // a space ends the popup
      {"/zz", {}},
      {"/c\t", {}},                                 // a tab is not a space: still the command case
      {"/" + std::string(300, 'h'), {}},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    App app = app_with_files(clock, kFiles);
    app.file_matches = {"stale"};
    app.file_selected = 0;
    type(app, c.input);
    EXPECT_EQ(command_names(app), c.want) << c.input;
    EXPECT_TRUE(app.file_matches.empty()) << c.input;
    EXPECT_FALSE(app.file_selected) << c.input;
  }

  // A fresh App with no file cache still takes each description from the table.
  App app(clock.fn());
  type(app, "/he");
  ASSERT_EQ(app.command_matches.size(), 1u);
  EXPECT_EQ(app.command_matches[0].second, "Show available commands");
}

// A selection is kept only if it still indexes a row after the edit: "/c" has four rows, so index
// 3 survives and index 4 is dropped.
TEST(Completion, SelectionsSurviveOnlyWhileInRange) {
  struct Case {
    std::string before, after;
    std::size_t selected;
    std::optional<std::size_t> want;
  };
  // "/" lists 25 commands, "/c" four (/clear /config /compact /copy).
  const std::vector<Case> command_cases = {
      {"/", "/c", 3, 3},
      {"/", "/c", 4, std::nullopt},
      {"/c", "/co", 3, std::nullopt},  // /config /compact /copy: three rows left
      {"/c", "/co", 2, 2},
  };
  test::ManualClock clock;
  for (const auto& c : command_cases) {
    App app = app_with_files(clock, kFiles);
    type(app, c.before);
    app.command_selected = c.selected;
    type(app, c.after);
    EXPECT_EQ(app.command_selected, c.want) << c.after << " " << c.selected;
  }

  // "@" lists the first ten files, "@src/" five of them.
  const std::vector<Case> file_cases = {
      {"@", "@src/", 4, 4},
      {"@", "@src/", 5, std::nullopt},
      {"@", "@zz", 0, std::nullopt},
  };
  for (const auto& c : file_cases) {
    App app = app_with_files(clock, kFiles);
    type(app, c.before);
    app.file_selected = c.selected;
    type(app, c.after);
    EXPECT_EQ(app.file_selected, c.want) << c.after << " " << c.selected;
  }

  // Leaving the command case drops its selection whatever the length.
  App app = app_with_files(clock, kFiles);
  type(app, "/");
  app.command_selected = 0;
  type(app, "/help ");
  EXPECT_TRUE(app.command_matches.empty());
  EXPECT_FALSE(app.command_selected);
}

// The '@' must start the line or follow a space, and the word runs from it to the cursor with no
// space inside. With the cursor at 4 in "@src foo", the query "src" matches the five src paths.
// With the cursor just after the '@', the query is empty and the first ten files are listed.
// Matching ignores case and looks anywhere in the path, as "ma" finds docs/MANUAL.md.
TEST(Completion, FilePopupPositionRules) {
  // FILE_POPUP_MAX caps the rows the file popup shows.
  const std::vector<std::string> first_ten(kFiles.begin(), kFiles.begin() + FILE_POPUP_MAX);
  struct Case {
    std::string name, input;
    std::optional<std::size_t> cursor;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"at alone", "@", {}, first_ten},
      {"after a space", "see @", {}, first_ten},
      {"query", "see @ma", {}, {"src/main.rs", "docs/MANUAL.md"}},
      {"query lower-cased", "see @MA", {}, {"src/main.rs", "docs/MANUAL.md"}},
      {"after a letter", "a@b", {}, {}},
      {"after a tab", "x\t@ma", {}, {}},
      {"space in partial word", "@src foo", {}, {}},
      {"cursor inside the word", "@src foo", 4, {"src/main.rs", "src/lib.rs", "src/app.rs", "src/ui/mod.rs",
                                                  "src/ui/draw.rs"}},
      {"cursor before the word", "ab @ma", 2, {}},
      {"cursor right after the at", "x @ma", 3, first_ten},
      {"command line with a space", "/help @dra", {}, {"src/ui/draw.rs"}},
      {"no match", "@nothing", {}, {}},
      {"only the last at counts", "@ma a@b", {}, {}},
      // Lines longer than any command name take a shorter path; the rules are the same.
      {"long slash line, then an at word", "/" + std::string(300, 'x') + " @dra", {}, {"src/ui/draw.rs"}},
      {"long slash line without a space", "/" + std::string(300, 'x') + "@dra", {}, {}},
      {"long line, at word after it", std::string(300, 'x') + " @", {}, first_ten},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    App app = app_with_files(clock, kFiles);
    app.command_matches = {{"/stale", ""}};
    app.command_selected = 0;
    type(app, c.input, c.cursor);
    EXPECT_EQ(app.file_matches, c.want) << c.name;
    EXPECT_TRUE(app.command_matches.empty()) << c.name;
    EXPECT_FALSE(app.command_selected) << c.name;
  }
}

// The text from the '@' to the cursor is replaced by the chosen path and a blank, and the text
// after the cursor stays. For "see @man now" at 7, the cursor lands at 4 + 1 + 11 + 1 = 17, before
// "n now". Without a selection the first row is taken. Without an '@' before the cursor the input
// is unchanged, but the popup still closes.
TEST(Completion, AcceptFileReplacesThePartialWordAndKeepsTheRest) {
  struct Case {
    std::string name, input;
    std::size_t cursor;
    std::optional<std::size_t> selected;
    std::string want_input;
    std::size_t want_cursor;
  };
  const std::vector<Case> cases = {
      {"text after the cursor kept", "see @man now", 7, std::nullopt, "see @src/main.rs n now", 17},
      {"selected row", "@s", 2, 1, "@src/lib.rs ", 12},
      {"no at before the cursor", "ab @ma", 2, std::nullopt, "ab @ma", 2},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    App app(clock.fn());
    app.input = c.input;
    app.cursor = c.cursor;
    app.file_matches = {"src/main.rs", "src/lib.rs"};
    app.file_selected = c.selected;
    app.accept_file_completion();
    EXPECT_EQ(app.input, c.want_input) << c.name;
    EXPECT_EQ(app.cursor, c.want_cursor) << c.name;
    EXPECT_TRUE(app.file_matches.empty()) << c.name;
    EXPECT_FALSE(app.file_selected) << c.name;
  }

  // With no rows, accepting leaves the input as it is.
  App empty(clock.fn());
  empty.input = "@x";
  empty.cursor = 2;
  empty.accept_file_completion();
  EXPECT_EQ(empty.input, "@x");
}

// "/co" lists /config, /compact and /copy, so the default is /config with the cursor at its length
// of 7, and index 2 is /copy.
TEST(Completion, AcceptCommandPutsTheNameWithoutABlank) {
  test::ManualClock clock;
  App app(clock.fn());
  type(app, "/co");
  app.accept_command_completion();
  EXPECT_EQ(app.input, "/config");
  EXPECT_EQ(app.cursor, 7u);
  EXPECT_TRUE(app.command_matches.empty());

  type(app, "/co");
  app.command_selected = 2;
  app.accept_command_completion();
  EXPECT_EQ(app.input, "/copy");
  EXPECT_FALSE(app.command_selected);

  // Nothing open: nothing changes.
  app.accept_command_completion();
  EXPECT_EQ(app.input, "/copy");
}

// matching_commands compares bytes without lower-casing, so "/HELP" finds nothing here; the popup
// lower-cases before calling it. An empty prefix matches every command.
TEST(Completion, MatchingCommandsIsExactByteComparison) {
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/HELP", {}},
      {"/hel", {"/help"}},
      {"/c", {"/clear", "/config", "/compact", "/copy"}},
      {"/mcp-a", {"/mcp-add"}},
      {"/mcp", {"/mcp", "/mcp-add", "/mcp-rm"}},
      {"x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matching_commands(c.prefix), c.want) << c.prefix;
  EXPECT_EQ(matching_commands("").size(), SLASH_COMMANDS.size());
}

// Names that git quotes as C strings with octal bytes are unquoted, and invalid UTF-8 becomes
// U+FFFD. A line that is not a well-formed quoted string, or that has an octal escape above 255,
// is kept unchanged.
TEST(Completion, FileListUndoesGitQuoting) {
  struct Case {
    std::string name, output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain lines, CR dropped", "a.txt\r\nsrc/b.rs\n", {"a.txt", "src/b.rs"}},
      {"octal bytes", "\"caf\\303\\251.txt\"\n", {"caf\xC3\xA9.txt"}},
      {"escapes", "\"a\\tb\\\"c\\\\d\\ne\"\n", {"a\tb\"c\\d\ne"}},
      {"invalid UTF-8 after unquoting", "\"x\\377y\"\n", {"x\xEF\xBF\xBDy"}},
      {"not a C string: kept", "\"open\n\"bad\\q\"\n\"early\"end\"\n", {"\"open", "\"bad\\q\"", "\"early\"end\""}},
      {"octal above a byte: kept", "\"\\477\"\n", {"\"\\477\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_list(c.output), c.want) << c.name;

  // Of 600 lines only the first FILE_LIST_MAX are kept; the last one kept is f499.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "f" + std::to_string(i) + "\n";
  const auto list = parse_file_list(many);
  ASSERT_EQ(list.size(), FILE_LIST_MAX);
  EXPECT_EQ(list.back(), "f499");
}

// The current directory is a fresh folder for the test; git sees no user or system configuration.
class CompletionGitTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv home_{"HOME", dir_.str().c_str()};
  // Stops git from finding a repository above the temporary folder, so the folder is in none until
  // a test runs git init.
  test::ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.path().parent_path().c_str()};
  test::ScopedCwd cwd_{dir_.path()};
  test::ManualClock clock_;
};

// At exactly 10s the cached list is still used and second.txt stays hidden. At 10.5s the list is
// fetched again and stamped with the new time.
TEST_F(CompletionGitTest, CacheIsFreshForExactlyTenSeconds) {
  test::git(dir_.path(), {"init", "-q"});
  dir_.write("first.txt", "");
  App app(clock_.fn());
  type(app, "@");
  EXPECT_EQ(app.file_matches, std::vector<std::string>{"first.txt"});

  dir_.write("second.txt", "");
  clock_.advance(10s);
  type(app, "@");
  EXPECT_EQ(app.file_matches, std::vector<std::string>{"first.txt"});

  clock_.advance(500ms);
  type(app, "@");
  EXPECT_EQ(app.file_matches, (std::vector<std::string>{"first.txt", "second.txt"}));
  EXPECT_EQ(app.file_cache_time, clock_.now());

  // Ignored files stay out; tracked ones and untracked ones are both listed.
  dir_.write(".gitignore", "*.log\n");
  dir_.write("noise.log", "");
  test::git(dir_.path(), {"add", "first.txt"});
  clock_.advance(11s);
  type(app, "@");
  std::vector<std::string> cached = app.file_cache;
  // Sorted first, since the order git lists files in is not checked.
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, (std::vector<std::string>{".gitignore", "first.txt", "second.txt"}));
}

// Paths are offered unquoted, as they are on disk, so "CAF" finds the non-ASCII name and accepting
// writes those same bytes back.
TEST_F(CompletionGitTest, NonAsciiNamesAreOfferedAsTheyAreOnDisk) {
  test::git(dir_.path(), {"init", "-q"});
  dir_.write("caf\xC3\xA9.txt", "");
  dir_.write("plain.txt", "");
  App app(clock_.fn());
  type(app, "see @CAF");
  ASSERT_EQ(app.file_matches, std::vector<std::string>{"caf\xC3\xA9.txt"});
  EXPECT_TRUE(fs::exists(dir_.path() / app.file_matches[0]));
  app.accept_file_completion();
  EXPECT_EQ(app.input, "see @caf\xC3\xA9.txt ");
}

// Outside a repository the fetch yields nothing, yet the time is still stamped.
TEST_F(CompletionGitTest, OutsideARepositoryTheListIsEmptyAndFetchedAgain) {
  dir_.write("loose.txt", "");
  App app(clock_.fn());
  type(app, "@");
  EXPECT_TRUE(app.file_matches.empty());
  EXPECT_TRUE(app.file_cache.empty());
  EXPECT_EQ(app.file_cache_time, clock_.now());

  // An empty cache is fetched again at the next edit, however young.
  test::git(dir_.path(), {"init", "-q"});
  type(app, "@l");
  EXPECT_EQ(app.file_matches, std::vector<std::string>{"loose.txt"});
}

}  // namespace
}  // namespace qh::tui
