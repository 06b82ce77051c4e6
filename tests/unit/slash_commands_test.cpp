/*
 * Tests the slash-command dispatcher, which turns one typed line into a CommandAction that either
 * names an action or carries Output text. The tests cover every command and alias, check the help
 * and models texts against the SLASH_COMMANDS table and their column layout, and check what
 * /config, /mcp, /mcp-add, /mcp-rm, /diff and /agents do to files and to git. The CommandsTest
 * fixture points XDG_CONFIG_HOME and HOME into a fresh temporary folder and makes a work folder
 * the current directory, so each settings file a command touches lives there and goes away after
 * the test. ConfigCommandTest seeds a config file, and DiffCommandTest isolates git from outside
 * settings.
 */
#include "tui/commands/slash_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/git.h"
#include "support/temp_dir.h"
#include "tui/commands/text_commands.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;
using A = CommandAction;

// A configuration folder and a current directory of its own, outside any git work tree.
class CommandsTest : public ::testing::Test {
 protected:
  // The Output text of a line; fails the test for any other action.
  static std::string answer(const std::string& line) {
    // EXPECT_NE does not stop the test, so a line that gives some other action is reported and the
    // helper returns an empty string.
    CommandAction a = handle_slash_command(line);
    auto* o = std::get_if<A::Output>(&a.value);
    EXPECT_NE(o, nullptr) << line;
    return o ? o->text : "";
  }

  // XDG_CONFIG_HOME is set to dir/cfg below, so this is the application's own folder under it,
  // where config.json and mcp_servers.json are read and written.
  fs::path config_dir() const { return dir_.path() / "cfg" / "quillharbour"; }

  // Members are built in declaration order, and later initializers use dir_ and work_, so dir_
  // must stay first. They are destroyed in reverse, so the working directory and environment are
  // restored before the temporary folder is removed.
  test::TempDir dir_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str()};
  test::ScopedEnv home_{"HOME", dir_.str().c_str()};
  // made is static, so it can be called here even though it is declared further down. It creates
  // the folder before cwd_ changes into it.
  fs::path work_ = made(dir_.path() / "work");
  test::ScopedCwd cwd_{work_};

  static fs::path made(fs::path p) {
    fs::create_directories(p);
    return p;
  }
};

TEST_F(CommandsTest, EveryCommandAndAlias) {
  const std::string help(HELP_TEXT);
  // Command names match in any case and end at the first blank. Only that one blank is dropped, so
  // "/save  a.md" saves to " a.md". An unknown name is echoed in lower case without its arguments.
  const struct {
    std::string line;
    CommandAction want;
  } cases[] = {
      {"/help", {A::Output{help}}},
      {"/h", {A::Output{help}}},
      {"/HELP", {A::Output{help}}},
      {"/Help me", {A::Output{help}}},
      {"/clear", {A::Clear}},
      {"/quit", {A::Quit}},
      {"/q", {A::Quit}},
      {"/exit", {A::Quit}},
      {"/Exit", {A::Quit}},
      {"/quit now", {A::Quit}},
      {"/fast", {A::ModelOverride{"fast"}}},
      {"/f", {A::ModelOverride{"fast"}}},
      {"/smart", {A::ModelOverride{"smart"}}},
      {"/s", {A::ModelOverride{"smart"}}},
      {"/plan", {A::TogglePlan}},
      {"/tokens", {A::Tokens}},
      {"/status", {A::Tokens}},
      {"/undo", {A::Undo}},
      {"/u", {A::Undo}},
      {"/save", {A::Save{std::nullopt}}},
      {"/save notes.md", {A::Save{"notes.md"}}},
      {"/save  a.md", {A::Save{" a.md"}}},
      {"/compact", {A::Compact}},
      {"/model", {A::Output{std::string(MODELS_TEXT)}}},
      {"/search", {A::ToggleSearch}},
      {"/version", {A::Output{"QuillHarbour v0.12.4\nA lightweight coding assistant for constrained devices"}}},
      {"/retry", {A::Retry}},
      {"/r", {A::Retry}},
      {"/todo", {A::Todo}},
      {"/t", {A::Todo}},
      {"/resume", {A::Resume{std::nullopt}}},
      {"/resume 20250101-120000", {A::Resume{"20250101-120000"}}},
      {"/copy", {A::Copy}},
      {"/cp", {A::Copy}},
      {"/new", {A::New}},
      {"/n", {A::New}},
      {"/Foo bar", {A::Output{"Unknown command: /foo. Type /help for available commands."}}},
      // Only a blank ends the word: a tab belongs to it.
      {"/help\tme", {A::Output{"Unknown command: /help\tme. Type /help for available commands."}}},
      {"/", {A::Output{"Unknown command: /. Type /help for available commands."}}},
  };
  // Each expected action is compared whole, so the payload counts too, for example the model name
  // or the save path.
  for (const auto& c : cases) EXPECT_EQ(handle_slash_command(c.line), c.want) << c.line;

  // Every name the popup offers is a command.
  for (const auto& cmd : SLASH_COMMANDS) {
    // Each name in the popup table is run as a complete line. Any action other than Output passes,
    // and so does Output that is not the unknown-command message.
    CommandAction a = handle_slash_command(std::string(cmd.name));
    auto* o = std::get_if<A::Output>(&a.value);
    EXPECT_TRUE(o == nullptr || !o->text.starts_with("Unknown command")) << cmd.name;
  }
}

