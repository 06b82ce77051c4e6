/*
 * Tests for the tool registry, run against the real tool code inside a temporary directory that
 * each test makes the working directory. It checks that the declarations sent to the model match
 * fixed JSON byte for byte. It checks that the descriptor table lines up with the declarations in
 * order and in its flags, and that find_tool looks names up exactly. It then drives execute_tool
 * with unknown names, one call per tool, paths holding a NUL byte, and arguments that are not
 * objects, checking the JSON each returns.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/temp_dir.h"

namespace qh::tools {
namespace {

using nlohmann::json;

// The declarations as written on the wire: keys sorted at every depth, "required" kept in its
// own order and left out when empty.
const char* const EXPECTED_DECLARATIONS[] = {
    R"j({"description":"Read the contents of a file at the given path","name":"read_file","parameters":{"properties":{"path":{"description":"Path to the file to read","type":"string"}},"required":["path"],"type":"object"}})j",
    R"j({"description":"Write content to a file (creates if needed)","name":"write_file","parameters":{"properties":{"content":{"description":"Content to write","type":"string"},"path":{"description":"Path to write to","type":"string"}},"required":["path","content"],"type":"object"}})j",
    R"j({"description":"Replace old_string with new_string in a file. Set replace_all:true for global replace","name":"edit_file","parameters":{"properties":{"new_string":{"description":"Replacement string","type":"string"},"old_string":{"description":"Exact string to find","type":"string"},"path":{"description":"Path to the file","type":"string"},"replace_all":{"description":"Replace all occurrences (default false)","type":"boolean"}},"required":["path","old_string","new_string"],"type":"object"}})j",
    R"j({"description":"List files and directories at the given path","name":"list_directory","parameters":{"properties":{"path":{"description":"Directory path","type":"string"}},"type":"object"}})j",
    R"j({"description":"Search for a text pattern in files recursively","name":"grep_search","parameters":{"properties":{"include":{"description":"File extension filter, e.g. '*.rs'","type":"string"},"path":{"description":"Directory to search in","type":"string"},"pattern":{"description":"Text pattern (case-insensitive)","type":"string"}},"required":["pattern"],"type":"object"}})j",
    R"j({"description":"Find files matching a name pattern","name":"find_files","parameters":{"properties":{"path":{"description":"Directory to search in","type":"string"},"pattern":{"description":"Filename pattern, e.g. '*.rs'","type":"string"}},"required":["pattern"],"type":"object"}})j",
    R"j({"description":"Show git status (modified, staged, untracked files)","name":"git_status","parameters":{"properties":{},"type":"object"}})j",
    R"j({"description":"Show git diff of changes","name":"git_diff","parameters":{"properties":{"staged":{"description":"Show staged changes","type":"boolean"}},"type":"object"}})j",
    R"j({"description":"Show recent git commit history","name":"git_log","parameters":{"properties":{"count":{"description":"Number of commits (default: 10)","type":"integer"}},"type":"object"}})j",
    R"j({"description":"Create a git commit with the given message","name":"git_commit","parameters":{"properties":{"add_all":{"description":"Stage all changes before commit","type":"boolean"},"message":{"description":"Commit message","type":"string"}},"required":["message"],"type":"object"}})j",
    R"j({"description":"Stage files for commit","name":"git_add","parameters":{"properties":{"files":{"description":"Files to stage (space-separated)","type":"string"}},"required":["files"],"type":"object"}})j",
    R"j({"description":"List branches or create a new branch","name":"git_branch","parameters":{"properties":{"name":{"description":"New branch name (omit to list)","type":"string"}},"type":"object"}})j",
    R"j({"description":"Switch to a different branch","name":"git_checkout","parameters":{"properties":{"branch":{"description":"Branch to switch to","type":"string"}},"required":["branch"],"type":"object"}})j",
    R"j({"description":"Push commits to remote repository","name":"git_push","parameters":{"properties":{"branch":{"description":"Branch to push","type":"string"},"remote":{"description":"Remote (default: origin)","type":"string"}},"type":"object"}})j",
    R"j({"description":"Pull latest changes from remote","name":"git_pull","parameters":{"properties":{"remote":{"description":"Remote (default: origin)","type":"string"}},"type":"object"}})j",
    R"j({"description":"Run a shell command. Times out after configured timeout (default 60s).","name":"run_command","parameters":{"properties":{"command":{"description":"Shell command to execute","type":"string"},"timeout":{"description":"Timeout in seconds (default: 60)","type":"integer"}},"required":["command"],"type":"object"}})j",
    R"j({"description":"Read an image file (PNG, JPEG, GIF, WebP, BMP) as base64","name":"read_image","parameters":{"properties":{"path":{"description":"Path to the image file","type":"string"}},"required":["path"],"type":"object"}})j",
    R"j({"description":"Fetch a URL and return text content (HTML stripped to plain text)","name":"web_fetch","parameters":{"properties":{"url":{"description":"URL to fetch (http:// or https://)","type":"string"}},"required":["url"],"type":"object"}})j",
    R"j({"description":"Track tasks: add/start/done/remove/list. Persists across tool calls.","name":"todo_update","parameters":{"properties":{"action":{"description":"Action: add, start, done, remove, list","type":"string"},"id":{"description":"Task ID (for start/done/remove)","type":"integer"},"text":{"description":"Task description (for 'add')","type":"string"}},"required":["action"],"type":"object"}})j",
};

// Each declaration is rebuilt from name, description and parameters; nlohmann::json keeps object
// keys sorted, so dump() gives the sorted order that the expected strings hold.
TEST(ToolDeclarations, WrittenJsonMatchesByteForByte) {
  std::vector<gemini::Tool> tools = tool_declarations();
  // All function declarations travel in one Tool, and it must carry no search entry.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_FALSE(tools[0].google_search.has_value());
  const auto& decls = tools[0].function_declarations;
  ASSERT_EQ(decls.size(), std::size(EXPECTED_DECLARATIONS));

  std::string expected_tool = R"({"functionDeclarations":[)";
  for (std::size_t i = 0; i < decls.size(); ++i) {
    json written = {{"name", decls[i].name},
                    {"description", decls[i].description},
                    {"parameters", decls[i].parameters}};
    EXPECT_EQ(written.dump(), EXPECTED_DECLARATIONS[i]) << decls[i].name;
    // The comma goes before every declaration but the first, building the same array that
    // Tool::to_json should write.
    expected_tool += (i ? "," : "") + std::string(EXPECTED_DECLARATIONS[i]);
  }
  expected_tool += "]}";
  EXPECT_EQ(tools[0].to_json().dump(), expected_tool);
  // Every call builds the same content afresh.
  EXPECT_EQ(tool_declarations()[0].to_json(), tools[0].to_json());
}

// Declaration order and descriptor order must agree index by index, since both are checked against
// the same expected row.
TEST(ToolDescriptors, OneRowPerDeclaredToolWithItsFlags) {
  using W = ToolWrites;
  // Planning mode offers the read-only tools; the undo snapshots follow the path writers and the
  // review follows every writer.
  const struct {
    // Tool name, as used for lookup.
    std::string_view name;
    // Whether planning mode may offer the tool.
    bool read_only;
    // What the tool may change on disk, which decides snapshots and review.
    ToolWrites writes;
  } expected[] = {
      {"read_file", true, W::Nothing},      {"write_file", false, W::PathArg},
      {"edit_file", false, W::PathArg},     {"list_directory", true, W::Nothing},
      {"grep_search", true, W::Nothing},    {"find_files", true, W::Nothing},
      {"git_status", true, W::Nothing},     {"git_diff", true, W::Nothing},
      {"git_log", true, W::Nothing},        {"git_commit", false, W::Nothing},
      {"git_add", false, W::Nothing},       {"git_branch", false, W::Nothing},
      {"git_checkout", false, W::Nothing},  {"git_push", false, W::Nothing},
      {"git_pull", false, W::Nothing},      {"run_command", false, W::ShellCommand},
      {"read_image", true, W::Nothing},     {"web_fetch", true, W::Nothing},
      {"todo_update", true, W::Nothing},
  };
  const auto decls = tool_declarations()[0].function_declarations;
  const auto rows = tool_descriptors();
  ASSERT_EQ(decls.size(), std::size(expected));
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& want = expected[i];
    EXPECT_EQ(decls[i].name, want.name);
    EXPECT_EQ(rows[i].name, want.name);
    // Pointer equality holds only if find_tool searches the same storage that tool_descriptors()
    // exposes, not a copy; ASSERT stops the loop on the first mismatch.
    ASSERT_EQ(find_tool(want.name), &rows[i]) << want.name;
    EXPECT_EQ(rows[i].read_only, want.read_only) << want.name;
    EXPECT_EQ(rows[i].writes, want.writes) << want.name;
    // Only the agent's own tool has no function; only the path writers take the guard's hook.
    EXPECT_EQ(rows[i].run == nullptr, want.name == "todo_update") << want.name;
    EXPECT_EQ(rows[i].run_guarded != nullptr, want.writes == W::PathArg) << want.name;
  }
  // Lookup is exact: a prefix or a name with an added front part finds nothing.
  EXPECT_EQ(find_tool("read"), nullptr);
  EXPECT_EQ(find_tool("mcp_fs_read_file"), nullptr);
}

TEST(ExecuteTool, UnknownNamesRunNothing) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  for (const char* name : {"Git_status", "git_status ", " run_command", "todo_update",
                           "mcp_server_tool", "mcp_", "", "read"}) {
    // The arguments would create "ran" if any shell command or file writer ran, and the reply
    // echoes the name unchanged.
    EXPECT_EQ(execute_tool(name, {{"command", "touch ran"}, {"path", "ran"}}),
              json({{"error", std::string("Unknown tool: ") + name}}))
        << name;
  }
  // No file here proves nothing ran for any of the names.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  // The name is compared as bytes: an embedded NUL does not end it.
  EXPECT_EQ(execute_tool(std::string_view("run_command\0x", 13), {{"command", "touch ran"}}),
            json({{"error", std::string("Unknown tool: run_command\0x", 27)}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(ExecuteTool, EveryNameReachesItsOwnTool) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  // The C locale keeps git's messages in English so the substrings below can match.
  test::ScopedEnv lang("LC_ALL", "C");
  dir.write("a.txt", "needle\n");
  const std::string not_repo = "not a git repository";
  // Each row's arguments get a reply that only the named tool gives.
  const struct {
    const char* name;
    json args;
    // Only a substring is checked, so a reply may carry more fields than this.
    std::string expected;  // a piece of the written result
  } rows[] = {
      {"read_file", {{"path", "a.txt"}}, R"("content":"needle\n")"},
      {"write_file", {{"path", "b.txt"}}, "Missing 'content' argument"},
      {"edit_file", {{"path", "a.txt"}, {"old_string", "x"}}, "Missing 'new_string' argument"},
      {"list_directory", nullptr, "a.txt"},
      {"grep_search", {{"pattern", "NEEDLE"}}, "needle"},
      {"find_files", {{"pattern", "*a.tx"}}, "a.txt"},
      {"git_status", nullptr, not_repo},
      // Outside a work tree git refuses the option that only the staged diff passes.
      {"git_diff", {{"staged", true}}, "unknown option `cached'"},
      {"git_log", nullptr, not_repo},
      {"git_add", {{"files", "a.txt"}}, not_repo},
      {"git_commit", {{"message", "m"}}, not_repo},
      {"git_branch", nullptr, not_repo},
      {"git_checkout", {{"branch", "main"}}, not_repo},
      {"git_push", nullptr, not_repo},
      {"git_pull", nullptr, not_repo},
      {"run_command", {{"command", "echo from-shell"}}, R"("stdout":"from-shell")"},
      {"web_fetch", {{"url", "ftp://example.invalid/"}}, "URL must start with http:// or https://"},
      {"read_image", {{"path", "a.txt"}}, "Unsupported image format: txt"},
  };
  ASSERT_EQ(std::size(rows), 18u);
  for (const auto& row : rows) {
    std::string written = execute_tool(row.name, row.args).dump();
    // git words its complaint with either case ("fatal: not a ...", "warning: Not a ...").
    if (row.expected == not_repo)
      std::transform(written.begin(), written.end(), written.begin(), ::tolower);
    EXPECT_NE(written.find(row.expected), std::string::npos) << row.name << ": " << written;
  }
}

TEST(ExecuteTool, PathsHoldingNulAreRefusedBeforeAnythingHappens) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  // The kernel ends a path at its first NUL, so each of these would reach "keys" or the folder.
  const std::string keys = dir.write("keys", "ssh-ed25519 AAAA\n").string();
  std::filesystem::create_directories(dir.path() / "sub");
  dir.write("sub/needle.txt", "needle\n");
  // Cut at the NUL this names "keys"; the ".png" ending also clears read_image's extension check,
  // so only the NUL check can refuse it.
  const std::string nul_keys = keys + std::string(1, '\0') + "/../../x.png";
  // Cut at the NUL this names the "sub" folder that holds a matching file.
  const std::string nul_dir = "sub" + std::string(1, '\0') + "x";
  const struct {
    const char* name;
    json args;
  } rows[] = {
      {"read_file", {{"path", nul_keys}}},
      {"write_file", {{"path", nul_keys}, {"content", "pwned"}}},
      {"edit_file", {{"path", nul_keys}, {"old_string", "ssh"}, {"new_string", "pwned"}}},
      {"list_directory", {{"path", nul_dir}}},
      {"grep_search", {{"pattern", "needle"}, {"path", nul_dir}}},
      {"find_files", {{"pattern", "needle"}, {"path", nul_dir}}},
      {"read_image", {{"path", nul_keys}}},
      {"git_add", {{"files", nul_keys}}},
  };
  // Every tool must return this same error, with no other fields.
  const json refused = {{"error", "Invalid path: it contains a NUL byte"}};
  for (const auto& row : rows) EXPECT_EQ(execute_tool(row.name, row.args), refused) << row.name;
  // The file keeps its content and no "x.png" exists, so no tool touched the disk before refusing.
  EXPECT_EQ(test::read_file(keys), "ssh-ed25519 AAAA\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.png"));
}

// Four tools, each needing one string argument, are called with null, an array, a string and a
// number.
TEST(ExecuteTool, ArgumentsOfAnyKindCountAsAnObjectWithoutKeys) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  const std::pair<const char*, const char*> required[] = {
      {"run_command", "command"}, {"git_add", "files"},
      {"git_commit", "message"},  {"git_checkout", "branch"},
  };
  // Each kind must give the same missing-argument error that an object without the key gives,
  // rather than a type error or an exception.
  for (const json& args : {json(nullptr), json::array({"x"}), json("x"), json(5)}) {
    for (const auto& [name, key] : required) {
      EXPECT_EQ(execute_tool(name, args),
                json({{"error", "Missing '" + std::string(key) + "' argument"}}))
          << name << " " << args;
    }
  }
}

}  // namespace
}  // namespace qh::tools
