// MCP tools in a turn: the system-prompt section, the declarations for the model and routing a
// call to its server.
#include "mcp/tools.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "core/text.h"

namespace qh::mcp {

const std::string_view MCP_ADVICE_TEXT =
    "\nWhen writing code that uses external libraries, ALWAYS use MCP tools (like context7's "
    "resolve-library-id and get-library-docs) to look up correct API usage BEFORE writing code. "
    "This prevents errors from outdated or incorrect API assumptions.";

std::string mcp_servers_prompt(const std::vector<McpClientPtr>& clients) {
  std::string out = "\n\n## Available MCP servers\n";
  for (const auto& c : clients) {
    out += "- " + c->name() + " (tools: ";
    bool first = true;
    for (const auto& t : c->tools()) {
      if (!first) out += ", ";
      out += t.name;
      first = false;
    }
    out += ")\n";
  }
  out += MCP_ADVICE_TEXT;
  return out;
}

namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

bool any_kind(const json&) { return true; }
bool text_kind(const json& v) { return v.is_string(); }
bool number_kind(const json& v) { return v.is_number(); }
bool flag_kind(const json& v) { return v.is_boolean(); }
bool list_kind(const json& v) { return v.is_array(); }
bool map_kind(const json& v) { return v.is_object(); }
bool type_kind(const json& v) { return v.is_string() || v.is_array(); }
bool schema_kind(const json& v) { return v.is_object() || v.is_boolean(); }
bool items_kind(const json& v) { return schema_kind(v) || v.is_array(); }

struct Keyword {
  bool (*fits)(const json&);  // the JSON kinds it takes; a value of another kind counts as absent
  bool sent;                  // generateContent accepts it; any other keyword fails the request (400)
};

// Every keyword the reduction reads or passes on.
const std::map<std::string, Keyword, std::less<>> SCHEMA_KEYWORDS = {
    {"type", {type_kind, true}},          {"format", {text_kind, true}},
    {"title", {text_kind, true}},         {"description", {text_kind, true}},
    {"nullable", {flag_kind, true}},      {"enum", {list_kind, true}},
    {"maxItems", {number_kind, true}},    {"minItems", {number_kind, true}},
    {"properties", {map_kind, true}},     {"required", {list_kind, true}},
    {"minProperties", {number_kind, true}}, {"maxProperties", {number_kind, true}},
    {"minLength", {number_kind, true}},   {"maxLength", {number_kind, true}},
    {"pattern", {text_kind, true}},       {"example", {any_kind, true}},
    {"anyOf", {list_kind, true}},         {"propertyOrdering", {list_kind, true}},
    {"default", {any_kind, true}},        {"items", {items_kind, true}},
    {"minimum", {number_kind, true}},     {"maximum", {number_kind, true}},
    {"$ref", {text_kind, false}},         {"$defs", {map_kind, false}},
    {"definitions", {map_kind, false}},   {"additionalProperties", {schema_kind, false}},
};

bool fits(std::string_view key, const json& value) {
  auto k = SCHEMA_KEYWORDS.find(key);
  return k != SCHEMA_KEYWORDS.end() && k->second.fits(value);
}

// The keyword's value when the schema has it with a kind it takes, else nullptr.
const json* keyword(const json& schema, std::string_view key) {
  if (!schema.is_object()) return nullptr;
  auto v = schema.find(std::string(key));
  return v != schema.end() && fits(key, *v) ? &*v : nullptr;
}

// How deep local references are followed; a recursive definition is cut there.
constexpr int MAX_REF_DEPTH = 8;

// Formats the API accepts, by type; any other format makes the request fail.
bool format_accepted(const json& type, const json& format) {
  if (type == "string") return format == "enum" || format == "date-time";
  if (type == "number") return format == "float" || format == "double";
  if (type == "integer") return format == "int32" || format == "int64";
  return false;
}

// The definition a local "$ref" names ("#/$defs/x" or "#/definitions/x"), or nullptr.
const json* resolve_ref(const json& root, const json* ref) {
  if (!ref) return nullptr;
  std::string_view r = ref->get_ref<const std::string&>();
  for (std::string_view section : {"$defs", "definitions"}) {
    std::string prefix = "#/" + std::string(section) + "/";
    if (!r.starts_with(prefix)) continue;
    const json* defs = keyword(root, section);
    if (!defs) return nullptr;
    auto def = defs->find(std::string(r.substr(prefix.size())));
    return def == defs->end() ? nullptr : &*def;
  }
  return nullptr;
}

// The schema with a local "$ref" replaced by its definition; the referring schema's own keywords
// win. `depth` counts the references followed; past the limit the reference is dropped.
json inline_ref(const json& schema, const json& root, int& depth) {
  json out = schema;
  while (depth < MAX_REF_DEPTH) {
    const json* def = resolve_ref(root, keyword(out, "$ref"));
    if (!def || !def->is_object()) break;
    json merged = *def;
    for (const auto& [k, v] : out.items()) {
      if (k != "$ref" && fits(k, v)) merged[k] = v;
    }
    ++depth;
    out = std::move(merged);
  }
  return out;
}

// The service reads these types, in any letter case; it refuses any other.
constexpr std::string_view SERVICE_TYPES[] = {"string", "number", "integer", "boolean", "array", "object"};

bool null_type(const json& t) { return t.is_string() && core::ascii_lower(t.get_ref<const std::string&>()) == "null"; }

// The type the schema declares, lower-cased: the first listed type other than "null"; empty when
// it lists none. It may be one the service does not know ("any").
std::string main_type(const json& schema) {
  const json* type = keyword(schema, "type");
  if (!type) return "";
  if (type->is_string()) return null_type(*type) ? "" : core::ascii_lower(type->get_ref<const std::string&>());
  for (const auto& t : *type) {
    if (t.is_string() && !null_type(t)) return core::ascii_lower(t.get_ref<const std::string&>());
  }
  return "";
}

bool service_type(std::string_view type) {
  return std::find(std::begin(SERVICE_TYPES), std::end(SERVICE_TYPES), type) != std::end(SERVICE_TYPES);
}

// An object schema that lists no properties: the API refuses it below the top level.
bool free_form_object(const json& schema) {
  const json* props = keyword(schema, "properties");
  if (props && !props->empty()) return false;
  if (keyword(schema, "type")) return main_type(schema) == "object";
  // Without a type, listing properties (even none) or their rule makes it an object.
  return props || keyword(schema, "additionalProperties");
}

// The service refuses an array without an item schema and a type it does not know.
bool array_without_items(const json& schema) { return main_type(schema) == "array" && !keyword(schema, "items"); }
bool unknown_type(const json& schema) {
  const std::string type = main_type(schema);
  return !type.empty() && !service_type(type);
}

// A reference left in place because the depth limit was reached: a recursive definition.
bool cut_ref(const json& schema, const json& root) {
  return resolve_ref(root, keyword(schema, "$ref")) != nullptr;
}

bool nullable(const json& schema) {
  const json* flag = keyword(schema, "nullable");
  const json* type = keyword(schema, "type");
  return (flag && *flag == true) || (type && type->is_array() && std::any_of(type->begin(), type->end(), null_type)) ||
         (type && null_type(*type));
}

std::string with_note(const json& schema, const std::string& note) {
  const json* d = keyword(schema, "description");
  if (d && !d->get_ref<const std::string&>().empty()) return d->get<std::string>() + " " + note;
  return note;
}

// What a place declared as text holds once parsed back.
enum class AsText { Object, Array, Value };

std::string text_note(AsText kind) {
  switch (kind) {
    case AsText::Object: return "(a JSON object, given as text)";
    case AsText::Array: return "(a JSON array, given as text)";
    case AsText::Value: return "(a JSON value, given as text)";
  }
  return "";
}

// What the service cannot read below the top level is declared to the model as text: objects
// without properties and recursive definitions cut at the depth limit (objects), arrays without an
// item schema (arrays), and types the service does not know (any value). The places where that
// happened, as pointers into the reduced schema, are where the call's arguments are parsed back.
struct Reduction {
  const json& root;
  std::map<std::string, AsText>* text_at;  // nullptr when nobody asks
};

json reduce(const json& in, const Reduction& r, int depth, const Pointer& at);

json reduce_items(const json& items, const Reduction& r, int depth, const Pointer& at) {
  if (!items.is_array()) return reduce(items, r, depth, at);
  if (items.size() == 1) return reduce(items[0], r, depth, at);
  if (items.empty()) return json{{"type", "string"}};
  json any = json::array();
  for (std::size_t i = 0; i < items.size(); ++i) any.push_back(reduce(items[i], r, depth, at / "anyOf" / i));
  return json{{"anyOf", std::move(any)}};
}

json reduce(const json& in, const Reduction& r, int depth, const Pointer& at) {
  const bool nested = !at.empty();
  // A schema below the top that is not an object (true, or a value of the wrong kind) allows anything.
  if (!in.is_object()) return nested ? json{{"type", "string"}} : in;
  json schema = inline_ref(in, r.root, depth);
  if (nested) {
    std::optional<AsText> as_text;
    if (unknown_type(schema)) {
      as_text = AsText::Value;
    } else if (free_form_object(schema) || cut_ref(schema, r.root)) {
      as_text = AsText::Object;
    } else if (array_without_items(schema)) {
      as_text = AsText::Array;
    }
    if (as_text) {
      if (r.text_at) r.text_at->emplace(at.to_string(), *as_text);
      json out{{"type", "string"}, {"description", with_note(schema, text_note(*as_text))}};
      if (nullable(schema)) out["nullable"] = true;
      return out;
    }
  }
  json out = json::object();
  for (const auto& [key, value] : schema.items()) {
    auto k = SCHEMA_KEYWORDS.find(key);
    if (k == SCHEMA_KEYWORDS.end() || !k->second.sent || !k->second.fits(value)) continue;
    if (key == "properties") {
      json props = json::object();
      for (const auto& [name, sub] : value.items()) props[name] = reduce(sub, r, depth, at / key / name);
      out[key] = std::move(props);
    } else if (key == "anyOf") {
      json list = json::array();
      for (std::size_t i = 0; i < value.size(); ++i) list.push_back(reduce(value[i], r, depth, at / key / i));
      out[key] = std::move(list);
    } else if (key == "items") {
      out[key] = reduce_items(value, r, depth, at / key);
    } else if (key == "type") {
      // ["string", "null"] becomes "string" with nullable; "null" alone only nullable. A type the
      // service does not know is left out (below the top it was declared as text above).
      const std::string type = main_type(schema);
      if (service_type(type)) out["type"] = type;
      if (nullable(schema)) out["nullable"] = true;
    } else {
      out[key] = value;
    }
  }

  // A schema that lists properties, an item schema or string choices without a type gets the type
  // they imply.
  if (!out.contains("type") && !out.contains("anyOf")) {
    if (out.contains("properties")) {
      out["type"] = "object";
    } else if (out.contains("items")) {
      out["type"] = "array";
    } else if (auto e = out.find("enum"); e != out.end() && !e->empty() &&
                                         std::all_of(e->begin(), e->end(), [](const json& v) { return v.is_string(); })) {
      out["type"] = "string";
    }
  }
  const json type = out.value("type", json());

  if (out.contains("format") && !format_accepted(type, out["format"])) out.erase("format");

  if (auto e = out.find("enum"); e != out.end()) {
    bool strings = std::all_of(e->begin(), e->end(), [](const json& v) { return v.is_string(); });
    if (type != "string" || !strings) {
      // Only string schemas may list choices; the model still learns them from the description.
      std::string values;
      for (const auto& v : *e) values += (values.empty() ? "" : ", ") + v.dump();
      out.erase("enum");
      if (!values.empty()) out["description"] = with_note(out, "Allowed values: " + values + ".");
    }
  }

  // Only arrays take an item schema, and every array needs one; at the top, where nothing is
  // declared as text, its items are.
  if (type != "array") {
    out.erase("items");
  } else if (!out.contains("items")) {
    if (r.text_at) r.text_at->emplace((at / "items").to_string(), AsText::Value);
    out["items"] = json{{"type", "string"}, {"description", text_note(AsText::Value)}};
  }

  if (type != "object") {
    out.erase("properties");
    out.erase("required");
  } else if (auto req = out.find("required"); req != out.end()) {
    json listed = json::array();
    const json props = out.value("properties", json::object());
    for (const auto& name : *req) {
      if (name.is_string() && props.contains(name.get_ref<const std::string&>())) listed.push_back(name);
    }
    if (listed.empty()) {
      out.erase("required");
    } else {
      *req = std::move(listed);
    }
  }
  return out;
}

// Walks the arguments along the reduced schema the model was given, parsing back the texts at the
// places the reduction declared as text. Text that does not read as what the place holds stays text.
json restore_arguments(const json& schema, const json& value, const std::map<std::string, AsText>& text_at,
                       const Pointer& at) {
  if (auto place = text_at.find(at.to_string()); place != text_at.end()) {
    // A value the model gave in the server's own form (not as text) passes as it is.
    if (value.is_string()) {
      auto parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
      const bool fits = place->second == AsText::Object  ? parsed.is_object()
                        : place->second == AsText::Array ? parsed.is_array()
                                                         : !parsed.is_discarded();
      if (fits) return parsed;
    }
    return value;
  }
  if (!schema.is_object()) return value;
  json out = value;
  if (auto props = schema.find("properties"); props != schema.end() && out.is_object()) {
    for (auto& [name, v] : out.items()) {
      if (auto sub = props->find(name); sub != props->end())
        v = restore_arguments(*sub, v, text_at, at / "properties" / name);
    }
  }
  if (auto items = schema.find("items"); items != schema.end() && out.is_array()) {
    for (auto& v : out) v = restore_arguments(*items, v, text_at, at / "items");
  }
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    // The first branch under which the value changes is the one the model answered.
    for (std::size_t i = 0; i < any->size(); ++i) {
      json restored = restore_arguments((*any)[i], out, text_at, at / "anyOf" / i);
      if (restored != out) return restored;
    }
  }
  return out;
}

}  // namespace

