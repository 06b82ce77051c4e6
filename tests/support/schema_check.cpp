/*
 * Checks function declarations the way the service does, so that tests can predict its refusals.
 * refused_declaration walks a request body's tools, checks each declaration's name with
 * accepted_function_name and its parameters with refused. refused checks one schema object against
 * the kAccepted keyword table and the type rules, then recurses into properties, items and anyOf.
 * It returns the path and reason of the first failure, or an empty string when nothing is refused.
 */
#include "support/schema_check.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace qh::test {
namespace {

using nlohmann::json;

// The accepted keywords and the JSON kinds each takes; a value of another kind fails the request.
const std::map<std::string, std::set<json::value_t>> kAccepted = [] {
  using enum json::value_t;
  // The number set holds all three numeric kinds because nlohmann::json stores 3 as number_integer
  // or number_unsigned, not number_float.
  const std::set<json::value_t> text{string}, flag{boolean}, list{array}, map{object},
      number{number_integer, number_unsigned, number_float},
      any{null, boolean, number_integer, number_unsigned, number_float, string, array, object};
  return std::map<std::string, std::set<json::value_t>>{
      {"type", text},       {"format", text},        {"title", text},       {"description", text},
      {"pattern", text},    {"nullable", flag},      {"enum", list},        {"required", list},
      {"anyOf", list},      {"propertyOrdering", list}, {"properties", map}, {"items", map},
      {"maxItems", number}, {"minItems", number},    {"minProperties", number}, {"maxProperties", number},
      {"minLength", number}, {"maxLength", number},  {"minimum", number},   {"maximum", number},
      {"example", any},     {"default", any}};
}();

bool format_ok(const json& type, const json& format) {
  // Format is allowed only with a matching type. With no type, type is null and matches none of
  // these, so any format is refused.
  if (type == "string") return format == "enum" || format == "date-time";
  if (type == "number") return format == "float" || format == "double";
  if (type == "integer") return format == "int32" || format == "int64";
  return false;
}

// The types the service knows, read in any letter case.
const std::set<std::string> kTypes = {"string", "number", "integer", "boolean", "array", "object"};

// Folds only ASCII letters; other bytes are kept as they are.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// nested is false at the top level, where an object may have no properties. Below properties,
// items and anyOf, an object must list at least one.
std::string refused(const json& schema, const std::string& at, bool nested) {
  if (!schema.is_object()) return at + ": not an object";
  for (const auto& [key, value] : schema.items()) {
    auto kinds = kAccepted.find(key);
    if (kinds == kAccepted.end()) return at + "/" + key + ": unknown keyword";
    if (!kinds->second.contains(value.type())) return at + "/" + key + ": a value of the wrong kind";
  }
  // Safe to read as a string because the keyword loop has already refused a non-string type.
  // "STRING" is read as "string", and a missing type stays null, which equals no string.
  const json type = schema.contains("type") ? json(lower(schema["type"].get<std::string>())) : json();
  if (!type.is_null() && !kTypes.contains(type.get<std::string>())) return at + "/type: not a type of the service";
  if (type == "array" && !schema.contains("items")) return at + ": an array without items";
  if (type != "array" && schema.contains("items")) return at + "/items: on a schema that is not an array";
  if (schema.contains("format") && !format_ok(type, schema["format"])) return at + "/format: not for this type";
  if (schema.contains("enum")) {
    // The enum check returns before any value is looked at unless the type is string.
    if (type != "string") return at + "/enum: only for strings";
    for (const auto& v : schema["enum"]) {
      if (!v.is_string()) return at + "/enum: not a string";
    }
  }
  const bool has_props = schema.contains("properties");
  if ((has_props || schema.contains("required")) && type != "object") return at + ": properties on a non-object";
  // For example, {"type":"object"} passes at the top level but is refused as "/properties/x:
  // object without properties".
  if (type == "object" && nested && (!has_props || schema["properties"].empty())) {
    return at + ": object without properties";
  }
  // Each name must be a string listed under properties; duplicate names are not checked.
  if (auto r = schema.find("required"); r != schema.end()) {
    for (const auto& name : *r) {
      if (!name.is_string() || !has_props || !schema["properties"].contains(name.get<std::string>())) {
        return at + "/required: names an unlisted property";
      }
    }
  }
  if (has_props) {
    for (const auto& [name, sub] : schema["properties"].items()) {
      if (auto inner = refused(sub, at + "/properties/" + name, true); !inner.empty()) return inner;
    }
  }
  if (auto items = schema.find("items"); items != schema.end()) {
    if (auto inner = refused(*items, at + "/items", true); !inner.empty()) return inner;
  }
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    for (const auto& sub : *any) {
      // The index is not part of the path, so a failure in any branch is reported under "/anyOf".
      if (auto inner = refused(sub, at + "/anyOf", true); !inner.empty()) return inner;
    }
  }
  return "";
}

}  // namespace

std::string refused_schema_part(const nlohmann::json& schema) { return refused(schema, "", false); }

// regex_match must match the whole name, and an empty name fails because the pattern needs one
// character. The length is counted in bytes: 64 passes, 65 fails.
bool accepted_function_name(const std::string& name) {
  static const std::regex pattern("[A-Za-z_][A-Za-z0-9_.:-]*");
  return name.size() <= 64 && std::regex_match(name, pattern);
}

std::string refused_declaration(const nlohmann::json& body) {
  const json* tools = body.is_object() && body.contains("tools") ? &body["tools"] : nullptr;
  // A body that is not an object, or that has no tools array, has nothing to refuse.
  if (!tools || !tools->is_array()) return "";
  for (const auto& tool : *tools) {
    // Tool entries that are not objects with functionDeclarations are skipped, not refused.
    if (!tool.is_object() || !tool.contains("functionDeclarations")) continue;
    for (const auto& decl : tool["functionDeclarations"]) {
      if (!decl.is_object()) return "a declaration that is not an object";
      const json* name_value = decl.contains("name") ? &decl["name"] : nullptr;
      // A missing or non-string name becomes "", which the pattern refuses, giving "Invalid
      // function name: " with nothing after it.
      const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "";
      if (!accepted_function_name(name)) return "Invalid function name: " + name;
      if (decl.contains("parameters")) {
        // Parameters are checked as a top-level schema (nested false), and paths start with the
        // declaration name, for example "f.parameters/properties/x".
        if (auto part = refused(decl["parameters"], name + ".parameters", false); !part.empty()) return part;
      }
    }
  }
  return "";
}

}  // namespace qh::test