// Splits on '\n' and keeps empty pieces. For example, "a\nb" gives {"a","b"}, "a\n" gives
// {"a",""}, and "" gives {""}.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // On the last piece nl is npos, so nl - start is huge and substr simply takes the rest of the
    // text.
    lines.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

TEST(CommandTexts, HelpListsTheTableCommands) {
  std::set<std::string> in_help;
  for (const std::string& l : lines_of(HELP_TEXT)) {
    // A command line starts with two blanks and a slash. The name runs from index 2 to the next
    // blank, so "  /help  Show" gives "/help".
    if (l.starts_with("  /")) in_help.insert(l.substr(2, l.find(' ', 2) - 2));
  }
  std::set<std::string> in_table;
  for (const auto& cmd : SLASH_COMMANDS) in_table.emplace(cmd.name);
  // The check runs both ways: no name appears only in the help, and the names the table has but
  // the help lacks must be exactly these two.
  for (const auto& name : in_help) EXPECT_TRUE(in_table.contains(name)) << name << " is in the help only";
  std::set<std::string> not_in_help;
  for (const auto& name : in_table) {
    if (!in_help.contains(name)) not_in_help.insert(name);
  }
  // The two commands the help text has never listed.
  EXPECT_EQ(not_in_help, (std::set<std::string>{"/agents", "/version"}));
}

// The help text as its sections: each heading with the lines under it, up to the next empty line.
std::vector<std::pair<std::string, std::vector<std::string>>> sections_of(std::string_view text) {
  // An empty line closes the open section. The next non-empty line becomes a heading and the lines
  // after it belong to that heading. Several empty lines in a row never make an empty section.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  bool open = false;
  for (const std::string& l : lines_of(text)) {
    if (l.empty()) {
      open = false;
    } else if (!open) {
      sections.push_back({l, {}});
      open = true;
    } else {
      sections.back().second.push_back(l);
    }
  }
  return sections;
}

