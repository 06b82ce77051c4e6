#include "core/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/fd.h"
#include "core/fs.h"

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

// Overwrites every "name=..." entry of the start block. Through /proc/self/mem, the view the
// kernel reads the environ file from: an address that is not mapped fails there instead of
// faulting.
void scrub_start_block(const std::string& name) {
  const auto block = start_block();
  if (!block) return;
  auto mem = open_regular_at(AT_FDCWD, "/proc/self/mem", O_RDWR);
  if (!mem) return;
  const auto [start, end] = *block;
  std::string bytes(end - start, '\0');
  if (::pread(mem->get(), bytes.data(), bytes.size(), static_cast<off_t>(start)) !=
      static_cast<ssize_t>(bytes.size()))
    return;
  const std::string prefix = name + "=";
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t stop = bytes.find('\0', pos);
    if (stop == std::string::npos) stop = bytes.size();
    if (std::string_view(bytes).substr(pos, stop - pos).starts_with(prefix)) {
      const std::string zeros(stop - pos, '\0');
      [[maybe_unused]] auto n = ::pwrite(mem->get(), zeros.data(), zeros.size(), static_cast<off_t>(start + pos));
    }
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
