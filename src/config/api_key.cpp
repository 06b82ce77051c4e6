/*
 * Takes the API key out of the environment once, keeps it behind a static lock, and makes the
 * process non-dumpable.
 */
#include "config/api_key.h"

#include <mutex>

#include <sys/prctl.h>

#include "core/env.h"

namespace qh::config {

std::optional<std::string> api_key() {
  static std::mutex mutex;
  static std::optional<std::string> kept;
  std::lock_guard lock(mutex);
  // A value found now replaces the kept one; without one, the last kept key is returned.
  if (auto fresh = core::take_env_var(API_KEY_VARIABLE)) kept = std::move(fresh);
  return kept;
}

void keep_key_memory_private() {
  // Cannot fail for these arguments.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace qh::config
