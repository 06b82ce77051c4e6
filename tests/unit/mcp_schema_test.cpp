/*
 * Tests model_schema and server_arguments. model_schema reduces a tool's JSON Schema to the subset
 * the model service accepts. server_arguments takes the arguments the model sends and, using the
 * original schema, parses text back into JSON wherever the reduction declared an object, array or
 * open value as a string. Fixed cases pin exact outputs. A sweep of wrong-kind keywords and 800
 * seeded random schemas check three things: the reduction never throws, test::refused_schema_part
 * finds nothing refused in the output, and text at each rewritten place round-trips to the value
 * it stands for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools.h"
#include "support/schema_check.h"

namespace qh::mcp {
namespace {

using nlohmann::json;

// Keywords outside the accepted set are dropped at every depth. In these cases that means $schema,
// additionalProperties, $defs, an unresolved $ref, examples and exclusiveMinimum. Names under
// properties are kept even when they look like keywords.
TEST(McpModelSchema, KeepsOnlyAcceptedKeywordsAtEveryDepth) {
  // Each case pairs an input schema with the exact reduced schema expected.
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
  // The input is dumped on failure because several cases share one expectation form.
  for (const auto& c : cases) EXPECT_EQ(model_schema(c.in), c.out) << c.in.dump();
}

// Each output must also pass refused_schema_part, so the expected schemas double as examples of
// accepted forms.
TEST(McpModelSchema, DeclaresOnlyWhatTheServiceAccepts) {
  struct Case {
    const char* name;
    json in;
    json out;
  };
  // Some worked cases. A uint32 format on an integer is dropped, while int64 and a number's float
  // stay. An integer enum is removed and appended to the description, so "Level." becomes "Level.
  // Allowed values: 1, 2.". An object with no properties becomes a string whose description gains
  // the object note after a space. A $ref is inlined, and keywords beside it win, so "Where."
  // replaces "A point.". Two tuple items become anyOf, one becomes that schema, and items true
  // becomes a string schema.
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
              {"any", {{"additionalProperties", true}}},
              {"none", {{"properties", json::object()}}}}}},
       json{{"type", "object"},
            {"properties",
             {{"meta", {{"type", "string"}, {"description", "Tags. (a JSON object, given as text)"}}},
              {"any", {{"type", "string"}, {"description", "(a JSON object, given as text)"}}},
              {"none", {{"type", "string"}, {"description", "(a JSON object, given as text)"}}}}}}},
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
  // Both checks run for every case, and the case name is streamed so a failure points at its
  // label.
  for (const auto& c : cases) {
    json got = model_schema(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_EQ(test::refused_schema_part(got), "") << c.name;
  }
}

// Node refers to itself through children.items, so inlining alone would never end. The reduction
// must stop unfolding at some depth and still produce an accepted schema.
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
  // The walk follows properties.children.items downward until it reaches a level without
  // properties, where the reference was cut. It counts the unfolded levels on the way.
  for (const json* n = &got; n->contains("properties"); n = &(*n)["properties"]["children"]["items"]) ++depth;
  // The bounds leave the exact cut depth open: at least two levels must be unfolded, and no more
  // than ten.
  EXPECT_GE(depth, 2);
  EXPECT_LE(depth, 10);
}

// Restoring reads the original schema, not the reduced one. meta and the items reached through
// Free were declared as text, so their JSON text is parsed. name stays text even though it parses,
// because it really is a string.
TEST(McpModelSchema, ArgumentsDeclaredAsTextReachTheServerAsObjects) {
  json schema{{"type", "object"},
              {"properties",
               {{"meta", {{"type", "object"}}},
                {"list", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Free"}}}}},
                {"name", {{"type", "string"}}}}},
              {"$defs", {{"Free", {{"type", "object"}, {"additionalProperties", true}}}}}};
  // The element "not json" in list does not parse, so it is left as the string the model sent.
  json args{{"meta", R"({"a":1})"}, {"list", {R"({"b":[2]})", "not json"}}, {"name", R"({"c":3})"}};
  EXPECT_EQ(server_arguments(schema, args),
            (json{{"meta", {{"a", 1}}}, {"list", {{{"b", {2}}}, "not json"}}, {"name", R"({"c":3})"}}));
  // Arguments that are not an object come back unchanged.
  EXPECT_EQ(server_arguments(schema, "just text"), "just text");
}

// Restores of arguments at places model_schema declared as text, checked against what the model
// would send there.
TEST(McpModelSchema, ObjectsGivenAsTextComeBackWhereverTheyWereDeclared) {
  struct Case {
    const char* name;
    json schema;
    json args;
    json expected;
  };
  // The cases cover a null branch beside an object in anyOf, tuple items, and paths through anyOf
  // and a $ref. In the tuple case, "[2]" stays text because only an object was declared there.
  const Case cases[] = {
      {"an optional object: anyOf with null",
       json{{"type", "object"},
            {"properties",
             {{"opts", {{"anyOf", {{{"type", "object"}, {"additionalProperties", true}}, {{"type", "null"}}}}, {"default", nullptr}}}}}},
       json{{"opts", R"({"a": 1})"}}, json{{"opts", {{"a", 1}}}}},
      {"tuple items",
       json{{"type", "array"}, {"items", {{{"type", "object"}}}}},
       json{R"({"b":2})", "[2]"}, json{{{"b", 2}}, "[2]"}},
      {"tuple items of several kinds",
       json{{"type", "object"},
            {"properties", {{"pair", {{"type", "array"}, {"items", {{{"type", "string"}}, {{"type", "object"}}}}}}}}},
       json{{"pair", {"text", R"({"c":3})"}}}, json{{"pair", {"text", {{"c", 3}}}}}},
      {"nested below a branch and a reference",
       json{{"type", "object"},
            {"properties", {{"x", {{"oneOf", json::array()}, {"anyOf", {{{"$ref", "#/$defs/Box"}}}}}}}},
            {"$defs", {{"Box", {{"type", "object"}, {"properties", {{"in", {{"type", {"object", "null"}}}}}}}}}}},
       json{{"x", {{"in", R"({"d":4})"}}}}, json{{"x", {{"in", {{"d", 4}}}}}}},
      {"null and text that is no object stay",
       json{{"type", "object"}, {"properties", {{"a", {{"type", {"object", "null"}}}}, {"b", {{"type", "object"}}}}}},
       json{{"a", nullptr}, {"b", "{not json"}}, json{{"a", nullptr}, {"b", "{not json"}}},
  };
  // The case name is streamed so a failing restore can be located.
  for (const auto& c : cases) EXPECT_EQ(server_arguments(c.schema, c.args), c.expected) << c.name;
}

// What a schema leaves open (an array without items, a type the service does not know), alone and
// nested: the declared form, and what the server receives for what the model sends in that form or
// in the server's own.
TEST(McpModelSchema, OpenPlacesAreDeclaredReadablyAndReachTheServerAsMeant) {
  // This is the string schema that replaces missing items. Each element then stands for any JSON
  // value.
  const json value_items{{"type", "string"}, {"description", "(a JSON value, given as text)"}};
  const json array_text{{"type", "string"}, {"description", "(a JSON array, given as text)"}};
  const json value_text{{"type", "string"}, {"description", "(a JSON value, given as text)"}};
  // object_of wraps a properties map in an object schema, to keep the expectations short.
  auto object_of = [](const json& props) { return json{{"type", "object"}, {"properties", props}}; };
  struct Case {
    const char* name;
    json schema;
    json declared;
    std::vector<std::pair<json, json>> sent_received;  // what the model sends, what the server gets
  };
  // Worked cases. An array with no items at the top keeps being an array, and each element is
  // parsed as any value: "7" becomes 7, while "words" fails to parse and stays. An array with no
  // items inside an object becomes array text, so text that parses to an object stays text there.
  // An unknown type becomes value text. At the top, an unknown type is dropped instead and
  // properties make it an object. Type names are lowercased, and items without a type make an
  // array.
  const Case cases[] = {
      {"an array without items at the top", json{{"type", "array"}}, json{{"type", "array"}, {"items", value_items}},
       {{json{"[1,2]", "7", "words", json{{"a", 1}}}, json{{1, 2}, 7, "words", {{"a", 1}}}}}},
      {"an array without items in a property",
       object_of({{"tags", {{"type", "array"}, {"description", "Tags."}}}}),
       object_of({{"tags", {{"type", "string"}, {"description", "Tags. (a JSON array, given as text)"}}}}),
       {{json{{"tags", R"(["a", 1])"}}, json{{"tags", {"a", 1}}}},
        {json{{"tags", {"a", 1}}}, json{{"tags", {"a", 1}}}},
        {json{{"tags", R"({"a":1})"}}, json{{"tags", R"({"a":1})"}}}}},
      {"an array without items inside another array's items",
       object_of({{"rows", {{"type", "array"}, {"items", {{"type", "array"}}}}}}),
       object_of({{"rows", {{"type", "array"}, {"items", array_text}}}}),
       {{json{{"rows", {"[1,2]", "[]"}}}, json{{"rows", {{1, 2}, json::array()}}}},
        {json{{"rows", {{1, 2}, {3}}}}, json{{"rows", {{1, 2}, {3}}}}}}},
      {"an optional array without items",
       object_of({{"opt", {{"type", {"array", "null"}}}}}),
       object_of({{"opt", {{"type", "string"}, {"description", "(a JSON array, given as text)"}, {"nullable", true}}}}),
       {{json{{"opt", nullptr}}, json{{"opt", nullptr}}}, {json{{"opt", "[true]"}}, json{{"opt", {true}}}}}},
      {"an unknown type",
       object_of({{"v", {{"type", "any"}}}, {"w", {{"type", {"null", "whatever"}}}}}),
       object_of({{"v", value_text}, {"w", {{"type", "string"}, {"description", "(a JSON value, given as text)"}, {"nullable", true}}}}),
       {{json{{"v", R"({"a":[1]})"}, {"w", "42"}}, json{{"v", {{"a", {1}}}}, {"w", 42}}},
        {json{{"v", "plain words"}, {"w", 3}}, json{{"v", "plain words"}, {"w", 3}}}}},
      {"an unknown type at the top is left out", json{{"type", "any"}, {"properties", {{"a", {{"type", "string"}}}}}},
       object_of({{"a", {{"type", "string"}}}}), {{json{{"a", "[1]"}}, json{{"a", "[1]"}}}}},
      {"null alone, letter case, items only on arrays",
       object_of({{"n", {{"type", "null"}}},
                  {"s", {{"type", "STRING"}, {"enum", {"a"}}, {"items", {{"type", "string"}}}}},
                  {"i", {{"items", {{"type", "Integer"}}}}}}),
       object_of({{"n", {{"nullable", true}}},
                  {"s", {{"type", "string"}, {"enum", {"a"}}}},
                  {"i", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}),
       {{json{{"i", {1}}}, json{{"i", {1}}}}}},
      {"nested below branches, references and objects",
       json{{"type", "object"},
            {"properties",
             {{"x", {{"anyOf", {{{"$ref", "#/$defs/Row"}}, {{"type", "string"}}}}}}}},
            {"$defs", {{"Row", {{"type", "object"}, {"properties", {{"cells", {{"type", "array"}, {"items", {{"type", "any"}}}}}}}}}}}},
       object_of({{"x", {{"anyOf", {object_of({{"cells", {{"type", "array"}, {"items", value_text}}}}), {{"type", "string"}}}}}}}),
       {{json{{"x", {{"cells", {"1", "{\"b\":2}", "x"}}}}}, json{{"x", {{"cells", {1, {{"b", 2}}, "x"}}}}}},
        {json{{"x", "text"}}, json{{"x", "text"}}}}},
  };
  // The declared form is checked first. Then every sent/received pair is restored against the
  // original schema, not the declared one.
  for (const auto& c : cases) {
    const json declared = model_schema(c.schema);
    EXPECT_EQ(declared, c.declared) << c.name;
    EXPECT_EQ(test::refused_schema_part(declared), "") << c.name;
    for (const auto& [sent, received] : c.sent_received) {
      EXPECT_EQ(server_arguments(c.schema, sent), received) << c.name << ": " << sent.dump();
    }
  }
}

// A value of every JSON kind; the accepted ones are skipped per keyword.
const json kEveryKind[] = {nullptr, true, 7, 2.5, "yes", json::array({"a"}), json{{"a", 1}}};

// For every keyword, each JSON kind it does not accept is set at each sample place, both inside
// property p and at the top. The reduction must equal the reduction with the keyword removed, must
// pass refused_schema_part, and restoring must not throw. The number keywords accept all three
// number kinds.
TEST(McpModelSchema, AKeywordOfTheWrongKindIsReadAsAbsent) {
  using enum json::value_t;
  struct Keyword {
    const char* name;
    std::set<json::value_t> accepted;
  };
  // Integers, unsigned integers and floats all count as numbers, so only non-number kinds are
  // tried for these keywords.
  const std::set<json::value_t> number{number_integer, number_unsigned, number_float};
  const Keyword keywords[] = {
      {"type", {string, array}}, {"nullable", {boolean}},   {"properties", {object}},
      {"anyOf", {array}},        {"items", {object, array, boolean}}, {"enum", {array}},
      {"required", {array}},     {"format", {string}},      {"description", {string}},
      {"title", {string}},       {"pattern", {string}},     {"propertyOrdering", {array}},
      {"$ref", {string}},        {"$defs", {object}},       {"definitions", {object}},
      {"additionalProperties", {object, boolean}},          {"minItems", number},
      {"maxLength", number},     {"minimum", number},
  };
  // Where the keyword is read: each kind of sub-schema the reduction treats differently.
  const json places[] = {
      json{{"type", "object"}, {"nullable", true}, {"description", "Free."}},
      json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}},
      json{{"type", "array"}, {"items", {{"type", "integer"}, {"format", "int32"}}}, {"minItems", 1}},
      json{{"anyOf", {{{"type", "string"}}, {{"type", "object"}}}}, {"title", "T"}},
      json{{"$ref", "#/$defs/Box"}},
      json{{"enum", {"x", "y"}}, {"pattern", "^x"}},
  };
  // The root carries the same definitions under both $defs and definitions. A $ref into either
  // then resolves unless the keyword under test replaces that map.
  const json defs = {{"Box", {{"type", "object"}, {"properties", {{"b", {{"type", "boolean"}}}}}}}};
  for (const auto& k : keywords) {
    for (const json& wrong : kEveryKind) {
      if (k.accepted.contains(wrong.type())) continue;
      for (const json& place : places) {
        const json root{{"type", "object"}, {"properties", {{"p", place}}}, {"$defs", defs}, {"definitions", defs}};
        // Both below the top level and at the top, next to the definitions.
        for (bool top : {false, true}) {
          // at selects the root itself or its property p. At the top, the wrong value overwrites
          // the root's own type, properties or definitions.
          auto at = [top](json& schema) -> json& { return top ? schema : schema["properties"]["p"]; };
          json without = root;
          at(without).erase(k.name);
          json with = root;
          at(with)[k.name] = wrong;
          json got;
          // A throw is recorded with the schema and skipped, so the rest of the sweep still runs.
          try {
            got = model_schema(with);
          } catch (const std::exception& e) {
            ADD_FAILURE() << with.dump() << ": " << e.what();
            continue;
          }
          EXPECT_EQ(got, model_schema(without)) << with.dump();
          EXPECT_EQ(test::refused_schema_part(got), "") << with.dump();
          // Restoring uses the faulty schema with p given as object text. Only the absence of a
          // throw is required here, not a particular result.
          EXPECT_NO_THROW(server_arguments(with, json{{"p", R"({"z":0})"}})) << with.dump();
        }
      }
    }
  }
}

// Random schemas from a seeded generator, with keywords of the right and of the wrong kinds,
// local references (recursive ones included), tuple items and branches.
class RandomSchemas {
 public:
  // The generator is a mt19937 seeded per test seed, so a failing seed rebuilds the same schema.
  explicit RandomSchemas(unsigned seed) : rng_(seed) {}

  // budget_ counts schema() calls and forces leaves once it is spent, which keeps each schema
  // small. A non-object root, such as true or 3, is wrapped in anyOf so that definitions can be
  // attached beside it.
  json root() {
    budget_ = 30;
    json s = schema(0);
    if (!s.is_object()) s = json{{"anyOf", json::array({s})}};
    if (chance(70)) s["$defs"] = {{"A", schema(1)}, {"B", schema(2)}};
    if (chance(30)) s["definitions"] = {{"A", schema(2)}};
    return s;
  }

 private:
  // The value is uniform in 0..n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Example: chance(70) is true when pick(100) returns 0..69, which is 70 of the 100 values.
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T, std::size_t N>
  const T& one_of(const T (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }

  // This produces one to three names, since pick(3) gives 0..2 and the loop runs through 0.
  // Repeats are possible. One time in five a non-string 7 is added, to exercise required and
  // propertyOrdering with an entry of the wrong kind.
  json names() {
    json out = json::array();
    for (int i = pick(3); i >= 0; --i) out.push_back(one_of(kNames));
    if (chance(20)) out.push_back(7);
    return out;
  }

  // This returns a value of a kind the keyword accepts, though it is not always a meaningful one.
  // Types include unknown and mixed-case names, and three times in ten a two-element type list.
  // $ref may point at a missing definition or outside the definitions. An enum may mix numbers and
  // null.
  json good(const std::string& key, int depth) {
    static const char* const types[] = {"object", "string", "number", "integer", "boolean", "array", "null",
                                        "any", "Array", "OBJECT"};
    if (key == "type") return chance(70) ? json(one_of(types)) : json{one_of(types), one_of(types)};
    if (key == "nullable") return chance(50);
    if (key == "properties") {
      json props = json::object();
      for (int i = pick(4); i > 0; --i) props[one_of(kNames)] = schema(depth + 1);  // none, at times
      return props;
    }
    if (key == "required" || key == "propertyOrdering") return names();
    if (key == "anyOf") {
      json list = json::array();
      for (int i = pick(3); i >= 0; --i) list.push_back(schema(depth + 1));
      return list;
    }
    if (key == "items") {
      // items is a boolean 15% of the time, otherwise one schema 60% of the time, otherwise a
      // tuple. The tuple has zero to three schemas, so it can be empty.
      if (chance(15)) return chance(50);
      if (chance(60)) return schema(depth + 1);
      json list = json::array();
      for (int i = pick(4); i > 0; --i) list.push_back(schema(depth + 1));
      return list;
    }
    if (key == "additionalProperties") return chance(50) ? json(chance(50)) : schema(depth + 1);
    if (key == "$ref") {
      static const char* const refs[] = {"#/$defs/A", "#/$defs/B", "#/definitions/A", "#/$defs/none", "#/x"};
      return one_of(refs);
    }
    if (key == "enum") return chance(60) ? json{"x", "y"} : json{1, "x", nullptr};
    if (key == "format") {
      static const char* const formats[] = {"date-time", "enum", "int32", "int64", "float", "double", "uri"};
      return one_of(formats);
    }
    if (key == "description" || key == "title" || key == "pattern") return chance(80) ? "d" : "";
    if (key == "minItems" || key == "maxLength" || key == "minimum") return pick(5);
    // Keywords without a case of their own get any kind from kEveryKind.
    return one_of(kEveryKind);  // default, example and unknown keywords take anything
  }

  // The result is a leaf once the budget is spent, beyond depth 4, or by a 15% chance. Leaves
  // include non-object schemas such as true and 3. Otherwise each key appears with a 25% chance,
  // and when it does, one time in five its value is of any kind rather than one the keyword
  // accepts.
  json schema(int depth) {
    if (--budget_ <= 0 || depth > 4 || chance(15)) {
      static const json leaves[] = {json{{"type", "string"}}, true, json{{"type", "object"}}, json::object(),
                                    json{{"$ref", "#/$defs/A"}}, 3, json{{"type", "array"}}, json{{"type", "any"}}};
      return one_of(leaves);
    }
    static const char* const keys[] = {"type",   "nullable",    "properties", "required", "anyOf",
                                       "items",  "additionalProperties",      "$ref",     "enum",
                                       "format", "description", "title",      "pattern",  "minItems",
                                       "maxLength", "minimum",  "default",    "example",  "propertyOrdering",
                                       "oneOf",  "const",       "$schema"};
    json s = json::object();
    for (const char* key : keys) {
      if (chance(25)) s[key] = chance(20) ? one_of(kEveryKind) : good(key, depth);
    }
    return s;
  }

  // The names include an empty one and one using the JSON Pointer separator and escape characters.
  static constexpr const char* kNames[] = {"a", "b", "", "a/b~c"};
  std::mt19937 rng_;
  int budget_ = 0;
};

// One step from a schema to a sub-schema of the reduced schema, and what an argument holds there.
struct Step {
  // The name is empty for items and anyOf steps.
  std::string keyword;  // "properties", "items" or "anyOf"
  std::string name;     // the property's name
};
using Path = std::vector<Step>;

// A place the reduction declared as text, by what the text stands for.
struct Place {
  // path is the route from the root of the reduced schema. note is the suffix that marked the
  // place.
  Path path;
  std::string note;
};

// These must match the suffixes the reduction appends to a description, since places are found
// only by them.
constexpr std::string_view kObjectText = "(a JSON object, given as text)";
constexpr std::string_view kArrayText = "(a JSON array, given as text)";
constexpr std::string_view kValueText = "(a JSON value, given as text)";

// Walks the reduced schema and records each string schema whose description ends with one of the
// notes. It descends only through properties, items and anyOf. path is pushed before each descent
// and popped after it, so it always holds the route to the current node.
void places_given_as_text(const json& schema, Path& path, std::vector<Place>& out) {
  if (!schema.is_object()) return;
  const std::string description = schema.value("description", "");
  for (std::string_view note : {kObjectText, kArrayText, kValueText}) {
    if (schema.value("type", "") == "string" && description.ends_with(note)) out.push_back({path, std::string(note)});
  }
  if (auto props = schema.find("properties"); props != schema.end()) {
    for (const auto& [name, sub] : props->items()) {
      path.push_back({"properties", name});
      places_given_as_text(sub, path, out);
      path.pop_back();
    }
  }
  // items is followed as a single schema, because the reduction turns tuples into anyOf.
  if (auto items = schema.find("items"); items != schema.end()) {
    path.push_back({"items", ""});
    places_given_as_text(*items, path, out);
    path.pop_back();
  }
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    for (const auto& sub : *any) {
      path.push_back({"anyOf", ""});
      places_given_as_text(sub, path, out);
      path.pop_back();
    }
  }
}

// The arguments that hold `leaf` at the end of `path`.
json arguments_at(const Path& path, const json& leaf) {
  json value = leaf;
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    if (step->keyword == "properties") value = json{{step->name, value}};
    if (step->keyword == "items") value = json::array({value});
  }
  return value;
}

// For each of 800 seeds, the reduction must not throw and must be accepted. Then every place
// declared as text must restore the value it stands for, pass that value through unchanged in its
// own form, and leave text of the wrong kind as text.
TEST(McpModelSchema, RandomSchemasAreReducedWithoutFailingAndTheirTextsRestored) {
  // Per kind of place: a value it stands for, and texts that must stay text there.
  struct Kind {
    json value;
    std::vector<json> stays;
  };
  // "[1]" is an array and so no object, and a JSON object is no array. "{not json" parses as
  // nothing.
  const std::map<std::string, Kind, std::less<>> kinds = {
      {std::string(kObjectText), {json{{"k", {1, "two"}}, {"n", nullptr}}, {"[1]", "{not json", ""}}},
      {std::string(kArrayText), {json{{1, "two"}, {{"n", nullptr}}}, {R"({"k":1})", "7", "{not json", ""}}},
      {std::string(kValueText), {json{{"k", {1, "two"}}}, {"{not json", "two words", ""}}},
  };
  std::size_t places = 0;
  std::map<std::string, std::size_t> reached;  // places by the kind of step that leads there last
  std::map<std::string, std::size_t> by_note;
  for (unsigned seed = 1; seed <= 800; ++seed) {
    const json in = RandomSchemas(seed).root();
    json got;
    try {
      got = model_schema(in);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": " << e.what() << "\n" << in.dump();
      continue;
    }
    // ASSERT stops the whole test at the first refused output, with the seed, input and output
    // streamed.
    ASSERT_EQ(test::refused_schema_part(got), "") << "seed " << seed << "\n" << in.dump() << "\n" << got.dump();
    std::vector<Place> found;
    Path path;
    places_given_as_text(got, path, found);
    places += found.size();
    // Branches of one anyOf may declare the same argument as text of different kinds; a text that
    // reads as what any of them stands for may be parsed back there.
    auto location = [](const Path& path) {
      std::string key;
      for (const Step& step : path) {
        if (step.keyword != "anyOf") key += "/" + step.keyword + "/" + step.name;
      }
      return key;
    };
    auto reads_as = [](std::string_view note, const json& text) {
      // Parsing with exceptions off yields a discarded value on failure. Any value that is not
      // discarded therefore reads as value text.
      json parsed = json::parse(text.get<std::string>(), nullptr, false);
      if (note == kObjectText) return parsed.is_object();
      if (note == kArrayText) return parsed.is_array();
      return !parsed.is_discarded();
    };
    for (const Place& p : found) {
      // Counts places by the step that reaches them last. A place at the root has no step and is
      // not counted.
      if (!p.path.empty()) ++reached[p.path.back().keyword];
      ++by_note[p.note];
      // find always succeeds, because places_given_as_text only records the three notes present in
      // kinds.
      const Kind& kind = kinds.find(p.note)->second;
      json restored;
      // The value is sent dumped to text at the place. It must come back as the value itself,
      // wrapped the same way.
      ASSERT_NO_THROW(restored = server_arguments(in, arguments_at(p.path, kind.value.dump()))) << "seed " << seed;
      EXPECT_EQ(restored, arguments_at(p.path, kind.value)) << "seed " << seed << "\n" << in.dump() << "\n" << got.dump();
      // Given in the server's own form, the value passes unchanged.
      EXPECT_EQ(server_arguments(in, arguments_at(p.path, kind.value)), arguments_at(p.path, kind.value))
          << "seed " << seed;
      // A text that should stay text is skipped when another place at the same location has a note
      // that reads it. There, restoring it is allowed.
      for (const json& text : kind.stays) {
        const bool another_reads_it = std::any_of(found.begin(), found.end(), [&](const Place& other) {
          return location(other.path) == location(p.path) && reads_as(other.note, text);
        });
        if (another_reads_it) continue;
        EXPECT_EQ(server_arguments(in, arguments_at(p.path, text)), arguments_at(p.path, text)) << "seed " << seed;
      }
    }
  }
  // The generator reaches the rewritten places, by every kind of step and of place, often enough
  // to mean something.
  EXPECT_GE(places, 100u);
  // The thresholds make sure the 800 seeds reach places through every kind of step and with every
  // note. Without them, a passing run could have tested almost nothing.
  for (const char* step : {"properties", "items", "anyOf"}) EXPECT_GE(reached[step], 20u) << step;
  for (std::string_view note : {kObjectText, kArrayText, kValueText}) EXPECT_GE(by_note[std::string(note)], 20u) << note;
}

}  // namespace
}  // namespace qh::mcp
