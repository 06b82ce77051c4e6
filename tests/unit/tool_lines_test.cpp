/*
 * Checks the one-line texts the view builds for tool activity. format_tool_arg renders one
 * key=value pair, and tool_call_line joins a call's arguments into name(...).
 * summarize_tool_result picks a short per-tool summary out of a JSON result, and tool_result_line
 * adds a duration to that summary. Each test compares the output with exact strings, including
 * results with missing fields or fields of the wrong JSON type.
 */
#include "tui/view/tool_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::tui {
namespace {

using nlohmann::json;

TEST(ToolLines, FormatToolArgCutsLongValuesByCharacters) {
  const std::string e = "\xC3\xA9";  // one character, two bytes
  std::string sixty_e;
  for (int i = 0; i < 60; ++i) sixty_e += e;
  struct Case {
    json value;
    std::string want;
  };
  // Strings of up to 60 characters pass whole; longer ones keep 57 characters and add "...".
  // Length counts characters, not bytes, so 61 é keep 57 of them, which is 114 bytes.
  const std::vector<Case> cases = {
      {std::string(60, 'a'), "k=" + std::string(60, 'a')},
      {std::string(61, 'a'), "k=" + std::string(57, 'a') + "..."},
      {sixty_e, "k=" + sixty_e},
      {sixty_e + e, "k=" + sixty_e.substr(0, 57 * 2) + "..."},
      {"line\n\"quoted\"", "k=line\n\"quoted\""},  // strings as they are: no quotes, no escapes
      {42, "k=42"},
      {-1.5, "k=-1.5"},
      {true, "k=true"},
      {nullptr, "k=null"},
      {json::array({1, "two", nullptr}), "k=[1,\"two\",null]"},
      {json{{"z", 1}, {"a", json{{"y", "q\""}}}}, "k={\"a\":{\"y\":\"q\\\"\"},\"z\":1}"},
      {json(std::string(70, 'x')).dump(), "k=\"" + std::string(56, 'x') + "..."},
  };
  // Non-string values print as compact JSON with object keys sorted. A dumped string counts its
  // opening quote, so 1 quote plus 56 x make the 57 kept before "...".
  for (const auto& c : cases) EXPECT_EQ(format_tool_arg("k", c.value), c.want) << c.value.dump();
  EXPECT_EQ(format_tool_arg(std::string(80, 'K'), "v"), std::string(80, 'K') + "=v");  // keys are never cut
}

TEST(ToolLines, CallLine) {
  struct Case {
    json args;
    std::string want;
  };
  // Object arguments become key=value pairs in key order (flag, limit, path), joined by ", ". Any
  // other JSON value is printed whole as compact JSON, with no key.
  const std::vector<Case> cases = {
      {json::object(), "read_file()"},
      {json{{"path", "src/a.cpp"}}, "read_file(path=src/a.cpp)"},
      {json{{"path", "a"}, {"limit", 5}, {"flag", true}}, "read_file(flag=true, limit=5, path=a)"},
      {nullptr, "read_file(null)"},
      {json::array({1, 2}), "read_file([1,2])"},
      {"text", "read_file(\"text\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_line("read_file", c.args), c.want) << c.args.dump();
}

TEST(ToolLines, SummaryPerTool) {
  // The longest git output shown whole is 100 characters and the longest stderr 80; one character
  // more keeps 97 or 77 and adds "...".
  const std::string long_out(101, 'o');
  const std::string long_err(81, 'e');
  struct Case {
    std::string name;
    json result;
    std::string want;
  };
  // A string error field wins and is shown in full, newlines included; an error of another type
  // falls back to the tool's normal summary. Counts and exit codes are used only when they are
  // integers. A negative byte count shows as 0, the values 1.0 and 1e3 read as absent (0 or -1),
  // and an exit code beyond the signed 64-bit range reads as -1.
  const std::vector<Case> cases = {
      // Errors win whatever the tool; only a string "error" counts.
      {"write_file", {{"error", "Permission denied\nsecond line"}}, "[write_file] Error: Permission denied\nsecond line"},
      {"mcp_fs_read", {{"error", ""}}, "[mcp_fs_read] Error: "},
      {"read_file", {{"error", {{"code", 1}}}}, "[read_file] ?"},
      {"read_file", {{"path", "a.txt"}, {"total_bytes", 10}, {"truncated", true}}, "[read_file] a.txt (10 bytes, truncated)"},
      {"read_file", {{"path", "a.txt"}, {"total_bytes", 10}, {"truncated", false}}, "[read_file] a.txt"},
      {"read_file", {{"path", "a.txt"}, {"total_bytes", -3}, {"truncated", true}}, "[read_file] a.txt (0 bytes, truncated)"},
      {"read_file", {{"path", "a.txt"}, {"truncated", 1}}, "[read_file] a.txt"},
      {"write_file", {{"path", "b"}, {"bytes_written", 12}}, "[write_file] b (12 bytes)"},
      {"write_file", {{"bytes_written", 1.0}}, "[write_file] ? (0 bytes)"},
      {"edit_file", {{"path", "c"}}, "[edit_file] c"},
      {"edit_file", json::array({"c"}), "[edit_file] ?"},
      {"list_directory", {{"path", "src"}, {"entries", {1, 2, 3}}}, "[ls] src (3 entries)"},
      {"list_directory", {{"entries", "x"}}, "[ls] . (0 entries)"},
      {"find_files", {{"files", {"a", "b"}}}, "[find] 2 files found"},
      {"find_files", nullptr, "[find] 0 files found"},
      {"grep_search", {{"total_matches", 7}}, "[grep] 7 matches found"},
      {"grep_search", {{"total_matches", 1e3}}, "[grep] 0 matches found"},
      {"git_log", {{"output", std::string(100, 'o')}}, "[git_log] " + std::string(100, 'o')},
      {"git_log", {{"output", long_out}}, "[git_log] " + std::string(97, 'o') + "..."},
      {"git_status", {{"output", " M a\n"}}, "[git_status]  M a\n"},
      {"git_pull", json::object(), "[git_pull] "},
      {"run_command", {{"success", true}, {"exit_code", 0}}, "[cmd] Exit code: 0"},
      {"run_command", {{"success", true}}, "[cmd] Exit code: -1"},
      {"run_command", {{"success", false}, {"exit_code", 2}, {"stderr", ""}}, "[cmd] Failed (2): "},
      {"run_command", {{"success", false}, {"exit_code", 1.0}, {"stderr", "boom"}}, "[cmd] Failed (-1): boom"},
      {"run_command", {{"success", false}, {"exit_code", -9}, {"stderr", long_err}}, "[cmd] Failed (-9): " + std::string(77, 'e') + "..."},
      {"run_command", {{"success", false}, {"exit_code", 9223372036854775808ull}}, "[cmd] Failed (-1): "},
      {"run_command", {{"success", false}, {"exit_code", 9223372036854775807ll}}, "[cmd] Failed (9223372036854775807): "},
      {"run_command", "not an object", "[cmd] Failed (-1): "},
      {"web_fetch", {{"url", "https://x"}, {"truncated", true}}, "[web] https://x (truncated)"},
      {"web_fetch", json::object(), "[web] ?"},
      {"read_image", {{"path", "p.png"}, {"size_bytes", 5}}, "[image] p.png (5 bytes)"},
      {"todo_update", {{"id", 3}}, "[todo] #3 updated"},
      {"todo_update", {{"id", 4}, {"action", "completed"}}, "[todo] #4 completed"},
      {"todo_update", {{"id", -4}, {"action", "completed"}}, "[todo] Updated"},
      {"todo_update", json::object(), "[todo] Updated"},
      {"git_add", {{"output", "x"}}, "[git_add] Done"},
      {"mcp_server_tool", {{"content", "x"}}, "[mcp_server_tool] Done"},
      {"no_such_tool", nullptr, "[no_such_tool] Done"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_tool_result(c.name, c.result), c.want) << c.name << " " << c.result.dump();
}

TEST(ToolLines, ResultLineAddsTheDurationUnlessZero) {
  const json r{{"path", "a"}};
  // A zero duration adds nothing; any other value is appended in milliseconds in parentheses.
  EXPECT_EQ(tool_result_line("edit_file", r, 0), "[edit_file] a");
  EXPECT_EQ(tool_result_line("edit_file", r, 15), "[edit_file] a (15ms)");
}

}  // namespace
}  // namespace qh::tui