TEST(CommandTexts, HelpAndModelsLayout) {
  // Without a trailing newline, lines_of gives no final empty line.
  EXPECT_FALSE(HELP_TEXT.ends_with('\n'));
  const auto sections = sections_of(HELP_TEXT);
  std::vector<std::string> headings;
  for (const auto& [heading, lines] : sections) headings.push_back(heading);
  EXPECT_EQ(headings, (std::vector<std::string>{"\U0001F4D6 Available Commands", "\u2728 Basics",
                                                "\U0001F3AF Model Control", "\U0001F4CA Status & Tokens",
                                                "\U0001F527 Tools", "\U0001F50C MCP Servers",
                                                "\u2328\uFE0F  Keybindings", "\U0001F4BB Shell Mode",
                                                "\U0001F4A1 Tip: Type / to see command suggestions!"}));
  // Guards the indexing below. By the heading order, sections[6] is the keybindings list and
  // sections[7] is shell mode.
  ASSERT_EQ(sections.size(), headings.size());
  // The title and the closing tip are headings with no lines under them.
  EXPECT_TRUE(sections.front().second.empty());
  EXPECT_TRUE(sections.back().second.empty());
  // Commands are padded to 12 columns, keys to 11.
  for (const std::string& l : lines_of(HELP_TEXT)) {
    if (l.starts_with("  /")) {
      // Two leading blanks plus a 12-column name field put the last pad blank at index 13 and the
      // description at index 14. The keys use 11 columns, so their check is at index 12 and 13.
      EXPECT_TRUE(l[13] == ' ' && l[14] != ' ') << l;
    }
  }
  const auto& keys = sections[6].second;
  ASSERT_FALSE(keys.empty());
  for (const std::string& l : keys) EXPECT_TRUE(l[12] == ' ' && l[13] != ' ') << l;
  EXPECT_EQ(keys.front(), "  Ctrl+C     Cancel/Quit");
  EXPECT_EQ(keys.back(), "  \\ + Enter  Multi-line input");
  EXPECT_EQ(sections[7].second, (std::vector<std::string>{"  !<command>  Run shell command directly (e.g. !ls -la)"}));

  // The heading, the model rows, the notes.
  const auto models = sections_of(MODELS_TEXT);
  // The models text has three sections: the title, the model rows (the first row acts as the
  // heading), and the notes.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].first, "Available models (Gemini Free Tier):");
  EXPECT_EQ(models[1].first, "Gemini 3.1 Pro        - 5 RPM,  25 RPD  (complex tasks)");
  // Every model name is padded so that the " - " separator starts at column 21 and the rows line
  // up.
  EXPECT_EQ(models[1].first.find(" - "), 21u);
  for (const std::string& row : models[1].second) EXPECT_EQ(row.find(" - "), 21u) << row;
  EXPECT_EQ(lines_of(MODELS_TEXT).back(), "Each model has independent limits, doubling effective daily quota.");
}

// ---- /config ----

constexpr const char* kPromptP =
    "{\n  \"max_tokens_per_response\": 4096,\n  \"max_conversation_tokens\": 32000,\n  \"temperature\": 0.7,\n"
    "  \"auto_compact_threshold\": 24000,\n  \"system_prompt\": \"P\",\n  \"safety_enabled\": true,\n"
    "  \"command_timeout\": 60\n}";

// Each test starts from kPromptP, which is also the exact layout a save writes: two-space indent,
// this key order and no trailing newline.
class ConfigCommandTest : public CommandsTest {
 protected:
  ConfigCommandTest() { write_config(kPromptP); }
  // /config set command_timeout changes the process-wide timeout as well as the file, so the
  // default is put back for later tests.
  ~ConfigCommandTest() override { config::set_command_timeout_secs(60); }
  void write_config(const std::string& text) const { dir_.write("cfg/quillharbour/config.json", text); }
  std::string config_text() const { return test::read_file(config::config_path()); }
};

