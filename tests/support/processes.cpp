/*
 * Polls /proc/<pid>/stat every 20 ms until the process is gone or a zombie, or until the guard
 * time passes.
 */
#include "support/processes.h"

#include <cstdio>
#include <string>
#include <thread>

namespace qh::test {

bool ends_within(pid_t pid, std::chrono::seconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::string stat;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buf[512];
      stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    const auto paren = stat.rfind(')');
    // The state letter follows the last ')', because the command name in parentheses may itself
    // contain one. A file that cannot be read leaves stat empty, which counts as gone.
    if (paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qh::test