nlohmann::json model_schema(const nlohmann::json& schema) {
  return reduce(schema, Reduction{schema, nullptr}, 0, Pointer());
}

nlohmann::json server_arguments(const nlohmann::json& schema, const nlohmann::json& args) {
  std::map<std::string, AsText> text_at;
  const json reduced = reduce(schema, Reduction{schema, &text_at}, 0, Pointer());
  if (text_at.empty()) return args;
  return restore_arguments(reduced, args, text_at, Pointer());
}

namespace {

bool name_char(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return letter || (!first && ((c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-'));
}

bool accepted_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_FUNCTION_NAME_BYTES) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0)) return false;
  }
  return true;
}

// The name with every character outside the accepted set replaced by "_" (one per character).
std::string replace_refused_chars(std::string_view name) {
  std::string out;
  const bool text = core::is_valid_utf8(name);
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    if (text) {
      char32_t cp = 0;
      len = core::decode_char(name, i, cp);
    }
    out += len == 1 && name_char(name[i], out.empty()) ? name[i] : '_';
    i += len;
  }
  return out;
}

// FNV-1a: the same end for the same name in every round and every run.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

struct DeclaredTool {
  McpClient* client;
  const McpTool* tool;
  std::string name;
  bool replaced;  // the name is not "mcp_{server}_{tool}", which the service would refuse
};

