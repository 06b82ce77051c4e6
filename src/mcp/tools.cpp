// MCP tools in a turn: the system-prompt section, the declarations for the model and routing a
// call to its server.
#include "mcp/tools.h"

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

// Keywords of the schema object that generateContent accepts; anything else ("$schema",
// "additionalProperties", "$ref", ...) makes the whole request fail with HTTP 400.
const std::set<std::string, std::less<>> kSchemaKeywords = {
    "type",     "format",   "title",     "description", "nullable",      "enum",
    "maxItems", "minItems", "properties", "required",   "minProperties", "maxProperties",
    "minLength", "maxLength", "pattern", "example",     "anyOf",         "propertyOrdering",
    "default",  "items",    "minimum",   "maximum",
};

// String formats the API accepts; others (for example "uri") are refused like unknown keywords.
bool string_format_accepted(const nlohmann::json& format) {
  return format == "enum" || format == "date-time";
}

}  // namespace

nlohmann::json model_schema(const nlohmann::json& schema) {
  if (!schema.is_object()) return schema;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : schema.items()) {
    if (!kSchemaKeywords.contains(key)) continue;
    if (key == "properties" && value.is_object()) {
      nlohmann::json props = nlohmann::json::object();
      for (const auto& [name, sub] : value.items()) props[name] = model_schema(sub);
      out[key] = std::move(props);
    } else if ((key == "items" || key == "anyOf") && value.is_array()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& sub : value) list.push_back(model_schema(sub));
      out[key] = std::move(list);
    } else if (key == "items") {
      out[key] = model_schema(value);
    } else if (key == "type" && value.is_array()) {
      // ["string", "null"] becomes "string" with nullable.
      bool nullable = false;
      std::optional<nlohmann::json> first;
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
  if (out.contains("format") && out.value("type", nlohmann::json()) == "string" &&
      !string_format_accepted(out["format"])) {
    out.erase("format");
  }
  return out;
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
