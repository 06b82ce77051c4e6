// The client against the reference servers from the npm registry, installed by
// tests/integration/install-mcp-servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "integration/mcp_test_support.h"
#include "support/schema_check.h"
#include "mcp/tools.h"
#include "support/temp_dir.h"

namespace qh::mcp {
namespace {

using nlohmann::json;

// Fixture for the reference servers: SetUp skips the test unless the npm executables are present,
// and TearDown checks that no child process is left and the thread count is back to what SetUp
// saw.
class McpReferenceServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // npm links each installed server's executable into node_modules/.bin, so programs are looked
    // up there by their bare names.
    bin_ = test::reference_servers_dir() / "node_modules" / ".bin";
    if (!std::filesystem::exists(bin_)) {
      GTEST_SKIP() << "reference MCP servers not installed at " << bin_
                   << " (run tests/integration/install-mcp-servers)";
    }
    threads_ = test::thread_count();
  }
  void TearDown() override {
    // A skipped test returned from SetUp before threads_ was set, so comparing the thread count
    // would fail against 0.
    if (IsSkipped()) return;
    EXPECT_TRUE(test::child_pids().empty());
    EXPECT_EQ(test::thread_count(), threads_);
  }
  // Resolves `program` under bin_ with no extra environment; a failed start is a non-fatal
  // expectation and gives nullptr, so the caller's ASSERT_TRUE(client) ends the test.
  McpClientPtr start(const std::string& name, const std::string& program, std::vector<std::string> args) {
    auto c = McpClient::start({name, (bin_ / program).string(), std::move(args), {}});
    EXPECT_TRUE(c.ok()) << c.error();
    return c ? std::move(c).value() : nullptr;
  }
  // Linear search by exact name; nullptr when no listed tool matches, which is what
  // ASSERT_TRUE(tool(...)) checks.
  static const McpTool* tool(const McpClient& c, const std::string& name) {
    for (const auto& t : c.tools()) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  std::filesystem::path bin_;
  std::size_t threads_ = 0;
};

TEST_F(McpReferenceServers, EverythingServerListsAndCallsItsTools) {
  // This server announces a changed tool list right after the handshake, before the tool list.
  auto client = start("everything", "mcp-server-everything", {"stdio"});
  ASSERT_TRUE(client);
  // next_id() is the id of the latest request: 1 for initialize and 3 for tools/list, then one
  // more for each call, so the echo call below makes it 4.
  EXPECT_EQ(client->next_id(), 3u);
  ASSERT_TRUE(tool(*client, "echo"));
  ASSERT_TRUE(tool(*client, "get-tiny-image"));
  EXPECT_EQ(tool(*client, "echo")->description, "Echoes back the input string");

  // The non-ASCII letter checks that UTF-8 survives the trip to the server and back.
  EXPECT_EQ(client->call_tool("echo", {{"message", "hello ü"}}),
            (json{{"content", {{{"type", "text"}, {"text", "Echo: hello ü"}}}}}));
  EXPECT_EQ(client->next_id(), 4u);

  json image = client->call_tool("get-tiny-image", json::object());
  ASSERT_TRUE(image.contains("content")) << image.dump();
  bool saw_image = false;
  for (const auto& part : image["content"]) {
    if (part["type"] == "image") {
      saw_image = true;
      EXPECT_EQ(part["mimeType"], "image/png");
      EXPECT_GT(part["data"].get<std::string>().size(), 100u);
    }
  }
  EXPECT_TRUE(saw_image) << image.dump().substr(0, 500);

  json sum = client->call_tool("get-sum", {{"a", 2}, {"b", 3}});
  // Only checks that "5" appears somewhere in the dumped result, whatever its shape.
  EXPECT_NE(sum.dump().find("5"), std::string::npos) << sum.dump();

  // The pid is read before the reset; dropping the client must stop the server and reap it.
  pid_t pid = client->pid();
  client.reset();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(McpReferenceServers, FilesystemServerPassesErrorResultsThrough) {
  test::TempDir allowed;
  allowed.write("notes.txt", "line one\nline two\n");
  test::TempDir outside;
  outside.write("secret.txt", "no");
  // Only `allowed` is passed to the server, so reading from `outside` is refused by the server
  // itself.
  auto client = start("fs", "mcp-server-filesystem", {allowed.str()});
  ASSERT_TRUE(client);
  ASSERT_TRUE(tool(*client, "read_text_file"));

  json read = client->call_tool("read_text_file", {{"path", (allowed.path() / "notes.txt").string()}});
  ASSERT_TRUE(read.contains("content")) << read.dump();
  EXPECT_EQ(read["content"][0]["text"], "line one\nline two\n");

  // A result the server marks as an error reaches the caller unchanged.
  json refused = client->call_tool("read_text_file", {{"path", (outside.path() / "secret.txt").string()}});
  EXPECT_EQ(refused.value("isError", false), true) << refused.dump();
  // Without "source" the result was not rewrapped into the client's own failure object, which
  // carries "source": "mcp".
  EXPECT_FALSE(refused.contains("source")) << refused.dump();
  // Two calls after the tools/list at id 3 take ids 4 and 5.
  EXPECT_EQ(client->next_id(), 5u);
}

TEST_F(McpReferenceServers, DeclarationsOfRealSchemasHoldOnlyAcceptedKeywords) {
  test::TempDir allowed;
  std::vector<McpClientPtr> clients;
  clients.push_back(start("everything", "mcp-server-everything", {"stdio"}));
  clients.push_back(start("fs", "mcp-server-filesystem", {allowed.str()}));
  ASSERT_TRUE(clients[0] && clients[1]);

  // One declaration per listed tool across both servers, so the sizes add up exactly.
  auto decls = mcp_tool_declarations(clients);
  ASSERT_EQ(decls.size(), clients[0]->tools().size() + clients[1]->tools().size());
  bool saw_nested = false;
  for (const auto& d : decls) {
    // refused_schema_part gives "" when the schema holds nothing the service refuses.
    EXPECT_EQ(test::refused_schema_part(d.parameters), "") << d.name << ": " << d.parameters.dump();
    EXPECT_TRUE(test::accepted_function_name(d.name)) << d.name;
    // edit_file has a schema nested through an array's items, so this checks that the conversion
    // keeps properties below that level.
    if (d.name == "mcp_fs_edit_file") {
      saw_nested = true;
      EXPECT_TRUE(d.parameters["properties"]["edits"]["items"]["properties"].contains("oldText"));
    }
  }
  EXPECT_TRUE(saw_nested);
  // The servers' own schemas are left as they were listed.
  EXPECT_TRUE(tool(*clients[1], "edit_file")->input_schema->contains("$schema"));
  // The fs line of the prompt starts with the server's name followed by its first listed tool.
  EXPECT_NE(mcp_servers_prompt(clients).find("- fs (tools: read_file, "), std::string::npos);
}

}  // namespace
}  // namespace qh::mcp
