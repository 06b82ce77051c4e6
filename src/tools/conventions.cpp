/*
 * Shared conventions for the built-in tools: readers for JSON arguments, builders of {"error":
 * ...} results, turning a path argument into a path, and the write guard. guard_write resolves the
 * path through WriteTarget and then runs check_protected_target. That check refuses absolute
 * targets under the system prefixes and any target at or below a fixed set of entries in the home
 * folder. Those entries are compared component by component against the resolved form of each
 * entry, or against its lexical form when it cannot be resolved.
 */
#include "tools/conventions.h"

#include <array>
#include <exception>
#include <new>
#include <vector>

#include "core/fs.h"
#include "core/json_field.h"
#include "core/text.h"

namespace qh::tools {

namespace {

constexpr auto PROTECTED_HOME_ENTRIES = std::to_array<std::string_view>({
    ".bashrc", ".profile", ".bash_profile", ".ssh", ".gnupg"});

bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix) {
  // Compares whole components, so a path through ".sshx" does not count as being under ".ssh".
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// "." dropped and each ".." removing the component before it, no link followed: how a home entry
// is compared when it cannot be resolved.
std::vector<std::string> lexical_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound is <= so that the text after the last "/" is still read. A leading "/" yields an
  // empty component that is skipped, and absoluteness is tracked separately by the caller. For
  // example, "/home/u/../v/.ssh" gives ["home", "v", ".ssh"]; a ".." at the top is dropped.
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view comp = text.substr(i, j - i);
    if (comp == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!comp.empty() && comp != ".") {
      out.emplace_back(comp);
    }
    i = j + 1;
  }
  return out;
}

// Fails with the refusal when a write must not land on `target`.
core::Result<void> check_protected_target(const WriteTarget& target) {
  // This is a text prefix test, applied only to absolute targets.
  if (target.absolute()) {
    const std::string text = target.text();
    for (std::string_view prefix : PROTECTED_PATH_PREFIXES) {
      if (std::string_view(text).starts_with(prefix))
        return core::fail("Access denied: " + std::string(prefix) + " is a protected path");
    }
  }

  std::string home = core::home_dir();
  // With no known home folder, only the system prefixes above are enforced.
  if (home.empty()) return {};
  for (std::string_view entry : PROTECTED_HOME_ENTRIES) {
    std::string entry_path = home;
    if (entry_path.back() != '/') entry_path += '/';
    entry_path += entry;
    bool absolute = entry_path[0] == '/';
    std::vector<std::string> entry_comps;
    // The entry is resolved like the target, so a home folder reached through a link is compared
    // in its resolved form. For example, home "/home/u" refuses "/home/u/.ssh/authorized_keys"
    // because its components begin with home, u, .ssh.
    if (auto resolved = WriteTarget::resolve(entry_path)) {
      absolute = resolved->absolute();
      entry_comps = resolved->components();
    } else {
      entry_comps = lexical_components(entry_path);
    }
    // Both paths must agree on being absolute, so a relative target is never matched against an
    // absolute entry.
    if (absolute == target.absolute() && starts_with_components(target.components(), entry_comps))
      return core::fail("Access denied: modifying ~/" + std::string(entry) + " is not allowed");
  }
  return {};
}

}  // namespace

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const std::string* v = core::json_text_field(args, key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = core::json_field(args, key);
  if (!v) return std::nullopt;
  // The parser keeps non-negative integers unsigned; values built in code may be signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Negative integers, floats and booleans fall through to absent.
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool flag_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = core::json_field(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

nlohmann::json error_result(std::string message) {
  nlohmann::json out = nlohmann::json::object();
  out["error"] = std::move(message);
  return out;
}

nlohmann::json missing_arg(std::string_view key) {
  return error_result("Missing '" + std::string(key) + "' argument");
}

nlohmann::json failed_call_result(std::string_view tool) {
  std::string cause = "unknown failure";
  try {
    // Rethrows the exception currently being handled so its type can be inspected. Called outside
    // a catch block, this would end the program.
    throw;
  } catch (const std::bad_alloc&) {
    cause = "out of memory";
  } catch (const std::exception& e) {
    cause = core::lossy_utf8(e.what());
  } catch (...) {
  }
  return error_result("Failed to run " + core::lossy_utf8(tool) + ": " + cause);
}

std::optional<nlohmann::json> refuse_nul_path(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return error_result("Invalid path: it contains a NUL byte");
}

std::filesystem::path resolve_path(std::string_view text) {
  if (!text.empty() && text[0] == '/') return std::filesystem::path(std::string(text));
  std::filesystem::path cwd = core::current_dir();
  // Without a current directory the text is returned as given, still relative.
  if (cwd.empty()) return std::filesystem::path(std::string(text));
  std::string out = cwd.native();
  // Components such as "." and ".." are kept as written; only WriteTarget resolution interprets
  // them.
  if (out.empty() || out.back() != '/') out += '/';
  out += text;
  return std::filesystem::path(std::move(out));
}

core::Result<WriteTarget> guard_write(const std::filesystem::path& path, WriteTarget::Links links) {
  auto target = WriteTarget::resolve(path, links);
  // Where the path cannot be followed, where it leads is unknown: refuse rather than guess.
  if (!target)
    return core::fail("Access denied: cannot resolve " + core::path_text(path) + ": " + target.error());
  // The protected check runs on the resolved target, not on the text the caller gave.
  if (auto allowed = check_protected_target(*target); !allowed) return core::fail(allowed.error());
  return target;
}

std::string truncate_output(std::string_view text) {
  if (text.size() <= MAX_TOOL_OUTPUT_BYTES) return std::string(text);
  std::string out(core::cut_at_boundary(text, MAX_TOOL_OUTPUT_BYTES));
  // The marker is added after the cut, so the result can exceed MAX_TOOL_OUTPUT_BYTES by the
  // marker's 14 bytes.
  out += "...(truncated)";
  return out;
}

}  // namespace qh::tools
