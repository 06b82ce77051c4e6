#pragma once
// Secrets handed over in the environment.
#include <optional>
#include <string>

namespace qh::core {

// Takes the variable `name` out of this process's environment and returns its value (nullopt when
// it is not set), so no program started later inherits it. unsetenv alone would leave the text in
// the block the process started with, which the kernel shows in /proc/<pid>/environ: every entry
// for `name` there is overwritten with NUL bytes as well, in place, so for a process of any user,
// dumpable or not. It changes the environment, so like setenv it must not run while another
// thread changes or reads it.
std::optional<std::string> take_env_var(const std::string& name);

}  // namespace qh::core
