/*
 * Finds the configuration directory, reads config.json into a Config through a table of required
 * and defaulted members, and writes it back with two-space indentation in the same member order.
 * The command time-out is a process-wide atomic that is read and set with relaxed ordering, so it
 * orders no other memory. Clamping to 5..600 is a separate step that the caller applies.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/compact_json.h"
#include "core/fs.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace qh::config {

std::atomic<std::uint64_t> COMMAND_TIMEOUT_SECS{60};

std::uint64_t command_timeout_secs() { return COMMAND_TIMEOUT_SECS.load(std::memory_order_relaxed); }
void set_command_timeout_secs(std::uint64_t secs) { COMMAND_TIMEOUT_SECS.store(secs, std::memory_order_relaxed); }

// For example, 2 becomes 5, 900 becomes 600 and 60 stays 60.
std::uint64_t clamp_command_timeout(std::uint64_t secs) { return std::clamp<std::uint64_t>(secs, 5, 600); }

std::filesystem::path config_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute; an empty or relative value falls back to
  // HOME/.config, then to the current directory.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else if (std::string home = core::home_dir(); !home.empty()) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "quillharbour";
}

std::filesystem::path config_path() { return config_dir() / "config.json"; }

Config Config::defaults() {
  Config c;
  c.system_prompt = default_system_prompt();
  return c;
}

Config Config::load() {
  auto file = read_file();
  // Any read or decode failure is dropped here, so a broken file gives the defaults, including a
  // freshly built system prompt that runs git.
  if (!file) return defaults();
  return std::move(file).value();
}

core::Result<Config> Config::read_file() {
  auto bytes = core::read_text_file(config_path());
  if (!bytes) return core::fail(bytes.error());
  using core::json::Document;
  using core::json::Node;
  using core::json::Presence;
  return core::json::decode<Config>(*bytes, [](const Document& doc, const Node& root) {
    Config c;
    // Every member except command_timeout must be present; when it is absent, command_timeout
    // keeps its initial value of 60.
    doc.record(root, "struct Config",
               {{"max_tokens_per_response", Presence::Required, [&](const Node& n) { c.max_tokens_per_response = doc.u32(n); }},
                {"max_conversation_tokens", Presence::Required, [&](const Node& n) { c.max_conversation_tokens = doc.u32(n); }},
                {"temperature", Presence::Required, [&](const Node& n) { c.temperature = doc.f32(n); }},
                {"auto_compact_threshold", Presence::Required, [&](const Node& n) { c.auto_compact_threshold = doc.u32(n); }},
                {"system_prompt", Presence::Required, [&](const Node& n) { c.system_prompt = doc.string(n); }},
                {"safety_enabled", Presence::Required, [&](const Node& n) { c.safety_enabled = doc.boolean(n); }},
                {"command_timeout", Presence::Defaulted, [&](const Node& n) { c.command_timeout = doc.u64(n); }}});
    return c;
  });
}

std::string Config::to_file_text() const {
  std::string out = "{";
  auto member = [&](const char* key, const std::string& value, bool last) {
    out += "\n  \"";
    out += key;
    out += "\": ";
    out += value;
    if (!last) out += ",";
  };
  member("max_tokens_per_response", std::to_string(max_tokens_per_response), false);
  member("max_conversation_tokens", std::to_string(max_conversation_tokens), false);
  // The float goes through shortest_number_text, so 0.7f is written as 0.7 rather than the longer
  // digits of its double value.
  member("temperature", core::shortest_number_text(temperature), false);
  member("auto_compact_threshold", std::to_string(auto_compact_threshold), false);
  // The prompt is first made valid UTF-8, since nlohmann's dump throws on invalid UTF-8 by
  // default.
  member("system_prompt", nlohmann::json(core::lossy_utf8(system_prompt)).dump(), false);
  member("safety_enabled", safety_enabled ? "true" : "false", false);
  member("command_timeout", std::to_string(command_timeout), true);
  out += "\n}";
  return out;
}

core::Result<void> Config::save(const Config& config) {
  // The directory is created before the write, and each failure gets its own prefix so a caller
  // can tell the two apart.
  if (auto made = core::create_directories(config_dir()); !made)
    return core::fail("Failed to create config dir: " + made.error());
  auto written = core::atomic_write_file(config_path(), config.to_file_text(), core::PRIVATE_FILE_MODE);
  if (!written) return core::fail("Write error: " + written.error());
  return {};
}

}  // namespace qh::config
