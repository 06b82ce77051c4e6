#include <gtest/gtest.h>

#include "mcp/tools.h"
#include "support/schema_check.h"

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

TEST(McpModelSchema, DeclaresOnlyWhatTheServiceAccepts) {
  struct Case {
    const char* name;
    json in;
    json out;
  };
  const Case cases[] = {
      {"formats by type",
       json{{"type", "object"},
            {"properties",
             {{"n", {{"type", "number"}, {"format", "float"}}},
              {"i", {{"type", "integer"}, {"format", "int64"}}},
              {"u", {{"type", "integer"}, {"format", "uint32"}}},
              {"b", {{"type", "boolean"}, {"format", "date-time"}}}}}},
       json{{"type", "object"},
            {"properties",
             {{"n", {{"type", "number"}, {"format", "float"}}},
              {"i", {{"type", "integer"}, {"format", "int64"}}},
              {"u", {{"type", "integer"}}},
              {"b", {{"type", "boolean"}}}}}}},
      {"enum on a number moves into the description",
       json{{"type", "integer"}, {"enum", {1, 2}}, {"description", "Level."}},
       json{{"type", "integer"}, {"description", "Level. Allowed values: 1, 2."}}},
      {"enum of strings without a type is a string",
       json{{"enum", {"a", "b"}}}, json{{"type", "string"}, {"enum", {"a", "b"}}}},
      {"properties without a type make an object; required names only listed ones",
       json{{"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a", "ghost"}}},
       json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}}},
      {"properties and required dropped on other types",
       json{{"type", "array"}, {"items", {{"type", "string"}}}, {"properties", json::object()}, {"required", {"x"}}},
       json{{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"nested objects without properties are declared as text",
       json{{"type", "object"},
            {"properties",
             {{"meta", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", "Tags."}}},
              {"any", {{"additionalProperties", true}}}}}},
       json{{"type", "object"},
            {"properties",
             {{"meta", {{"type", "string"}, {"description", "Tags. (a JSON object, given as text)"}}},
              {"any", {{"type", "string"}, {"description", "(a JSON object, given as text)"}}}}}}},
      {"local references inlined, the referring keywords winning",
       json{{"type", "object"},
            {"properties", {{"p", {{"$ref", "#/$defs/Point"}, {"description", "Where."}}},
                            {"q", {{"$ref", "#/definitions/Name"}}}}},
            {"$defs", {{"Point", {{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}}}, {"description", "A point."}}}}},
            {"definitions", {{"Name", {{"type", "string"}}}}}},
       json{{"type", "object"},
            {"properties", {{"p", {{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}}}, {"description", "Where."}}},
                            {"q", {{"type", "string"}}}}}}},
      {"item lists and boolean items become one schema",
       json{{"type", "object"},
            {"properties", {{"pair", {{"type", "array"}, {"items", {{{"type", "string"}}, {{"type", "number"}}}}}},
                            {"one", {{"type", "array"}, {"items", {{{"type", "string"}}}}}},
                            {"free", {{"type", "array"}, {"items", true}}}}}},
       json{{"type", "object"},
            {"properties", {{"pair", {{"type", "array"}, {"items", {{"anyOf", {{{"type", "string"}}, {{"type", "number"}}}}}}}},
                            {"one", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"free", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}},
  };
  for (const auto& c : cases) {
    json got = model_schema(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_EQ(test::refused_schema_part(got), "") << c.name;
  }
}

TEST(McpModelSchema, RecursiveDefinitionsAreCutAndStillAccepted) {
  json tree{{"$ref", "#/$defs/Node"},
            {"$defs",
             {{"Node",
               {{"type", "object"},
                {"properties", {{"label", {{"type", "string"}}}, {"children", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Node"}}}}}}}}}}}};
  json got = model_schema(tree);
  EXPECT_EQ(test::refused_schema_part(got), "") << got.dump();
  // The tree is unfolded a bounded number of times.
  int depth = 0;
  for (const json* n = &got; n->contains("properties"); n = &(*n)["properties"]["children"]["items"]) ++depth;
  EXPECT_GE(depth, 2);
  EXPECT_LE(depth, 10);
}

TEST(McpModelSchema, ArgumentsDeclaredAsTextReachTheServerAsObjects) {
  json schema{{"type", "object"},
              {"properties",
               {{"meta", {{"type", "object"}}},
                {"list", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Free"}}}}},
                {"name", {{"type", "string"}}}}},
              {"$defs", {{"Free", {{"type", "object"}, {"additionalProperties", true}}}}}};
  json args{{"meta", R"({"a":1})"}, {"list", {R"({"b":[2]})", "not json"}}, {"name", R"({"c":3})"}};
  EXPECT_EQ(server_arguments(schema, args),
            (json{{"meta", {{"a", 1}}}, {"list", {{{"b", {2}}}, "not json"}}, {"name", R"({"c":3})"}}));
  EXPECT_EQ(server_arguments(schema, "just text"), "just text");
}

}  // namespace
}  // namespace qh::mcp