// Every tool of every server under the name it is declared with. A name the service takes stays as
// it is; any other is replaced by one it takes that no other declaration uses: the refused
// characters replaced and, where that is too long or taken, cut with an end drawn from the
// original name.
std::vector<DeclaredTool> declared_tools(const std::vector<McpClientPtr>& clients) {
  std::vector<DeclaredTool> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& c : clients) {
    for (const auto& t : c->tools()) {
      std::string name = std::string(MCP_TOOL_PREFIX) + c->name() + "_" + t.name;
      const bool refused = !accepted_name(name);
      if (!refused) taken.insert(name);
      out.push_back({c.get(), &t, std::move(name), refused});
    }
  }
  for (auto& d : out) {
    if (!d.replaced) continue;
    std::string name = replace_refused_chars(d.name);
    for (unsigned attempt = 0; name.size() > MAX_FUNCTION_NAME_BYTES || taken.contains(name); ++attempt) {
      char end[18];
      std::snprintf(end, sizeof end, "_%08llx",
                    static_cast<unsigned long long>(name_hash(d.name + std::string(attempt, '\0')) & 0xffffffffu));
      name = replace_refused_chars(d.name).substr(0, MAX_FUNCTION_NAME_BYTES - std::strlen(end)) + end;
    }
    taken.insert(name);
    d.name = std::move(name);
  }
  return out;
}

}  // namespace

