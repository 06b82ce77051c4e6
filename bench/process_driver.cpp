// Times the three captured git runs of the default system prompt, and the same three as tool
// commands (waited for under a time-out), against one shell running them; see bench/README.md.
// Use: qh_bench_process [RUNS] in a git work tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"

namespace {

using qh::core::Child;
using qh::core::SpawnOptions;
using qh::core::Stdio;
using Clock = std::chrono::steady_clock;

// These are the three git commands. captured and with_timeout each run them one by one, and shell
// runs the same three in one sh -c line, so every mode does the same work.
const std::vector<std::vector<std::string>> kCommands = {
    {"git", "branch", "--show-current"},
    {"git", "status", "--porcelain", "--short"},
    {"git", "rev-parse", "--show-toplevel"},
};

// Any failed step ends the benchmark with status 1, so an error is never timed as a result.
void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "qh_bench_process: %s failed\n", what.c_str());
  std::exit(1);
}

void captured() {
  for (const auto& argv : kCommands) {
    auto r = qh::core::run_captured(argv);
    // A run fails on an error and also on a nonzero exit status. argv[1], the git subcommand,
    // names it in the message.
    must(r.ok() && r->status.success(), argv[1]);
  }
}

void with_timeout() {
  for (const auto& argv : kCommands) {
    SpawnOptions o;
    o.argv = argv;
    auto child = Child::spawn(o);
    must(child.ok(), argv[1]);
    // Each child is waited for under a time-out of 60 before the next command starts.
    auto r = qh::core::wait_with_timeout(*child, 60);
    must(r.ok() && r->status.success(), argv[1]);
  }
}

void shell() {
  SpawnOptions o;
  o.argv = {"sh", "-c", "git branch --show-current; git status --porcelain --short; git rev-parse --show-toplevel"};
  // The shell's output is discarded, so this mode spends nothing on collecting it.
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  auto child = Child::spawn(o);
  must(child.ok(), "sh");
  auto r = child->wait();
  must(r.ok() && r->success(), "sh");
}

double millis(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the mean of the two middle values, e.g. sorted {1,2,3,4} gives
  // (2+3)/2 = 2.5. v is taken by value, so sorting leaves the caller's times alone.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A bad or zero argument gives 0 from atoi, which max raises to 1. The default is 21 runs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  struct Mode {
    const char* name;
    void (*run)();
    std::vector<double> ms;
  } modes[] = {{"run_captured", captured, {}}, {"wait_with_timeout", with_timeout, {}}, {"sh -c", shell, {}}};
  // Each mode runs once untimed first, and that run is not recorded.
  for (auto& m : modes) m.run();  // warm the caches
  // The modes take turns inside each run, so a change in system load falls on all three alike.
  for (int i = 0; i < runs; ++i)
    for (auto& m : modes) m.ms.push_back(millis(m.run));
  // modes[2] is the sh -c mode. The ratio column divides each median by it, so sh -c itself prints
  // 1.00.
  const double reference = median(modes[2].ms);
  std::printf("%-18s %10s %10s %8s   (%d runs of the three commands, interleaved)\n", "mode", "median ms", "max ms",
              "ratio", runs);
  for (auto& m : modes)
    std::printf("%-18s %10.1f %10.1f %8.2f\n", m.name, median(m.ms), *std::max_element(m.ms.begin(), m.ms.end()),
                median(m.ms) / reference);
  return 0;
}
