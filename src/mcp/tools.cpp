// MCP tools in a turn: the system-prompt section, the declarations for the model and routing a
// call to its server.
#include "mcp/tools.h"

#include <algorithm>
#include <set>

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

// Keywords of the schema object that generateContent accepts; anything else ("$schema",
// "additionalProperties", "$ref", ...) makes the whole request fail with HTTP 400.
const std::set<std::string, std::less<>> SCHEMA_KEYWORDS = {
    "type",     "format",   "title",     "description", "nullable",      "enum",
    "maxItems", "minItems", "properties", "required",   "minProperties", "maxProperties",
    "minLength", "maxLength", "pattern", "example",     "anyOf",         "propertyOrdering",
    "default",  "items",    "minimum",   "maximum",
};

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
const json* resolve_ref(const json& root, const json& ref) {
  if (!ref.is_string() || !root.is_object()) return nullptr;
  std::string_view r = ref.get_ref<const std::string&>();
  for (std::string_view section : {"$defs", "definitions"}) {
    std::string prefix = "#/" + std::string(section) + "/";
    if (!r.starts_with(prefix)) continue;
    auto defs = root.find(std::string(section));
    if (defs == root.end() || !defs->is_object()) return nullptr;
    auto def = defs->find(std::string(r.substr(prefix.size())));
    return def == defs->end() ? nullptr : &*def;
  }
  return nullptr;
}

// The schema with a local "$ref" replaced by its definition; the referring schema's own keywords
// win. `depth` counts the references followed; past the limit the reference is dropped.
json inline_ref(const json& schema, const json& root, int& depth) {
  json out = schema;
  while (out.is_object() && out.contains("$ref") && depth < MAX_REF_DEPTH) {
    const json* def = resolve_ref(root, out["$ref"]);
    if (!def || !def->is_object()) break;
    json merged = *def;
    for (const auto& [k, v] : out.items()) {
      if (k != "$ref") merged[k] = v;
    }
    ++depth;
    out = std::move(merged);
  }
  return out;
}

bool is_object_type(const json& type) {
  if (type == "object") return true;
  if (!type.is_array()) return false;
  for (const auto& t : type) {
    if (t != "null") return t == "object";
  }
  return false;
}

// An object schema that lists no properties: the API refuses it below the top level.
bool free_form_object(const json& schema) {
  if (!schema.is_object()) return false;
  auto props = schema.find("properties");
  bool has_props = props != schema.end() && props->is_object() && !props->empty();
  if (has_props) return false;
  auto type = schema.find("type");
  return type != schema.end() ? is_object_type(*type) : schema.contains("additionalProperties");
}

// A reference left in place because the depth limit was reached: a recursive definition.
bool cut_ref(const json& schema, const json& root) {
  return schema.is_object() && schema.contains("$ref") && resolve_ref(root, schema["$ref"]) != nullptr;
}

std::string with_note(const json& schema, const std::string& note) {
  auto d = schema.find("description");
  if (d != schema.end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
    return d->get<std::string>() + " " + note;
  }
  return note;
}

json reduce(const json& in, const json& root, int depth, bool nested);

json reduce_items(const json& items, const json& root, int depth) {
  if (items.is_boolean()) return json{{"type", "string"}};
  if (items.is_array()) {
    if (items.size() == 1) return reduce(items[0], root, depth, true);
    json any = json::array();
    for (const auto& sub : items) any.push_back(reduce(sub, root, depth, true));
    if (any.empty()) return json{{"type", "string"}};
    return json{{"anyOf", std::move(any)}};
  }
  return reduce(items, root, depth, true);
}

