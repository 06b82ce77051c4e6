#pragma once
// The configuration directory, config.json and the process-wide command time-out.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace qh::config {

// Seconds allowed to a command run for a tool; 60 until the worker or /config set changes it.
extern std::atomic<std::uint64_t> COMMAND_TIMEOUT_SECS;

std::uint64_t command_timeout_secs();
void set_command_timeout_secs(std::uint64_t secs);

// A configured command_timeout brought into 5..600 seconds, as it is applied.
std::uint64_t clamp_command_timeout(std::uint64_t secs);

std::filesystem::path config_dir();
std::filesystem::path config_path();

struct Config {
  std::uint32_t max_tokens_per_response = 4096;
  std::uint32_t max_conversation_tokens = 32000;
  float temperature = 0.7f;
  std::uint32_t auto_compact_threshold = 24000;
  std::string system_prompt;
  bool safety_enabled = true;
  std::uint64_t command_timeout = 60;

  // The defaults with a freshly generated system prompt.
  static Config defaults();
  // Never fails: a missing or invalid file gives the defaults.
  static Config load();
  // The file as it stands. Failure: it is missing, unreadable, not UTF-8 or invalid.
  static core::Result<Config> read_file();
  // Failure: "Failed to create config dir: {}" or "Write error: {}".
  static core::Result<void> save(const Config& config);
  // The file text as written by save().
  std::string to_file_text() const;
};

// The generated default system prompt, and the cut applied to instruction files.
std::string default_system_prompt();
std::string truncate_instructions(const std::string& text);

}  // namespace qh::config
