#pragma once
// Operating-system errors as text: "{description} (os error {n})".
#include <string>

namespace qh::core {

// The text for an errno value, for example "No such file or directory (os error 2)".
std::string os_error_text(int err);

// os_error_text(errno) read at the call.
std::string last_os_error();

}  // namespace qh::core