json reduce(const json& in, const json& root, int depth, bool nested) {
  if (!in.is_object()) return in;
  json schema = inline_ref(in, root, depth);
  if (nested && (free_form_object(schema) || cut_ref(schema, root))) {
    // Sent as text; the call's argument is turned back into an object for the server.
    json out{{"type", "string"}, {"description", with_note(schema, "(a JSON object, given as text)")}};
    if (schema.value("nullable", false) || (schema.contains("type") && schema["type"].is_array() &&
                                            std::find(schema["type"].begin(), schema["type"].end(), "null") !=
                                                schema["type"].end())) {
      out["nullable"] = true;
    }
    return out;
  }
  json out = json::object();
  for (const auto& [key, value] : schema.items()) {
    if (!SCHEMA_KEYWORDS.contains(key)) continue;
    if (key == "properties" && value.is_object()) {
      json props = json::object();
      for (const auto& [name, sub] : value.items()) {
        props[name] = sub.is_boolean() ? json{{"type", "string"}} : reduce(sub, root, depth, true);
      }
      out[key] = std::move(props);
    } else if (key == "anyOf" && value.is_array()) {
      json list = json::array();
      for (const auto& sub : value) list.push_back(reduce(sub, root, depth, true));
      out[key] = std::move(list);
    } else if (key == "items") {
      out[key] = reduce_items(value, root, depth);
    } else if (key == "type" && value.is_array()) {
      // ["string", "null"] becomes "string" with nullable.
      bool nullable = false;
      std::optional<json> first;
      for (const auto& t : value) {
        if (t == "null") {
          nullable = true;
        } else if (!first) {
          first = t;
        }
      }
      if (first) out["type"] = *first;
      if (nullable) out["nullable"] = true;
    } else {
      out[key] = value;
    }
  }

  // A schema that lists properties or string choices without a type gets the type they imply.
  if (!out.contains("type") && !out.contains("anyOf")) {
    if (out.contains("properties")) {
      out["type"] = "object";
    } else if (auto e = out.find("enum"); e != out.end() && e->is_array() && !e->empty() &&
                                         std::all_of(e->begin(), e->end(), [](const json& v) { return v.is_string(); })) {
      out["type"] = "string";
    }
  }
  const json type = out.value("type", json());

  if (out.contains("format") && !format_accepted(type, out["format"])) out.erase("format");

  if (auto e = out.find("enum"); e != out.end()) {
    bool strings = e->is_array() && std::all_of(e->begin(), e->end(), [](const json& v) { return v.is_string(); });
    if (type != "string" || !strings) {
      // Only string schemas may list choices; the model still learns them from the description.
      std::string values;
      if (e->is_array()) {
        for (const auto& v : *e) values += (values.empty() ? "" : ", ") + v.dump();
      }
      out.erase("enum");
      if (!values.empty()) out["description"] = with_note(out, "Allowed values: " + values + ".");
    }
  }

  if (type != "object") {
    out.erase("properties");
    out.erase("required");
  } else if (auto r = out.find("required"); r != out.end()) {
    json listed = json::array();
    const json props = out.value("properties", json::object());
    if (r->is_array()) {
      for (const auto& name : *r) {
        if (name.is_string() && props.contains(name.get_ref<const std::string&>())) listed.push_back(name);
      }
    }
    if (listed.empty()) {
      out.erase("required");
    } else {
      *r = std::move(listed);
    }
  }
  return out;
}

// Puts back as objects the arguments that were declared to the model as text.
json restore_arguments(const json& schema_in, const json& value, const json& root, int depth, bool nested) {
  if (!schema_in.is_object()) return value;
  json schema = inline_ref(schema_in, root, depth);
  if (nested && (free_form_object(schema) || cut_ref(schema, root))) {
    if (value.is_string()) {
      auto parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
      if (parsed.is_object()) return parsed;
    }
    return value;
  }
  json out = value;
  if (value.is_object()) {
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (auto& [name, v] : out.items()) {
        if (auto sub = props->find(name); sub != props->end()) v = restore_arguments(*sub, v, root, depth, true);
      }
    }
  } else if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (auto& v : out) v = restore_arguments(*items, v, root, depth, true);
    }
  }
  return out;
}

}  // namespace

nlohmann::json model_schema(const nlohmann::json& schema) { return reduce(schema, schema, 0, false); }

nlohmann::json server_arguments(const nlohmann::json& schema, const nlohmann::json& args) {
  return restore_arguments(schema, args, schema, 0, false);
}

std::vector<gemini::FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClientPtr>& clients) {
  std::vector<gemini::FunctionDeclaration> out;
  for (const auto& c : clients) {
    for (const auto& t : c->tools()) {
      gemini::FunctionDeclaration d;
      d.name = std::string(MCP_TOOL_PREFIX) + c->name() + "_" + t.name;
      d.description = t.description ? *t.description : "MCP tool: " + t.name;
      d.parameters = t.input_schema ? model_schema(*t.input_schema)
                                    : nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::optional<std::pair<McpClient*, std::string>> find_mcp_server(const std::vector<McpClientPtr>& clients,
                                                                    const std::string& name) {
  if (name.size() < MCP_TOOL_PREFIX.size() || !name.starts_with(MCP_TOOL_PREFIX) || clients.empty()) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(name).substr(MCP_TOOL_PREFIX.size());
  for (const auto& c : clients) {
    std::string prefix = c->name() + "_";
    if (rest.starts_with(prefix)) return std::make_pair(c.get(), std::string(rest.substr(prefix.size())));
  }
  return std::nullopt;
}

}  // namespace qh::mcp
