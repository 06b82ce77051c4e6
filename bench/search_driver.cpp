// Runs grep_search or find_files once and prints what it found, for bench/search.
//   qh_bench_search grep|find PATTERN ROOT [MAX_RESULTS] [--list]
// Prints the number of results and the seconds the call took, on one last line; with --list, first
// one "file:line" (grep) or path (find) per result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/tools.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s grep|find PATTERN ROOT [MAX_RESULTS] [--list]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  nlohmann::json args = {{"pattern", argv[2]}, {"path", argv[3]}};
  args["max_results"] = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000000000ull;
  const bool list = argc > 5 && std::strcmp(argv[5], "--list") == 0;

  using Clock = std::chrono::steady_clock;
  if (mode == "grep") {
    auto start = Clock::now();
    nlohmann::json r = qh::tools::grep_search(args);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (list)
      for (const auto& m : r["matches"])
        std::printf("%s:%llu\n", m["file"].get_ref<const std::string&>().c_str(),
                    static_cast<unsigned long long>(m["line"].get<std::uint64_t>()));
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(r["total_matches"].get<std::uint64_t>()),
                seconds);
  } else if (mode == "find") {
    auto start = Clock::now();
    nlohmann::json r = qh::tools::find_files(args);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (list)
      for (const auto& f : r["files"]) std::printf("%s\n", f.get_ref<const std::string&>().c_str());
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(r["total"].get<std::uint64_t>()), seconds);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