TEST_F(ConfigCommandTest, Summary) {
  write_config(R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 2,
                   "auto_compact_threshold": 3, "system_prompt": "P", "safety_enabled": false,
                   "command_timeout": 1})");
  // A whole-number temperature is shown as "2", while the saved file writes it as "2.0".
  const std::string want =
      "Current configuration:\nMax tokens/response: 1\nMax conversation tokens: 2\nTemperature: 2\n"
      "Auto-compact threshold: 3\nCommand timeout: 1s\nSafety checks: disabled\n\n"
      "Use /config set <key> <value> to change.\n"
      "Keys: temperature, max_tokens, compact_threshold, command_timeout, safety";
  // None of these lines reaches a change. The subcommand must be exactly "set" followed by a key.
  // A bare "set", an upper-case "SET" or "settings" all fall back to the summary. With a key but
  // no value, the result is the usage text instead.
  for (const char* line : {"/config", "/config set", "/config SET x 1", "/config settings", "/CONFIG  set a 1"}) {
    EXPECT_EQ(answer(line), want) << line;
  }
  // Without a file the summary shows the defaults, and reading them does not create the file.
  fs::remove(config::config_path());
  EXPECT_NE(answer("/config").find("\nTemperature: 0.7\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(config::config_path()));
}

TEST_F(ConfigCommandTest, SetTemperatureWritesTheWholeFile) {
  // A value of 5 is clamped to the upper bound of 2. The save then rewrites every member, not just
  // the temperature.
  EXPECT_EQ(answer("/config set temperature 5"), "Temperature set to 2");
  std::string want = kPromptP;
  want.replace(want.find("0.7"), 3, "2.0");
  EXPECT_EQ(config_text(), want);
}

// The cases fix the ranges: temperature 0 to 2, max_tokens 256 to 65536, compact_threshold 4000 to
// 128000 and command_timeout 5 to 600. Out-of-range values are clamped, but unparsable ones are
// rejected. max_tokens accepts up to 4294967295 and timeout up to 18446744073709551615, one more
// is an error, and a leading '-' or a decimal point is never accepted for these. "temp" and
// "timeout" are accepted aliases.
TEST_F(ConfigCommandTest, SetEachKey) {
  const struct {
    std::string line;
    std::string answer;
    std::string stored;  // member line expected in the file; empty: the file is unchanged
  } cases[] = {
      {"/config set temperature -1", "Temperature set to 0", "\"temperature\": 0.0"},
      {"/config set temp 1e999", "Temperature set to 2", "\"temperature\": 2.0"},
      {"/config set temperature -inf", "Temperature set to 0", "\"temperature\": 0.0"},
      {"/config set temperature   0.25  ", "Temperature set to 0.25", "\"temperature\": 0.25"},
      {"/config set temperature +.5e1", "Temperature set to 2", "\"temperature\": 2.0"},
      {"/config set temperature 1.", "Temperature set to 1", "\"temperature\": 1.0"},
      {"/config set temperature 1e-50", "Temperature set to 0", "\"temperature\": 0.0"},
      {"/config set temperature NaN", "Error: Invalid number", ""},
      {"/config set temperature abc", "Error: Invalid number", ""},
      {"/config set temperature 0x1p0", "Error: Invalid number", ""},
      {"/config set temperature .", "Error: Invalid number", ""},
      {"/config set temperature 1e", "Error: Invalid number", ""},
      {"/config set temperature ", "Error: Invalid number", ""},
      {"/config set max_tokens 100", "Max tokens/response set to 256", "\"max_tokens_per_response\": 256"},
      {"/config set max_tokens +70000", "Max tokens/response set to 65536", "\"max_tokens_per_response\": 65536"},
      {"/config set max_tokens 4294967295", "Max tokens/response set to 65536", "\"max_tokens_per_response\": 65536"},
      {"/config set max_tokens 99999999999", "Error: Invalid number", ""},
      {"/config set max_tokens -5", "Error: Invalid number", ""},
      {"/config set max_tokens 1.0", "Error: Invalid number", ""},
      {"/config set max_tokens ++1", "Error: Invalid number", ""},
      {"/config set compact_threshold 200000", "Auto-compact threshold set to 128000",
       "\"auto_compact_threshold\": 128000"},
      {"/config set compact_threshold 10", "Auto-compact threshold set to 4000", "\"auto_compact_threshold\": 4000"},
      {"/config set compact_threshold x", "Error: Invalid number", ""},
      {"/config set command_timeout 1000", "Command timeout set to 600s", "\"command_timeout\": 600"},
      {"/config set timeout 18446744073709551615", "Command timeout set to 600s", "\"command_timeout\": 600"},
      {"/config set timeout 18446744073709551616", "Error: Invalid number", ""},
      {"/config set safety off", "Safety checks disabled", "\"safety_enabled\": false"},
      {"/config set safety enabled", "Safety checks enabled", "\"safety_enabled\": true"},
      {"/config set safety yes", "Error: Use: on/off", ""},
      {"/config set safety On", "Error: Use: on/off", ""},
      {"/config set Temperature 1",
       "Error: Unknown key: Temperature. Valid: temperature, max_tokens, compact_threshold, safety", ""},
      {"/config set temperature",
       "Usage: /config set <key> <value>\nKeys: temperature, max_tokens, compact_threshold, command_timeout, safety",
       ""},
  };
  // Every case starts from the same file. A rejected line must leave it byte for byte unchanged,
  // and since the file always loads, no .bak copy is ever made.
  for (const auto& c : cases) {
    write_config(kPromptP);
    EXPECT_EQ(answer(c.line), c.answer) << c.line;
    if (c.stored.empty()) {
      EXPECT_EQ(config_text(), kPromptP) << c.line;
    } else {
      EXPECT_NE(config_text().find(c.stored), std::string::npos) << c.line << "\n" << config_text();
    }
    EXPECT_FALSE(fs::exists(config::config_path().string() + ".bak")) << c.line;
  }
}

TEST_F(ConfigCommandTest, TimeoutTakesEffectAtOnce) {
  // A timeout of 1 is raised to the minimum of 5, and the in-memory value follows at once.
  EXPECT_EQ(answer("/config set timeout 1"), "Command timeout set to 5s");
  EXPECT_EQ(config::command_timeout_secs(), 5u);
  // Even when the file cannot be written.
  fs::remove(config::config_path());
  // With a folder in the file's place, the save fails while keeping a copy, and the error is
  // reported. Even so, the in-memory timeout has already been changed to 42.
  fs::create_directories(config::config_path());
  EXPECT_EQ(answer("/config set command_timeout 42"),
            "Error: Could not keep a copy of " + config::config_path().string() +
                ": Is a directory (os error 21)");
  EXPECT_EQ(config::command_timeout_secs(), 42u);
}

TEST_F(ConfigCommandTest, SaveFailureIsNotReported) {
  // Here the config folder cannot be created because a file sits at its path, yet the answer is
  // the same as on success.
  fs::remove_all(dir_.path() / "cfg");
  dir_.write("cfg/quillharbour", "a file where the folder should be");
  EXPECT_EQ(answer("/config set safety off"), "Safety checks disabled");
}

TEST_F(ConfigCommandTest, DamagedFileIsKeptBeforeSaving) {
  const std::string bak = config::config_path().string() + ".bak";
  dir_.write("cfg/quillharbour/config.json.bak", "older copy");
  // This file lacks most keys and so fails to load. The change is then applied to the defaults:
  // max_tokens becomes 4096 rather than 1, and the old contents replace the existing .bak.
  const std::string damaged = R"({"max_tokens_per_response": 1, "system_prompt": "my own prompt"})";
  write_config(damaged);
  EXPECT_EQ(answer("/config set safety off"),
            "Safety checks disabled\nThe previous file could not be loaded; a copy was kept as " + bak);
  EXPECT_EQ(test::read_file(bak), damaged);
  auto saved = config::Config::read_file();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->safety_enabled);
  EXPECT_EQ(saved->max_tokens_per_response, 4096u);
  // A failed change saves nothing and so keeps nothing.
  write_config(damaged);
  fs::remove(bak);
  EXPECT_EQ(answer("/config set safety maybe"), "Error: Use: on/off");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(config_text(), damaged);
}

