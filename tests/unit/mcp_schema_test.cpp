#include <gtest/gtest.h>

#include "mcp/tools.h"

namespace qh::mcp {
namespace {

using nlohmann::json;

TEST(McpModelSchema, KeepsOnlyAcceptedKeywordsAtEveryDepth) {
  struct Case {
    json in;
    json out;
  };
  const Case cases[] = {
      // Not an object: passed unchanged.
      {"a string", "a string"},
      {json::array({1, 2}), json::array({1, 2})},
      {json{{"$schema", "http://json-schema.org/draft-07/schema#"},
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"$schema", {{"type", "string"}, {"const", "x"}}},  // a property name, kept
              {"list",
               {{"type", "array"},
                {"items",
                 {{"type", "object"},
                  {"additionalProperties", false},
                  {"properties", {{"old", {{"type", "string"}, {"description", "d"}}}}},
                  {"required", {"old"}}}},
                {"minItems", 1}}},
              {"either", {{"anyOf", {{{"type", "string"}, {"$ref", "#/x"}}, {{"type", "number"}}}}}}}},
            {"required", {"list"}},
            {"$defs", json::object()}},
       json{{"type", "object"},
            {"properties",
             {{"$schema", {{"type", "string"}}},
              {"list",
               {{"type", "array"},
                {"items",
                 {{"type", "object"},
                  {"properties", {{"old", {{"type", "string"}, {"description", "d"}}}}},
                  {"required", {"old"}}}},
                {"minItems", 1}}},
              {"either", {{"anyOf", {{{"type", "string"}}, {{"type", "number"}}}}}}}},
            {"required", {"list"}}}},
      // Type lists: the first type other than "null", nullable when "null" was listed.
      {json{{"type", {"null", "string"}}, {"default", nullptr}},
       json{{"type", "string"}, {"nullable", true}, {"default", nullptr}}},
      {json{{"type", {"integer", "string"}}}, json{{"type", "integer"}}},
      {json{{"type", {"null"}}}, json{{"nullable", true}}},
      // String formats the API refuses are dropped; others stay.
      {json{{"type", "string"}, {"format", "uri"}}, json{{"type", "string"}}},
      {json{{"type", "string"}, {"format", "date-time"}}, json{{"type", "string"}, {"format", "date-time"}}},
      {json{{"type", "number"}, {"format", "double"}, {"minimum", 0}, {"maximum", 1}, {"exclusiveMinimum", 0}},
       json{{"type", "number"}, {"format", "double"}, {"minimum", 0}, {"maximum", 1}}},
      {json{{"type", "string"}, {"enum", {"a", "b"}}, {"title", "T"}, {"pattern", "^a"}, {"minLength", 1},
            {"maxLength", 2}, {"examples", {"a"}}},
       json{{"type", "string"}, {"enum", {"a", "b"}}, {"title", "T"}, {"pattern", "^a"}, {"minLength", 1},
            {"maxLength", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_schema(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace qh::mcp
