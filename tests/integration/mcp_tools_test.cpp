// The servers' tools as a turn sees them: the prompt section, the declarations and the routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "integration/mcp_test_support.h"
#include "mcp/tools.h"
#include "support/schema_check.h"

namespace qh::mcp {
namespace {

using nlohmann::json;

json tools_script(const json& tools) { return {{"tools/list", {{{"result", {{"tools", tools}}}}}}}; }

class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    add("a", {{{"name", "b_x"},
               {"description", "Does b_x"},
               {"inputSchema",
                {{"$schema", "http://json-schema.org/draft-07/schema#"},
                 {"type", "object"},
                 {"properties", {{"q", {{"type", "string"}}}}},
                 {"additionalProperties", false}}}},
              {{"name", "plain"}}});
    add("a_b", {{{"name", "x"}, {"inputSchema", "str"}}, {{"name", "y"}, {"description", ""}}});
    add("empty", json::array());
  }
  void add(const std::string& name, const json& tools) {
    auto c = McpClient::start(test::scripted_server(name, tools_script(tools)));
    ASSERT_TRUE(c.ok()) << c.error();
    clients.push_back(std::move(c).value());
  }
  std::vector<McpClientPtr> clients;
};

TEST_F(McpTools, PromptNamesEveryServerAndItsTools) {
  EXPECT_EQ(MCP_ADVICE_TEXT.size(), 242u);
  EXPECT_EQ(mcp_servers_prompt(clients),
            "\n\n## Available MCP servers\n"
            "- a (tools: b_x, plain)\n"
            "- a_b (tools: x, y)\n"
            "- empty (tools: )\n" +
                std::string(MCP_ADVICE_TEXT));
}

TEST_F(McpTools, DeclarationsUsePrefixedNamesAndSchemasTheModelAccepts) {
  auto decls = mcp_tool_declarations(clients);
  ASSERT_EQ(decls.size(), 4u);
  EXPECT_EQ(decls[0].name, "mcp_a_b_x");
  EXPECT_EQ(decls[0].description, "Does b_x");
  EXPECT_EQ(decls[0].parameters, (json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}));
  EXPECT_EQ(decls[1].name, "mcp_a_plain");
  EXPECT_EQ(decls[1].description, "MCP tool: plain");
  EXPECT_EQ(decls[1].parameters.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(decls[2].name, "mcp_a_b_x");  // same name as the first: both are declared
  EXPECT_EQ(decls[2].description, "MCP tool: x");
  EXPECT_EQ(decls[2].parameters, "str");
  EXPECT_EQ(decls[3].description, "");
  // The server keeps its own schema.
  EXPECT_TRUE(clients[0]->tools()[0].input_schema->contains("$schema"));
}

TEST_F(McpTools, CallsAreRoutedToTheFirstServerWhoseNameMatches) {
  auto found = find_mcp_server(clients, "mcp_a_b_x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, clients[0].get());
  EXPECT_EQ(found->second, "b_x");

  auto empty_tool = find_mcp_server(clients, "mcp_a_");
  ASSERT_TRUE(empty_tool);
  EXPECT_EQ(empty_tool->first, clients[0].get());
  EXPECT_EQ(empty_tool->second, "");

  for (const std::string name : {"mcp_other_x", "mcp_", "mcp", "mcp_a", "xmcp_a_b", "MCP_a_b", "mcp_emptyx"}) {
    EXPECT_FALSE(find_mcp_server(clients, name)) << name;
  }
  EXPECT_FALSE(find_mcp_server({}, "mcp_a_b"));

  std::reverse(clients.begin(), clients.end());
  found = find_mcp_server(clients, "mcp_a_b_x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->name(), "a_b");
  EXPECT_EQ(found->second, "x");
  // Routed calls reach the server under the server's own tool name, ids running on.
  EXPECT_EQ(found->first->call_tool(found->second, {{"k", true}}),
            (json{{"content", {{{"type", "text"}, {"text", R"({"arguments":{"k":true},"name":"x"})"}}}}}));
  EXPECT_EQ(found->first->call_tool(found->second, json::object())["content"][0]["text"],
            R"({"arguments":{},"name":"x"})");
  EXPECT_EQ(found->first->next_id(), 5u);
}

// Names the service refuses are declared under names it takes, distinct from every other declared
// name; names it takes stay as they are, and every declared name is routed back to its tool.
TEST(McpToolNames, RefusedNamesAreReplacedAndRoutedBack) {
  const std::string c70(70, 'c');
  struct Case {
    std::string tool;
    std::string declared;  // the whole name, or with `cut` what it begins with before a distinct end
    bool cut;
  };
  const std::vector<Case> cases = {
      {"weird name!", "mcp_s_weird_name_", false},            // a blank and a mark
      {"café", "mcp_s_caf_", false},                          // a non-ASCII letter, one "_" for it
      {std::string(58, 'a'), "mcp_s_" + std::string(58, 'a'), false},  // 64 bytes: taken as it is
      {std::string(59, 'b'), "mcp_s_" + std::string(49, 'b'), true},   // 65 bytes
      {c70 + "1", "mcp_s_" + std::string(49, 'c'), true},     // two long names sharing their first 64 bytes
      {c70 + "2", "mcp_s_" + std::string(49, 'c'), true},
      {"x y", "mcp_s_x_y_", true},                            // clashes with a name taken as it is, listed later
      {"x_y", "mcp_s_x_y", false},
      {"p q", "mcp_s_p_q", false},                            // the first of two that clash after replacing
      {"p!q", "mcp_s_p_q_", true},
      {"ok.v1:go-x", "mcp_s_ok.v1:go-x", false},
  };
  json tools = json::array();
  for (const Case& c : cases) tools.push_back({{"name", c.tool}, {"inputSchema", {{"type", "object"}}}});
  std::vector<McpClientPtr> clients;
  auto started = McpClient::start(test::scripted_server("s", tools_script(tools)));
  ASSERT_TRUE(started.ok()) << started.error();
  clients.push_back(std::move(started).value());
  ASSERT_EQ(clients[0]->tools().size(), cases.size());

  const auto decls = mcp_tool_declarations(clients);
  ASSERT_EQ(decls.size(), cases.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& name = decls[i].name;
    EXPECT_TRUE(test::accepted_function_name(name)) << name;
    EXPECT_TRUE(names.insert(name).second) << "declared twice: " << name;
    if (c.cut) {
      EXPECT_TRUE(name.starts_with(c.declared)) << c.tool << " -> " << name;
      EXPECT_GT(name.size(), c.declared.size()) << c.tool << " -> " << name;
    } else {
      EXPECT_EQ(name, c.declared) << c.tool;
    }
    auto found = find_mcp_server(clients, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->second, c.tool) << name;
  }
  // The same names in every round.
  const auto again = mcp_tool_declarations(clients);
  for (std::size_t i = 0; i < decls.size(); ++i) EXPECT_EQ(again[i].name, decls[i].name);
  // The names as built, the refused ones among them, still reach the server's tool as they did.
  auto found = find_mcp_server(clients, "mcp_s_weird name!");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "weird name!");
}

}  // namespace
}  // namespace qh::mcp