// ---- /mcp, /mcp-add, /mcp-rm ----

class McpCommandTest : public CommandsTest {
 protected:
  // The MCP server list lives next to config.json in the same folder.
  fs::path list_path() const { return config_dir() / "mcp_servers.json"; }
  std::string list_text() const { return test::read_file(list_path()); }
};

TEST_F(McpCommandTest, EmptyListAndUsage) {
  const std::string empty =
      "No MCP servers configured.\nUse /mcp-add <name> <command> [args...] to add one.\n\nExamples:\n"
      "/mcp-add fs npx -y @modelcontextprotocol/server-filesystem /path/to/project\n"
      "/mcp-add everything npx -y @modelcontextprotocol/server-everything";
  EXPECT_EQ(answer("/mcp"), empty);
  const std::string usage =
      "Usage: /mcp-add <name> <command> [args...]\n"
      "Example: /mcp-add fs npx -y @modelcontextprotocol/server-filesystem /path/to/project";
  EXPECT_EQ(answer("/mcp-add"), usage);
  EXPECT_EQ(answer("/mcp-add fs"), usage);
  EXPECT_EQ(answer("/mcp-rm"), "Usage: /mcp-rm <name>");
  // A name made only of blanks counts as no name, and usage or listing never creates the list
  // file.
  EXPECT_EQ(answer("/mcp-rm   "), "Usage: /mcp-rm <name>");
  EXPECT_FALSE(fs::exists(list_path()));
}

