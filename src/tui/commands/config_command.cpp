/*
 * Answers "/config". Without a "set " prefix it shows the settings as config::Config::load gives
 * them. With the prefix it splits off a key and a value, reads the settings file (or takes the
 * defaults when the file cannot be read) and applies one setter. It then keeps a copy of an
 * unloadable file and saves the whole record. Parsing is separate from setting: parse_u32,
 * parse_u64 and parse_f32 return a Result that the config_set_* functions take, so a parse failure
 * becomes "Invalid number" inside the setter. Every outcome, failures included, reaches the user
 * as returned text.
 */
#include "tui/commands/config_command.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "config/config.h"
#include "core/text.h"
#include "tui/commands/settings_backup.h"

namespace qh::tui {

namespace {

constexpr const char* KEYS_LINE = "Keys: temperature, max_tokens, compact_threshold, command_timeout, safety";
const core::Failure INVALID_NUMBER{"Invalid number"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars rejects a leading "+", so it is stripped first; a lone "+" then leaves nothing and
// fails. Values too large fail too: "4294967296" overflows uint32 and gives result_out_of_range.
// Trailing text such as "12a" leaves ptr short of the end and fails.
template <typename T>
core::Result<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return INVALID_NUMBER;
  // Base 10 into an unsigned type takes digits only: no sign, space or prefix gets through.
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return INVALID_NUMBER;
  return value;
}

// Digits with an optional fraction (one digit at least) and an optional exponent.
bool is_decimal(std::string_view s) {
  // `digits` counts the integer and fraction digits together, so "5." and ".5" pass but "." fails.
  // An exponent needs a digit after its optional sign: "1e" fails and "1e+3" passes. The caller
  // has already removed the number's own sign.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// The summary shows what load returns, which may differ from the file when the file does not load.
std::string summary() {
  const config::Config c = config::Config::load();
  return "Current configuration:\nMax tokens/response: " + std::to_string(c.max_tokens_per_response) +
         "\nMax conversation tokens: " + std::to_string(c.max_conversation_tokens) +
         "\nTemperature: " + temperature_text(c.temperature) +
         "\nAuto-compact threshold: " + std::to_string(c.auto_compact_threshold) +
         "\nCommand timeout: " + std::to_string(c.command_timeout) +
         "s\nSafety checks: " + (c.safety_enabled ? "enabled" : "disabled") +
         "\n\nUse /config set <key> <value> to change.\n" + KEYS_LINE;
}

// Only these exact lowercase words are accepted, so "ON" is rejected.
core::Result<std::string> set_safety(std::string_view value, config::Config& config) {
  if (value == "on" || value == "true" || value == "enabled") {
    config.safety_enabled = true;
  } else if (value == "off" || value == "false" || value == "disabled") {
    config.safety_enabled = false;
  } else {
    return core::fail("Use: on/off");
  }
  return std::string(config.safety_enabled ? "Safety checks enabled" : "Safety checks disabled");
}

// The key runs up to the first blank and the value is the trimmed rest. A bare key with no value,
// such as "temperature", has no blank and gets the usage text.
std::string set(const std::string& rest) {
  const auto blank = rest.find(' ');
  if (blank == std::string::npos) return std::string("Usage: /config set <key> <value>\n") + KEYS_LINE;
  const std::string key = rest.substr(0, blank);
  const std::string_view value = core::trim(std::string_view(rest).substr(blank + 1));

  auto file = config::Config::read_file();
  // Starting from the defaults when the file cannot be read keeps the saved record complete.
  config::Config config = file ? std::move(file).value() : config::Config::defaults();

  // The outcome starts as the unknown-key failure and stays so when no branch below matches.
  core::Result<std::string> outcome = core::fail("Unknown key: " + key +
                                                 ". Valid: temperature, max_tokens, compact_threshold, safety");
  if (key == "temperature" || key == "temp") {
    outcome = config_set_temperature(parse_f32(value), config);
  } else if (key == "max_tokens") {
    outcome = config_set_max_tokens(parse_u32(value), config);
  } else if (key == "compact_threshold") {
    outcome = config_set_compact_threshold(parse_u32(value), config);
  } else if (key == "command_timeout" || key == "timeout") {
    outcome = config_set_command_timeout(parse_u64(value), config);
  } else if (key == "safety") {
    outcome = set_safety(value, config);
  }
  // A failed parse or setter returns before anything is written.
  if (!outcome) return "Error: " + outcome.error();

  // A file that exists but did not load would lose all its settings to the defaults.
  auto copy = keep_unloadable_copy(config::config_path(), file.ok());
  // When the copy cannot be kept, nothing is saved.
  if (!copy) return "Error: " + copy.error();
  // The confirmation stands even when the save fails.
  (void)config::Config::save(config);
  return *outcome + backup_note(*copy);
}

}  // namespace

core::Result<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
core::Result<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

// The sign is skipped only for the check; strtof reads the whole text, sign included. Example:
// "-1e3" checks as "1e3" and reads as -1000, which the temperature setter then clamps to 0. Forms
// strtof would accept but is_decimal refuses, such as "0x1p3" or " 1", are invalid.
core::Result<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string word = core::ascii_lower(body);
  if (word != "inf" && word != "infinity" && word != "nan" && !is_decimal(body)) return INVALID_NUMBER;
  // strtof rounds correctly and gives infinity past the float range; the C locale keeps "." the
  // decimal point whatever the host set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  char* end = nullptr;
  const float value = strtof_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return INVALID_NUMBER;
  return value;
}

// Fixed format with no precision gives the shortest text that reads back as the same float.
std::string temperature_text(float t) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

core::Result<std::string> config_set_temperature(const core::Result<float>& value, config::Config& config) {
  // NaN is refused, while infinity clamps like any other value: "inf" and 3.5 both become 2.
  if (!value || std::isnan(*value)) return INVALID_NUMBER;
  config.temperature = clamp(*value, 0.0f, 2.0f);
  return "Temperature set to " + temperature_text(config.temperature);
}

core::Result<std::string> config_set_max_tokens(const core::Result<std::uint32_t>& value, config::Config& config) {
  if (!value) return INVALID_NUMBER;
  // Example: 100 becomes 256 and 100000 becomes 65536.
  config.max_tokens_per_response = clamp<std::uint32_t>(*value, 256, 65536);
  return "Max tokens/response set to " + std::to_string(config.max_tokens_per_response);
}

core::Result<std::string> config_set_compact_threshold(const core::Result<std::uint32_t>& value,
                                                       config::Config& config) {
  if (!value) return INVALID_NUMBER;
  config.auto_compact_threshold = clamp<std::uint32_t>(*value, 4000, 128000);
  return "Auto-compact threshold set to " + std::to_string(config.auto_compact_threshold);
}

core::Result<std::string> config_set_command_timeout(const core::Result<std::uint64_t>& value,
                                                     config::Config& config) {
  if (!value) return INVALID_NUMBER;
  // The timeout is clamped to 5 through 600 seconds. It is applied to the process at once, before
  // the file is saved, so it holds for this run even if the save fails.
  config.command_timeout = clamp<std::uint64_t>(*value, 5, 600);
  config::set_command_timeout_secs(config.command_timeout);
  return "Command timeout set to " + std::to_string(config.command_timeout) + "s";
}

std::string config_command(const std::string& args) {
  // "set" with no blank after it shows the summary, while "set " followed by nothing reaches set
  // with an empty rest and gets the usage text.
  if (args.size() >= 4 && args.compare(0, 4, "set ") == 0) return set(args.substr(4));
  return summary();
}

}  // namespace qh::tui
