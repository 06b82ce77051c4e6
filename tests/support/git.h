#pragma once
// Runs git for a test's own set-up. The caller sets the git environment it wants (ScopedEnv).
#include <filesystem>
#include <string>
#include <vector>

namespace qh::test {

// `git -C dir args...`; returns its standard output. Failing to start it, or a non-zero exit,
// fails the test (and the output is then empty).
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

}  // namespace qh::test
