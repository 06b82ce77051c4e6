/*
 * Tests the loading, saving and editing of the MCP server list kept as JSON below XDG_CONFIG_HOME.
 * The fixture points that variable at a fresh temporary folder, so each test reads and writes its
 * own quillharbour/mcp_servers.json through McpConfig::load and McpConfig::save. Loading is all or
 * nothing: one malformed entry empties the whole list, while unknown keys are skipped. Saving
 * writes one fixed layout and drops those keys. The add_server and remove_server tests touch no
 * file and so use a plain TEST.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/server_list.h"
#include "support/temp_dir.h"

namespace qh::mcp {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

class McpServerList : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are built in declaration order, so dir exists before this reads dir.str(); swapping
  // the two lines would use an unbuilt TempDir.
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  std::filesystem::path file() const { return dir.path() / "quillharbour" / "mcp_servers.json"; }
  void write(const std::string& text) const { dir.write("quillharbour/mcp_servers.json", text); }
};

TEST_F(McpServerList, PathIsInTheConfigDirAndNothingIsCreated) {
  // The path follows XDG_CONFIG_HOME, and asking for it must not create the quillharbour folder.
  EXPECT_EQ(mcp_config_path(), file());
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(McpServerList, InvalidFilesGiveAnEmptyListSilently) {
  // Each text must load as no servers at all: wrong types, missing args, a null env, duplicate
  // keys, text after the root, one bad entry beside a good one, and bytes that are not UTF-8.
  const std::vector<std::string> cases = {
      "",
      "{}",
      "[]",
      R"({"servers": null})",
      R"({"servers": [{"name": "a", "command": "c"}]})",                             // no args
      R"({"servers": [{"name": "a", "command": "c", "args": [], "env": {"X": 1}}]})",   // env value
      R"({"servers": [{"name": "a", "command": "c", "args": [], "env": null}]})",       // null env
      R"({"servers": [{"name": null, "command": "c", "args": []}]})",
      R"({"servers": [{"name": "a", "command": "c", "args": [1]}]})",
      R"({"servers": [{"name": "a", "name": "b", "command": "c", "args": []}]})",       // duplicate
      R"({"servers": [], "servers": []})",
      R"({"servers": []} x)",
      R"({"servers": [{"name": "ok", "command": "c", "args": []}, {"name": "bad"}]})",   // one bad entry
      "{\"servers\": [{\"name\": \"\xff\", \"command\": \"c\", \"args\": []}]}",          // not UTF-8
  };
  // Every case overwrites the same file; the streamed text names the failing input.
  for (const auto& text : cases) {
    write(text);
    EXPECT_TRUE(McpConfig::load().servers.empty()) << text;
  }
  // A missing file is the last case and also gives an empty list.
  std::filesystem::remove(file());
  EXPECT_TRUE(McpConfig::load().servers.empty());
}

TEST_F(McpServerList, LoadsObjectAndArrayFormsSkippingUnknownKeys) {
  // Mixes the object form with the array form [name, command, args, env], where env may be left
  // out, plus unknown keys at both levels.
  write(R"({"extra": {"deep": [1, 2]}, "servers": [
      {"name": "a", "command": "run-a", "args": ["--x", "y"], "env": {"K": "1", "K": "2", "L": "3"}, "note": null},
      ["b", "run-b", [], {"M": "4"}],
      ["c", "run-c", ["z"]],
      {"name": "a", "command": "again", "args": [], "env": {}}
  ]})");
  auto config = McpConfig::load();
  ASSERT_EQ(config.servers.size(), 4u);
  const auto& a = config.servers[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.command, "run-a");
  EXPECT_EQ(a.args, (std::vector<std::string>{"--x", "y"}));
  // Inside env a repeated key keeps its last value ("K" becomes "2"), unlike a repeated key of the
  // server object, which rejects the file.
  EXPECT_EQ(a.env, (std::map<std::string, std::string>{{"K", "2"}, {"L", "3"}}));
  EXPECT_EQ(config.servers[1].env, (std::map<std::string, std::string>{{"M", "4"}}));
  EXPECT_EQ(config.servers[2].args, (std::vector<std::string>{"z"}));
  EXPECT_TRUE(config.servers[2].env.empty());
  EXPECT_EQ(config.servers[3].command, "again");  // same names are kept

  // The root itself may take array form, holding the servers array as its one element.
  write(R"([[["solo", "cmd", []]]])");
  auto solo = McpConfig::load();
  ASSERT_EQ(solo.servers.size(), 1u);
  EXPECT_EQ(solo.servers[0].name, "solo");
}

TEST_F(McpServerList, SavesTheExactLayout) {
  ASSERT_TRUE(McpConfig::save({}).ok());
  // Even an empty list gets the full layout, and no line feed follows the closing brace.
  EXPECT_EQ(read_file(file()), "{\n  \"servers\": []\n}");

  McpConfig config;
  // The fields go in the order name, command, args, env; env is a map, so keys are written sorted.
  config.servers.push_back({"fs", "npx", {"-y", "server"}, {{"A", "1"}, {"B", "2"}}});
  config.servers.push_back({"bare", "prog", {}, {}});
  ASSERT_TRUE(McpConfig::save(config).ok());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"fs\",\n"
            "      \"command\": \"npx\",\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"server\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"A\": \"1\",\n"
            "        \"B\": \"2\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"bare\",\n"
            "      \"command\": \"prog\",\n"
            "      \"args\": [],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(McpServerList, EscapesOnlyWhatJsonRequiresAndReadsBackEqual) {
  McpConfig config;
  // Mixes characters that need escapes (quote, backslash, control bytes) with non-ASCII text that
  // must stay raw UTF-8.
  config.servers.push_back({"q\"uo\\te", "grüße", {"tab\there", "ctl\x01\x1f", "nl\n\r\b\f"}, {{"Ω", "ü"}}});
  ASSERT_TRUE(McpConfig::save(config).ok());
  std::string text = read_file(file());
  EXPECT_NE(text.find(R"("name": "q\"uo\\te")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"command\": \"grüße\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ctl\u0001\u001f")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nl\n\r\b\f")"), std::string::npos) << text;
  auto back = McpConfig::load();
  ASSERT_EQ(back.servers.size(), 1u);
  EXPECT_EQ(back.servers[0].name, config.servers[0].name);
  EXPECT_EQ(back.servers[0].command, config.servers[0].command);
  EXPECT_EQ(back.servers[0].args, config.servers[0].args);
  EXPECT_EQ(back.servers[0].env, config.servers[0].env);
}

TEST_F(McpServerList, SavingDropsUnknownKeys) {
  write(R"({"servers": [{"name": "a", "command": "c", "args": [], "keep": "me"}], "top": 1})");
  // A load followed by a save keeps only the known fields, so "keep" and "top" vanish while the
  // server stays.
  ASSERT_TRUE(McpConfig::save(McpConfig::load()).ok());
  std::string text = read_file(file());
  EXPECT_EQ(text.find("keep"), std::string::npos);
  EXPECT_EQ(text.find("top"), std::string::npos);
  EXPECT_EQ(McpConfig::load().servers.size(), 1u);
}

TEST_F(McpServerList, SaveFailuresNameTheStepAndKeepTheOldFile) {
  {
    // The configuration directory's place is taken by a file.
    TempDir other;
    // A plain file named quillharbour stands where the folder must go.
    other.write("quillharbour", "not a folder");
    ScopedEnv env("XDG_CONFIG_HOME", other.str().c_str());
    auto r = McpConfig::save({});
    ASSERT_FALSE(r.ok());
    // The system's own error, not the library's guess ("Not a directory").
    EXPECT_EQ(r.error(), "Failed to create config dir: File exists (os error 17)");
  }
  // The file's place is taken by a folder: the write fails and the folder is untouched.
  std::filesystem::create_directories(file() / "inner");
  auto r = McpConfig::save({});
  ASSERT_FALSE(r.ok());
  // rfind from position 0 checks only that the error starts with the step's name.
  EXPECT_EQ(r.error().rfind("Write error: ", 0), 0u) << r.error();
  // The failed save leaves the folder and its contents in place.
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inner"));
}

TEST(McpServerListEdit, AddReplacesByNameAtTheEndAndRemoveReportsChange) {
  McpConfig config;
  // add_server drops every entry of the same name, even duplicates pushed directly, then appends,
  // so "b" ends first and "a" with command "4" last.
  McpConfig::add_server(config, {"a", "1", {}, {}});
  McpConfig::add_server(config, {"b", "2", {}, {}});
  config.servers.push_back({"a", "3", {}, {}});  // duplicates as a file may hold them
  McpConfig::add_server(config, {"a", "4", {}, {}});
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[0].name, "b");
  EXPECT_EQ(config.servers[1].command, "4");

  // remove_server reports whether anything was removed and matches names exactly.
  EXPECT_FALSE(McpConfig::remove_server(config, "missing"));
  EXPECT_EQ(config.servers.size(), 2u);
  EXPECT_FALSE(McpConfig::remove_server(config, "A"));  // case-sensitive
  EXPECT_TRUE(McpConfig::remove_server(config, "b"));
  ASSERT_EQ(config.servers.size(), 1u);
  EXPECT_EQ(config.servers[0].name, "a");
}

}  // namespace
}  // namespace qh::mcp
