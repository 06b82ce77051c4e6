// Runs one tool call in a process of its own, so a test can bound what the call alone costs.
//   qh_tool_probe NAME ARGS_JSON [ADDRESS_SPACE_LIMIT_MIB]
// With a limit, allocations beyond it fail inside the call (setrlimit RLIMIT_AS).
// Prints one JSON object: {"result": the tool result, "peak_rss_kib": N, "call_ms": N}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/registry.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME ARGS_JSON [ADDRESS_SPACE_LIMIT_MIB]\n", argv[0]);
    return 2;
  }
  const nlohmann::json args = nlohmann::json::parse(argv[2]);
  if (argc > 3) {
    const rlim_t bytes = static_cast<rlim_t>(std::strtoull(argv[3], nullptr, 10)) << 20;
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  }
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json result = qh::tools::execute_tool(argv[1], args);
  const auto took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const nlohmann::json out = {
      {"result", std::move(result)},
      {"peak_rss_kib", usage.ru_maxrss},
      {"call_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}};
  std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
