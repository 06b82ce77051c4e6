#pragma once
// The API key, kept in this process's memory only.
#include <optional>
#include <string>

namespace qh::config {

inline constexpr const char* API_KEY_VARIABLE = "GEMINI_API_KEY";

// The key from GEMINI_API_KEY. The variable is taken out of the environment (core::take_env_var)
// the first time it is found there, so no program the assistant starts and no reader of
// /proc/<pid>/environ sees it; the value stays here for every later call and every later run().
// A value set in the variable again later replaces it. nullopt while the variable was never set.
// Call it before anything that reads the environment runs on another thread.
std::optional<std::string> api_key();

// Makes the process non-dumpable for the rest of its life, since the key stays in its memory: no
// other program of the user (a command the model runs included) can attach to it or read
// /proc/<pid>/mem, only root can, and a crash or SIGQUIT writes no core file. Call it before the
// first api_key().
void keep_key_memory_private();

}  // namespace qh::config
