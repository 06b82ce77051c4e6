#include "support/git.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/process.h"

namespace qh::test {

std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  std::string command;
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  auto r = core::run_captured(args);
  std::string out;
  // A lambda, so ASSERT can stop at the first failure and still let git() return a value.
  [&] {
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
    ASSERT_TRUE(r->status.success()) << command << ": " << r->err;
    out = std::move(r->out);
  }();
  return out;
}

}  // namespace qh::test