TEST_F(McpCommandTest, AddListReplaceRemove) {
  EXPECT_EQ(answer("/mcp-add fs npx"), "MCP server 'fs' added. It will be available on next restart.");
  // With two blanks after the name, the command field comes out empty and every word, split on
  // blanks and tabs, lands in args, as both the listing and the saved file show.
  EXPECT_EQ(answer("/mcp-add web  uvx a  b\tc "), "MCP server 'web' added. It will be available on next restart.");
  // Each listed entry is "name - command" followed by a blank and its args joined by blanks, so an
  // entry with no args ends in a blank.
  EXPECT_EQ(answer("/mcp"), "Configured MCP servers:\n\n  fs - npx \n  web -  uvx a b c\n");
  // Adding a name that already exists drops the old entry and appends the new one, which is why fs
  // now comes after web.
  EXPECT_EQ(answer("/mcp-add fs node srv.js"), "MCP server 'fs' added. It will be available on next restart.");
  EXPECT_EQ(answer("/mcp"), "Configured MCP servers:\n\n  web -  uvx a b c\n  fs - node srv.js\n");
  EXPECT_EQ(list_text(),
            "{\n  \"servers\": [\n    {\n      \"name\": \"web\",\n      \"command\": \"\",\n      \"args\": [\n"
            "        \"uvx\",\n        \"a\",\n        \"b\",\n        \"c\"\n      ],\n      \"env\": {}\n    },\n"
            "    {\n      \"name\": \"fs\",\n      \"command\": \"node\",\n      \"args\": [\n        \"srv.js\"\n"
            "      ],\n      \"env\": {}\n    }\n  ]\n}");

  const std::string before = list_text();
  EXPECT_EQ(answer("/mcp-rm nothere"), "MCP server 'nothere' not found.");
  EXPECT_EQ(list_text(), before);
  // The name is trimmed before the lookup.
  EXPECT_EQ(answer("/mcp-rm  web "), "MCP server 'web' removed.");
  EXPECT_EQ(answer("/mcp"), "Configured MCP servers:\n\n  fs - node srv.js\n");
}

TEST_F(McpCommandTest, DamagedFileIsKeptBeforeSaving) {
  // An entry without args or env does not load. /mcp-rm then treats the list as empty and neither
  // writes the file nor keeps a copy; only a save keeps one.
  const std::string damaged = R"({"servers": [{"name": "mine", "command": "x"}]})";
  dir_.write("cfg/quillharbour/mcp_servers.json", damaged);
  const std::string bak = list_path().string() + ".bak";
  EXPECT_EQ(answer("/mcp-rm mine"), "MCP server 'mine' not found.");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(answer("/mcp-add fs npx"),
            "MCP server 'fs' added. It will be available on next restart.\n"
            "The previous file could not be loaded; a copy was kept as " + bak);
  EXPECT_EQ(test::read_file(bak), damaged);
  EXPECT_EQ(answer("/mcp"), "Configured MCP servers:\n\n  fs - npx \n");
  // Once the file loads again, nothing more is copied.
  EXPECT_EQ(answer("/mcp-add b c"), "MCP server 'b' added. It will be available on next restart.");
  EXPECT_EQ(test::read_file(bak), damaged);
}

