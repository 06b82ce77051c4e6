#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/client.h"

namespace qh::mcp {
namespace {

// Entries of a tools/list array with one field missing, repeated or of the wrong type are skipped;
// the others are read in order, in object or array form.
TEST(McpToolList, EntriesThatDoNotReadAreSkipped) {
  auto doc = core::json::Document::parse(R"([
      {"name": "a"},
      {"description": "no name", "inputSchema": {}},
      {"name": "b", "name": "c"},
      {"name": "d", "description": null, "inputSchema": null, "title": 1},
      {"name": 5},
      {"name": null},
      ["e", null, {"type": "object"}],
      ["f"],
      ["g", "x"],
      ["h", "x", 1, 2],
      [1, "x", {}],
      {"name": "i", "description": 5},
      {"name": "j", "description": "x", "description": "y"},
      {"name": "k", "inputSchema": 1, "inputSchema": 2},
      {"name": "l", "description": "does l", "inputSchema": {"type": "object"}, "extra": [1]},
      7, null, "m", [], {}
  ])");
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> got;
  for (const auto& t : McpTool::parse_list(*doc, doc->root())) {
    got.push_back(t.name + "|" + t.description.value_or("-") + "|" + (t.input_schema ? t.input_schema->dump() : "-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a|-|-", "d|-|-", R"(e|-|{"type":"object"})",
                                            R"(l|does l|{"type":"object"})"}));
}

}  // namespace
}  // namespace qh::mcp
