#include "tools/conventions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <exception>
#include <new>
#include <vector>

#include "core/fs.h"
#include "core/text.h"

namespace qh::tools {

namespace {

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 5> PROTECTED_HOME_ENTRIES = {
    ".bashrc", ".profile", ".bash_profile", ".ssh", ".gnupg"};

// Linux gives up on a lookup after this many links (ELOOP); so do we.
constexpr int MAX_LINKS_FOLLOWED = 40;

void push_components(std::deque<std::string>& queue, std::string_view text, bool at_front) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (at_front)
    queue.insert(queue.begin(), parts.begin(), parts.end());
  else
    queue.insert(queue.end(), parts.begin(), parts.end());
}

std::string join_components(const std::vector<std::string>& comps, bool absolute) {
  std::string out;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i > 0 || absolute) out += '/';
    out += comps[i];
  }
  if (out.empty() && absolute) out.push_back('/');
  return out;
}

// The components of the path a write to `path` really reaches. Components are looked up one by
// one as the kernel does: a symbolic link is replaced by its target (an absolute target restarts
// at the root) before any ".." that follows is applied, so "link/.." is the parent of the link's
// target, not the folder holding the link. A component that does not exist is kept as written
// (write_file would create it as a plain folder); a later ".." leaves it again and lookups resume.
struct Normalised {
  std::vector<std::string> comps;
  bool absolute = true;
};

Normalised normalise_for_guard(const std::filesystem::path& path) {
  std::string text = path.native();
  Normalised out;
  if (text.empty() || text[0] != '/') {
    std::filesystem::path cwd = core::current_dir();
    if (!cwd.empty()) {
      std::string base = cwd.native();
      if (base.empty() || base.back() != '/') base += '/';
      text = base + text;
    } else {
      out.absolute = false;
    }
  }

  std::deque<std::string> queue;
  push_components(queue, text, false);
  // Number of trailing components of out.comps known not to exist; lookups below them fail.
  std::size_t missing = 0;
  int links = 0;
  while (!queue.empty()) {
    std::string comp = std::move(queue.front());
    queue.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      if (!out.comps.empty() && out.comps.back() != "..") {
        out.comps.pop_back();
        if (missing > 0) --missing;
      } else if (!out.absolute) {
        // Above an unknown current folder nothing can be judged; keep it visible.
        out.comps.push_back(comp);
      }
      continue;
    }
    out.comps.push_back(std::move(comp));
    if (missing > 0 || !out.absolute) {
      ++missing;
      continue;
    }
    std::string current = join_components(out.comps, true);
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      ++missing;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > MAX_LINKS_FOLLOWED) {
      // The write fails with ELOOP; the rest is judged as written.
      missing = 1;
      continue;
    }
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      missing = 1;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    out.comps.pop_back();
    if (!target.empty() && target[0] == '/') out.comps.clear();
    push_components(queue, target, true);
  }
  return out;
}

bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  // The parser keeps non-negative integers unsigned; values built in code may be signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool flag_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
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
  if (cwd.empty()) return std::filesystem::path(std::string(text));
  std::string out = cwd.native();
  if (out.empty() || out.back() != '/') out += '/';
  out += text;
  return std::filesystem::path(std::move(out));
}

std::optional<std::string> check_protected_path(const std::filesystem::path& path) {
  Normalised target = normalise_for_guard(path);
  if (target.absolute) {
    std::string text = join_components(target.comps, true);
    for (std::string_view prefix : PROTECTED_PATH_PREFIXES) {
      if (std::string_view(text).starts_with(prefix))
        return "Access denied: " + std::string(prefix) + " is a protected path";
    }
  }

  std::string home = core::home_dir();
  if (home.empty()) return std::nullopt;
  for (std::string_view entry : PROTECTED_HOME_ENTRIES) {
    std::string entry_path = home;
    if (entry_path.back() != '/') entry_path += '/';
    entry_path += entry;
    Normalised protected_entry = normalise_for_guard(entry_path);
    if (protected_entry.absolute == target.absolute &&
        starts_with_components(target.comps, protected_entry.comps))
      return "Access denied: modifying ~/" + std::string(entry) + " is not allowed";
  }
  return std::nullopt;
}

std::string truncate_output(std::string_view text) {
  if (text.size() <= MAX_TOOL_OUTPUT_BYTES) return std::string(text);
  std::string out(core::cut_at_boundary(text, MAX_TOOL_OUTPUT_BYTES));
  out += "...(truncated)";
  return out;
}

}  // namespace qh::tools
