// mcp_servers.json: loading, saving and editing the list of servers.
#include "mcp/server_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/json_reader.h"
#include "core/os_error.h"
#include "core/text.h"

namespace qh::mcp {

namespace json = core::json;

// The file sits directly in the configuration folder that config_dir returns.
std::filesystem::path mcp_config_path() { return config::config_dir() / "mcp_servers.json"; }

namespace {

// name, command and args are required and env is not; each element of args must read as a string,
// otherwise json::Error is thrown.
McpServerConfig read_entry(const json::Document& doc, const json::Node& node) {
  McpServerConfig entry;
  doc.record(node, "struct McpServerConfig",
             {
                 {"name", json::Presence::Required, [&](const json::Node& n) { entry.name = doc.string(n); }},
                 {"command", json::Presence::Required,
                  [&](const json::Node& n) { entry.command = doc.string(n); }},
                 {"args", json::Presence::Required,
                  [&](const json::Node& n) {
                    doc.sequence(n, [&](const json::Node& a) { entry.args.push_back(doc.string(a)); });
                  }},
                 {"env", json::Presence::Defaulted,
                  [&](const json::Node& n) {
                    // A key given twice keeps the value that comes last.
                    doc.map(n, [&](const std::string& key, const json::Node& v) {
                      entry.env.insert_or_assign(key, doc.string(v));
                    });
                  }},
             });
  return entry;
}

// servers is required and its entries are kept in file order; repeated names are not rejected
// here.
core::Result<McpConfig> parse_file(std::string_view text) {
  return json::decode<McpConfig>(text, [](const json::Document& doc, const json::Node& root) {
    McpConfig config;
    doc.record(root, "struct McpConfig",
               {
                   {"servers", json::Presence::Required,
                    [&](const json::Node& n) {
                      doc.sequence(n, [&](const json::Node& e) { config.servers.push_back(read_entry(doc, e)); });
                    }},
               });
    return config;
  });
}

}  // namespace

// Any failure from read_file is dropped and an empty list is returned.
McpConfig McpConfig::load() {
  auto file = read_file();
  if (!file) return {};
  return std::move(file).value();
}

// A read error keeps its text; parse errors come from json::decode.
core::Result<McpConfig> McpConfig::read_file() {
  auto bytes = core::read_text_file(mcp_config_path());
  if (!bytes) return core::fail(bytes.error());
  return parse_file(*bytes);
}

std::string McpConfig::to_file_text(const McpConfig& config) {
  // ordered_json keeps the declared key order; the layout is the writer's two-blank pretty form.
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : config.servers) {
    // Each entry is written with the keys name, command, args and env, and env is written even
    // when it is empty.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = s.name;
    entry["command"] = s.command;
    entry["args"] = s.args;
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    // std::map iterates its keys sorted, so env is saved in sorted key order whatever order the
    // file had.
    for (const auto& [k, v] : s.env) env[k] = v;
    entry["env"] = std::move(env);
    servers.push_back(std::move(entry));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["servers"] = std::move(servers);
  // Invalid UTF-8 from a caller becomes U+FFFD rather than an exception.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<void> McpConfig::save(const McpConfig& config) {
  auto path = mcp_config_path();
  // The folder is created first because the atomic write needs the parent to exist.
  if (auto made = core::create_directories(path.parent_path()); !made) {
    return core::fail("Failed to create config dir: " + made.error());
  }
  // The file is written with PRIVATE_FILE_MODE.
  auto written = core::atomic_write_file(path, to_file_text(config), core::PRIVATE_FILE_MODE);
  if (!written) return core::fail("Write error: " + written.error());
  return {};
}

void McpConfig::add_server(McpConfig& config, McpServerConfig entry) {
  // Removing first leaves at most one entry of that name. For example, [a, b, a] with a new a
  // becomes [b, a].
  remove_server(config, entry.name);
  config.servers.push_back(std::move(entry));
}

bool McpConfig::remove_server(McpConfig& config, const std::string& name) {
  auto before = config.servers.size();
  // Names must match exactly, case included, and every match is removed; comparing sizes tells
  // whether any went.
  std::erase_if(config.servers, [&](const McpServerConfig& s) { return s.name == name; });
  return config.servers.size() < before;
}

}  // namespace qh::mcp
