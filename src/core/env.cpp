#include "core/env.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/fs.h"
#include "core/text.h"

namespace qh::core {
namespace {

// Where the environment block the process started with lies: fields 50 and 51 of
// /proc/self/stat (env_start, env_end).
std::optional<std::pair<std::uint64_t, std::uint64_t>> start_block() {
  auto stat = read_file_bytes("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The command name in field 2 may hold blanks and parentheses: count from its closing one.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::uint64_t fields[2] = {0, 0};
  for (int field = 3; field <= 51; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::string token(rest.substr(0, rest.find(' ')));
    rest.remove_prefix(token.size());
    if (field >= 50) fields[field - 50] = std::strtoull(token.c_str(), nullptr, 10);
  }
  if (fields[0] == 0 || fields[1] <= fields[0]) return std::nullopt;
  return std::pair{fields[0], fields[1]};
}

// Whether [start, end) lies wholly in readable and writable mappings of this process, by
// /proc/self/maps: the process may read its own whether or not it is dumpable. Its lines come in
// address order.
bool writable(std::uint64_t start, std::uint64_t end) {
  auto maps = read_file_bytes("/proc/self/maps");
  if (!maps) return false;
  std::uint64_t covered = start;  // [start, covered) is known to be writable
  for (const std::string_view view : split_lines(*maps)) {
    if (covered >= end) break;
    // "low-high perms ...", the addresses in hexadecimal.
    const std::string line(view);  // strtoull reads up to a NUL
    char* rest = nullptr;
    const std::uint64_t low = std::strtoull(line.c_str(), &rest, 16);
    if (*rest != '-') return false;
    const std::uint64_t high = std::strtoull(rest + 1, &rest, 16);
    if (*rest != ' ' || std::strlen(rest) < 3) return false;
    if (low <= covered && covered < high && rest[1] == 'r' && rest[2] == 'w') covered = high;
  }
  return covered >= end;
}

// Overwrites every "name=..." entry of the start block, where the kernel reads the environ file
// from. Written in place once the mappings show it can be: /proc/self/mem, which needs no such
// check, opens for a non-dumpable process only when it is root.
void scrub_start_block(const std::string& name) {
  const auto block = start_block();
  if (!block || !writable(block->first, block->second)) return;
  char* const bytes = reinterpret_cast<char*>(static_cast<std::uintptr_t>(block->first));
  const std::string_view view(bytes, block->second - block->first);
  const std::string prefix = name + "=";
  for (std::size_t pos = 0; pos < view.size();) {
    std::size_t stop = view.find('\0', pos);
    if (stop == std::string_view::npos) stop = view.size();
    if (view.substr(pos, stop - pos).starts_with(prefix)) ::explicit_bzero(bytes + pos, stop - pos);
    pos = stop + 1;
  }
}

}  // namespace

std::optional<std::string> take_env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string taken(value);
  ::unsetenv(name.c_str());
  scrub_start_block(name);
  return taken;
}

}  // namespace qh::core