TEST_F(McpCommandTest, SaveFailureIsShown) {
  dir_.write("cfg/quillharbour", "a file where the folder should be");
  const std::string text = answer("/mcp-add fs npx");
  EXPECT_TRUE(text.starts_with("Failed to save config: Failed to create config dir: ")) << text;
}

TEST_F(CommandsTest, SettingsFilesWrittenAnewAreForTheUserAlone) {
  struct Umask {
    // With umask 022, a plain create would give 0644, so a 0600 result shows the files are opened
    // for the owner alone.
    mode_t old = ::umask(022);  // the usual one, which leaves files readable by all
    ~Umask() { ::umask(old); }
  } umask;
  // A failed stat returns 07777, which matches no expected mode, so a missing file fails the
  // checks.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const fs::path config = config_dir() / "config.json", list = config_dir() / "mcp_servers.json";
  answer("/config set safety off");
  answer("/mcp-add fs npx --token=abc");
  EXPECT_EQ(mode(config), 0600u);
  EXPECT_EQ(mode(list), 0600u);
  // A file of the user's own keeps the mode it was given; the copy kept of a damaged one is closed.
  dir_.write("cfg/quillharbour/mcp_servers.json", "damaged");
  // The existing file keeps its 0644 through the rewrite, while the .bak copy of the damaged text
  // is created as 0600.
  fs::permissions(list, fs::perms(0644));
  answer("/mcp-add b c");
  EXPECT_EQ(mode(list), 0644u);
  EXPECT_EQ(test::read_file(list.string() + ".bak"), "damaged");
  EXPECT_EQ(mode(list.string() + ".bak"), 0600u);
}

// ---- /diff ----

class DiffCommandTest : public CommandsTest {
 protected:
  // LC_ALL=C keeps git's messages in the form the tests match, the two config variables keep
  // system and user git settings out, and the ceiling stops git from finding a repository above
  // the temporary folder.
  test::ScopedEnv lang_{"LC_ALL", "C"};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.str().c_str()};
};