std::vector<gemini::FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClientPtr>& clients) {
  std::vector<gemini::FunctionDeclaration> out;
  for (auto& d : declared_tools(clients)) {
    const McpTool& t = *d.tool;
    gemini::FunctionDeclaration decl;
    decl.name = std::move(d.name);
    decl.description = t.description ? *t.description : "MCP tool: " + t.name;
    decl.parameters = t.input_schema ? model_schema(*t.input_schema)
                                     : nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
    out.push_back(std::move(decl));
  }
  return out;
}

std::optional<std::pair<McpClient*, std::string>> find_mcp_server(const std::vector<McpClientPtr>& clients,
                                                                    const std::string& name) {
  if (name.size() < MCP_TOOL_PREFIX.size() || !name.starts_with(MCP_TOOL_PREFIX) || clients.empty()) {
    return std::nullopt;
  }
  // A name declared in place of a refused one goes to the tool it was made for.
  for (const auto& d : declared_tools(clients)) {
    if (d.replaced && d.name == name) return std::make_pair(d.client, d.tool->name);
  }
  std::string_view rest = std::string_view(name).substr(MCP_TOOL_PREFIX.size());
  for (const auto& c : clients) {
    std::string prefix = c->name() + "_";
    if (rest.starts_with(prefix)) return std::make_pair(c.get(), std::string(rest.substr(prefix.size())));
  }
  return std::nullopt;
}

}  // namespace qh::mcp