TEST_F(DiffCommandTest, OutsideCleanAndChanged) {
  // Outside any repository, git's error text follows the prefix with its trailing newline removed.
  const std::string outside = answer("/diff");
  EXPECT_TRUE(outside.starts_with("git diff error: ")) << outside;
  EXPECT_GT(outside.size(), std::string("git diff error: ").size());
  EXPECT_NE(outside.back(), '\n');

  test::git(work_, {"init", "-q"});
  dir_.write("work/a.txt", "one\n");
  test::git(work_, {"add", "a.txt"});
  // With global config pointing at /dev/null, the commit identity is passed on the command line.
  test::git(work_, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
  EXPECT_EQ(answer("/diff"), "No unstaged changes.");
  EXPECT_EQ(answer("/d"), "No unstaged changes.");

  dir_.write("work/a.txt", "two\n");
  const std::string diff = answer("/diff");
  EXPECT_TRUE(diff.starts_with("diff --git a/a.txt b/a.txt\n")) << diff;
  EXPECT_TRUE(diff.ends_with("-one\n+two\n")) << diff;
  // The words after the command go to git.
  EXPECT_EQ(answer("/diff  --stat   a.txt"), " a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n");
}

TEST_F(DiffCommandTest, NoTimeOut) {
  // The user waits for the diff asked for: a git slower than the command time-out still answers.
  test::git(work_, {"init", "-q"});
  dir_.write("work/a.txt", "one\n");
  test::git(work_, {"add", "a.txt"});
  test::git(work_, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
  dir_.write("work/a.txt", "two\n");
  dir_.write("slow", "#!/bin/sh\nsleep 2\necho slow diff of \"$1\"\n");
  ASSERT_EQ(chmod((dir_.str() + "/slow").c_str(), 0755), 0);
  // Git runs this script for each changed file with the path as its first argument. Its two-second
  // sleep is longer than the one-second command timeout set next.
  test::git(work_, {"config", "diff.external", dir_.str() + "/slow"});
  config::set_command_timeout_secs(1);
  const std::string diff = answer("/diff");
  // The timeout is put back here, since this fixture does not reset it.
  config::set_command_timeout_secs(60);
  EXPECT_EQ(diff, "slow diff of a.txt\n");
}

TEST_F(DiffCommandTest, GitMissing) {
  // PATH then holds only the work folder, which has no git, so starting the process fails and the
  // OS error text is shown.
  test::ScopedEnv path("PATH", work_.c_str());
  EXPECT_EQ(answer("/diff"), "Failed to run git diff: No such file or directory (os error 2)");
}

TEST(DiffCut, LongDiffsAreCutOnACharacterBoundary) {
  // The limit is 8000 bytes. Exactly 8000 bytes pass unchanged, and 8001 are cut to 8000 with
  // "..." and the original byte count appended.
  const std::string exact(8000, 'a');
  EXPECT_EQ(cut_diff(exact), exact);
  EXPECT_EQ(cut_diff(exact + "b"), exact + "...\n\n(truncated, 8001 bytes total)");
  // The two-byte UTF-8 sequence fills bytes 7999 and 8000, so cutting at 8000 would split it. The
  // cut backs off to 7999, and the total is 7999 + 2 + 2 = 8003.
  const std::string split = std::string(7999, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(cut_diff(split), std::string(7999, 'a') + "...\n\n(truncated, 8003 bytes total)");
}

// ---- /agents ----

TEST_F(CommandsTest, AgentsReport) {
  const std::string user = (config_dir() / "AGENTS.md").string();
  const std::string tail =
      "\nThese files are automatically injected into the AI's system prompt.\n"
      "Create AGENTS.md in your project root for project-specific instructions.";
  // A missing user-level file is listed as not found with a hint, while missing project files are
  // not listed at all.
  EXPECT_EQ(answer("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [not found] " + user +
                                   " (create for user-level instructions)\n" + tail);
  dir_.write("cfg/quillharbour/AGENTS.md", "12345");
  dir_.write("work/CLAUDE.md", "abc");
  // The order is the user file, then the project AGENTS.md, then CLAUDE.md. The link is followed,
  // so AGENTS.md reports its target's 3 bytes.
  fs::create_symlink(work_ / "CLAUDE.md", work_ / "AGENTS.md");
  EXPECT_EQ(answer("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [loaded] " + user +
                                   " (5 bytes)\n  [loaded] " + (work_ / "AGENTS.md").string() +
                                   " (3 bytes)\n  [loaded] " + (work_ / "CLAUDE.md").string() + " (3 bytes)\n" + tail);
  // A folder shows the size its file system reports for it (the link to it too); a dangling link
  // is not there.
  fs::remove(work_ / "CLAUDE.md");
  fs::create_directory(work_ / "CLAUDE.md");
  struct stat folder {};
  ASSERT_EQ(::stat((work_ / "CLAUDE.md").c_str(), &folder), 0);
  // The expected text relies on a folder having a non-zero size; on a file system where folders
  // report 0, the test stops here.
  ASSERT_NE(folder.st_size, 0) << "this file system gives folders no size";
  const std::string folder_size = std::to_string(folder.st_size);
  EXPECT_EQ(answer("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [loaded] " + user +
                                   " (5 bytes)\n  [loaded] " + (work_ / "AGENTS.md").string() + " (" +
                                   folder_size + " bytes)\n  [loaded] " + (work_ / "CLAUDE.md").string() + " (" +
                                   folder_size + " bytes)\n" + tail);
  // Once the folder is gone, AGENTS.md is a dangling link, and it drops out along with CLAUDE.md.
  fs::remove_all(work_ / "CLAUDE.md");
  EXPECT_EQ(answer("/agents"),
            "AGENTS.md / CLAUDE.md instruction files:\n\n  [loaded] " + user + " (5 bytes)\n" + tail);
}

}  // namespace
}  // namespace qh::tui
